#pragma once

#include <cstdint>
#include <memory>

namespace bench {

// The yardstick: the least an HTTP/1.1 keep-alive server on Boost.Beast has
// to do for the two measured paths, with no routing, no request gating and no
// handler pool. POST /kv/v1/echo answers the body with its content type;
// POST /kv/v1/log parses the body with jsoncpp and answers {}. Anything else
// is a 404. It listens on 127.0.0.1 on a free port.
class ReferenceServer {
public:
    explicit ReferenceServer(unsigned ioThreads);
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    uint16_t port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace bench

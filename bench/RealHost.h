#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace Yx {
class HostRuntime;
}

namespace bench {

// The real host in-process, brought up the way the host program does it:
// the host runtime, the library's load entry and set-up functions, and the
// HTTP service's server on a free loopback port with the routing service's
// router. Throws std::runtime_error when any step fails.
class RealHost {
public:
    RealHost();
    ~RealHost();
    RealHost(const RealHost&) = delete;
    RealHost& operator=(const RealHost&) = delete;

    uint16_t port() const { return port_; }
    // A directory of the run, removed at the end.
    const std::filesystem::path& dataDirectory() const { return dataDir_; }
    // Drops what the runtime's in-memory log sink has gathered, so that a long
    // run of the log route stays bounded in memory.
    void clearLog();
    void stop();

private:
    std::filesystem::path dataDir_;
    std::unique_ptr<Yx::HostRuntime> runtime_;
    bool loaded_ = false;
    bool servicesUp_ = false;
    bool serverUp_ = false;
    uint16_t port_ = 0;
};

} // namespace bench

#pragma once

// Inner working of Reqhub::HttpServer on Boost.Beast. Private to reqhub.
//
// Threads: the I/O threads run the io_context (accepting, parsing, writing,
// router lookups); handlers, static file reads and WebSocket callbacks run on
// the handler pool. Every connection's state lives on its own strand; other
// threads reach a connection only by posting to that strand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "Reqhub/HttpServer.h"
#include "Reqhub/detail/HandlerPool.h"
#include "Reqhub/detail/Resources.h"

namespace Reqhub::detail {

// A connection the server can close on shutdown.
class Connection {
public:
    virtual ~Connection() = default;
    // Posts a close: graceful (WebSocket close handshake) or at once.
    virtual void shutdown(bool force) = 0;
};

class HttpSession;

class ServerCore {
public:
    ServerCore(std::shared_ptr<IRouter> router, uint16_t port, ServerOptions options);
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    void stop();
    bool isRunning() const { return running_.load(); }
    uint16_t port() const { return running_.load() ? port_.load() : 0; }
    std::string stats() const;
    bool notify(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType);

    // Used by the connections.
    const ServerOptions& options() const { return options_; }
    const std::shared_ptr<IRouter>& router() const { return router_; }
    HandlerPool& pool() { return pool_; }
    ResourceTable& resources() { return resources_; }
    bool stopping() const { return stopping_.load(); }
    uint16_t boundPort() const { return port_.load(); }
    void countRequest() { requests_.fetch_add(1, std::memory_order_relaxed); }
    void countRefusedConnection() { refused_.fetch_add(1, std::memory_order_relaxed); }
    void addConnection(Connection* key, std::weak_ptr<Connection> connection);
    void removeConnection(Connection* key);
    void websocketOpened() { websockets_.fetch_add(1); }
    void websocketClosed() { websockets_.fetch_sub(1); }
    void subscribe(HttpSession* key, std::weak_ptr<HttpSession> session);
    void unsubscribe(HttpSession* key);

private:
    bool listen(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                boost::system::error_code& ec);
    void doAccept(size_t index);
    // Whether the accept filter takes the socket's peer.
    template <class S>
    bool admitted(const S& socket) const;
    void closeConnections(bool force);
    bool waitConnections(std::chrono::milliseconds timeout);

    std::shared_ptr<IRouter> router_;
    ServerOptions options_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<int64_t> websockets_{0};

    ResourceTable resources_;

    mutable std::mutex connectionsMutex_;
    std::condition_variable connectionsChanged_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;

    // Order of notifications: the formatted events are handed to every
    // subscriber under this lock, so each one gets them in call order.
    mutable std::mutex subscribersMutex_;
    std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> subscribers_;

    std::mutex stopMutex_;
    bool stopped_ = false;

    HandlerPool pool_;
    std::unique_ptr<boost::asio::io_context> ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    // The bound address, and [::1] beside an IPv4 loopback address.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> acceptRetries_;
    std::vector<std::thread> ioThreads_;
};

} // namespace Reqhub::detail

/*
 * Runs the server's listeners, its I/O threads and its orderly end. The constructor binds, arms an
 * accept on each listener and then starts the threads; an admitted socket becomes an HttpSession
 * that is either refused or registered and started. Two maps of weak pointers, each under its own
 * mutex, let notify() reach the event streams and stop() reach the open connections. Stopping
 * closes the listeners, then the connections, waits for the handler pool and joins the I/O threads
 * last, because the earlier steps need them running.
 */
#include "Reqhub/detail/ServerCore.h"

#include <cstdio>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <json/value.h>

#include "Reqhub/detail/HttpSession.h"
#include "Reqhub/detail/Wire.h"

namespace Reqhub::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The pool is built from options_, so options_ must stay declared before pool_ in the class. If
// the address is bad or the first listen fails, the constructor returns with running_ unset and no
// threads, and stop() then has nothing to wind down.
ServerCore::ServerCore(std::shared_ptr<IRouter> router, uint16_t port, ServerOptions options)
    : router_(std::move(router)), options_(std::move(options)), pool_(options_.handlerThreads)
{
    const unsigned ioThreads = options_.ioThreads == 0 ? 1 : options_.ioThreads;
    ioc_ = std::make_unique<net::io_context>(static_cast<int>(ioThreads));

    boost::system::error_code ec;
    const auto address = net::ip::make_address(options_.bindAddress, ec);
    if (ec) {
        std::fprintf(stderr, "reqhub: bad bind address '%s'\n", options_.bindAddress.c_str());
        return;
    }
    // Browsers try [::1] first for "localhost": where the machine has IPv6,
    // the server holds that address's port too, so no other program can
    // take it. A free port that is taken on [::1] is given up for another.
    const bool withIpv6 = address.is_v4() && address.to_v4().is_loopback();
    // With port 0 the system picks the IPv4 port and the IPv6 loopback must get the same one. If
    // it is in use there, the next round drops the IPv4 listener and tries a new port, up to 8
    // times; a fixed port gets one try.
    for (int attempt = 0; attempt < (port == 0 ? 8 : 1); ++attempt) {
        acceptors_.clear();
        acceptors_.push_back(std::make_unique<tcp::acceptor>(net::make_strand(*ioc_)));
        if (!listen(*acceptors_[0], tcp::endpoint(address, port), ec)) {
            std::fprintf(stderr, "reqhub: can't listen on %s:%u: %s\n", options_.bindAddress.c_str(), port,
                         ec.message().c_str());
            acceptors_.clear();
            return;
        }
        if (!withIpv6)
            break;
        const uint16_t bound = acceptors_[0]->local_endpoint().port();
        auto v6 = std::make_unique<tcp::acceptor>(net::make_strand(*ioc_));
        if (listen(*v6, tcp::endpoint(net::ip::address_v6::loopback(), bound), ec)) {
            acceptors_.push_back(std::move(v6));
            break;
        }
        if (ec == boost::system::errc::address_not_available || ec == net::error::address_family_not_supported)
            break; // no IPv6 here
        if (ec == boost::system::errc::address_in_use && port == 0)
            continue;
        std::fprintf(stderr, "reqhub: can't listen on [::1]:%u: %s\n", bound, ec.message().c_str());
        break;
    }
    // One timer per acceptor under the same index, on the acceptor's strand, so accepting,
    // retrying and closing a listener never overlap.
    for (auto& acceptor : acceptors_)
        acceptRetries_.push_back(std::make_unique<net::steady_timer>(acceptor->get_executor()));
    port_ = acceptors_[0]->local_endpoint().port();
    running_ = true;
    // Keeps run() from returning while no operation is pending; stop() releases it.
    work_.emplace(net::make_work_guard(*ioc_));
    for (size_t i = 0; i < acceptors_.size(); ++i)
        doAccept(i);
    for (unsigned i = 0; i < ioThreads; ++i) {
        ioThreads_.emplace_back([this] {
            while (true) {
                // An exception thrown by a completion handler leaves run(). Catching it here and
                // calling run() again keeps the thread serving; a normal return means the context
                // was stopped.
                try {
                    ioc_->run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "reqhub: I/O thread: %s\n", e.what());
                }
            }
        });
    }
}

ServerCore::~ServerCore()
{
    // Joins the I/O threads first, so nothing runs on the objects torn down below. Timers and
    // acceptors refer to the io_context and must go before it.
    stop();
    pool_.shutdown();
    // Pending operations (and the connections they hold) go with the io_context.
    acceptRetries_.clear();
    acceptors_.clear();
    ioc_.reset();
}

bool ServerCore::listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, boost::system::error_code& ec)
{
    // Each step runs if the ones before it succeeded, so ec holds the first error. The constructor
    // decides by that error whether to try another port, which is why close() reports into a
    // separate variable.
    acceptor.open(endpoint.protocol(), ec);
    // Has to be set before bind(). It keeps an IPv6 listener from taking IPv4 traffic as well.
    if (!ec && endpoint.address().is_v6())
        acceptor.set_option(net::ip::v6_only(true), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    return true;
}

template <class S>
bool ServerCore::admitted(const S& socket) const
{
    boost::system::error_code ec;
    // Fails when the peer is already gone; a connection without a known address is not admitted.
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return false;
    net::ip::address address = peer.address();
    // Gives the filter the plain IPv4 form of a mapped address, so one rule matches the client
    // either way. Callers check that acceptFilter is set.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return options_.acceptFilter(address.to_string());
}

void ServerCore::doAccept(size_t index)
{
    // One accept is pending per listener, and each path through the handler that does not stop
    // arms the next. The new socket gets a strand of its own, so connections run in parallel while
    // one connection's handlers do not.
    tcp::acceptor& acceptor = *acceptors_[index];
    acceptor.async_accept(net::make_strand(ioc_->get_executor()), [this, index, &acceptor](
                                                                      boost::system::error_code ec, Socket socket) {
        if (stopping_ || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            auto& retry = *acceptRetries_[index];
            retry.expires_after(std::chrono::milliseconds(50));
            // The error is ignored because a cancel comes from stop(), which has set stopping_
            // before it.
            retry.async_wait([this, index](boost::system::error_code) {
                if (!stopping_)
                    doAccept(index);
            });
            return;
        }
        boost::system::error_code ignored;
        if (options_.acceptFilter && !admitted(socket)) {
            // Counted before the close, so a peer that sees the close finds it counted.
            countRefusedConnection();
            socket.close(ignored);
            doAccept(index);
            return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        bool full;
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            full = connections_.size() >= options_.maxConnections;
        }
        auto session = std::make_shared<HttpSession>(*this, std::move(socket));
        if (full) {
            // Answered and closed at once, so clients learn why; not counted
            // as open, so it takes no place from the connections served.
            session->refuse();
        } else {
            // Registered before start(), so closeConnections() can find the connection as soon as
            // it runs.
            addConnection(session.get(), session);
            session->start();
        }
        doAccept(index);
    });
}

void ServerCore::addConnection(Connection* key, std::weak_ptr<Connection> connection)
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // The weak pointer does not keep the connection alive. Its entry counts as open until
    // removeConnection() is called, even if the object is gone by then.
    connections_[key] = std::move(connection);
}

void ServerCore::removeConnection(Connection* key)
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.erase(key);
    // Wakes waitConnections(), which checks again whether the map is empty.
    connectionsChanged_.notify_all();
}

void ServerCore::subscribe(HttpSession* key, std::weak_ptr<HttpSession> session)
{
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    subscribers_[key] = std::move(session);
}

void ServerCore::unsubscribe(HttpSession* key)
{
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    subscribers_.erase(key);
}

bool ServerCore::notify(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType)
{
    if (!running_)
        return false;
    const std::string event = notificationEvent(name, data, mimeType);
    // Chunked framing, shared by every subscriber.
    char size[24];
    // A 26-byte event becomes "1a\r\n", the event and "\r\n", 32 bytes in all. The longest 64-bit
    // size takes 16 digits, so the buffer has room.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    auto framed = std::make_shared<std::string>();
    framed->reserve(event.size() + static_cast<size_t>(n) + 2);
    framed->append(size, static_cast<size_t>(n));
    framed->append(event);
    framed->append("\r\n");
    std::shared_ptr<const std::string> shared = std::move(framed);
    // Held over the whole loop, so concurrent notifications are handed to the subscribers in one
    // order. enqueueEvent() must not call subscribe() or unsubscribe() on this thread, as the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    for (auto& [key, weak] : subscribers_)
        if (auto session = weak.lock())
            session->enqueueEvent(shared);
    return true;
}

std::string ServerCore::stats() const
{
    // The figures are read one after another under separate locks, so they need not belong to the
    // same instant.
    Json::Value json(Json::objectValue);
    json["Requests"] = static_cast<Json::UInt64>(requests_.load());
    json["RefusedConnections"] = static_cast<Json::UInt64>(refused_.load());
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        json["OpenConnections"] = static_cast<Json::UInt64>(connections_.size());
    }
    json["WebsocketConnections"] = static_cast<Json::Int64>(websockets_.load());
    {
        std::lock_guard<std::mutex> lock(subscribersMutex_);
        json["NotificationClients"] = static_cast<Json::UInt64>(subscribers_.size());
    }
    json["Mounts"] = static_cast<Json::UInt64>(resources_.size());
    json["Port"] = port();
    json["Running"] = running_.load();
    return compactJson(json);
}

void ServerCore::closeConnections(bool force)
{
    // Strong pointers are copied out so that shutdown() runs without the lock. A connection that
    // calls removeConnection() from there would otherwise lock the same mutex twice.
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto& [key, weak] : connections_)
            if (auto connection = weak.lock())
                open.push_back(std::move(connection));
    }
    for (auto& connection : open)
        connection->shutdown(force);
}

bool ServerCore::waitConnections(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(connectionsMutex_);
    // Returns true at once when no connection is registered, and false if some remain at the
    // timeout.
    return connectionsChanged_.wait_for(lock, timeout, [this] { return connections_.empty(); });
}

void ServerCore::stop()
{
    // Held to the end, so a second caller waits until the first has finished. Must not be called
    // on an I/O thread, which would have to join itself.
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    if (stopped_)
        return;
    stopped_ = true;
    stopping_ = true; // running handlers now see isCanceled()
    running_ = false;
    if (ioThreads_.empty())
        return; // never served

    for (size_t i = 0; i < acceptors_.size(); ++i) {
        // Closing is posted to the acceptor's strand because an acceptor must not be used from two
        // threads at once.
        net::post(acceptors_[i]->get_executor(), [this, i] {
            boost::system::error_code ignored;
            acceptors_[i]->close(ignored);
            acceptRetries_[i]->cancel();
        });
    }
    closeConnections(false);
    // Connections get 2 seconds to end by themselves, then are forced and get up to 5 more. The
    // second result is ignored, so a stuck connection can't block the stop here.
    if (!waitConnections(std::chrono::milliseconds(2000))) {
        closeConnections(true);
        waitConnections(std::chrono::milliseconds(5000));
    }
    // Handlers and the WebSocket callbacks queued by the closes above.
    pool_.waitIdle();

    work_.reset();
    // Makes run() return even with operations still pending; without it the joins below could wait
    // for them.
    ioc_->stop();
    for (auto& thread : ioThreads_)
        thread.join();
    ioThreads_.clear();
}

} // namespace Reqhub::detail

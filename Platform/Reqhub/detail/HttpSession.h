#pragma once

// One HTTP connection: reads requests one after another (keep-alive), hands
// them to handlers and writes the replies in order. A connection may turn
// into the notification stream or into a WebSocket connection.

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Reqhub/HttpError.h"
#include "Reqhub/RequestCallback.h"
#include "Reqhub/detail/ServerCore.h"

namespace Reqhub::detail {

using HttpRequest = boost::beast::http::request<boost::beast::http::vector_body<uint8_t>>;

// Bytes to write: a head (status line and header, or chunk framing) followed
// by an optional body.
struct OutItem {
    std::string head;
    std::vector<uint8_t> body;
    Bytes sharedBody;
    std::shared_ptr<const std::string> sharedText;
    // A file written after the bytes above, read a piece at a time.
    std::shared_ptr<FileStream> stream;
    uint64_t streamSize = 0;
    // The last bytes of a reply: the next request may be read afterwards.
    bool final = false;
    // Close the connection after writing.
    bool closeAfter = false;
    unsigned status = 0;

    size_t size() const
    {
        return fixedSize() + streamSize;
    }
    size_t fixedSize() const
    {
        return head.size() + body.size() + (sharedBody ? sharedBody->size() : 0) +
               (sharedText ? sharedText->size() : 0);
    }
};

class Exchange;

// Every step of a connection runs on its strand; the concrete types spare the
// type-erased executor on each completion.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(ServerCore& core, Socket&& socket);

    void start();
    // Answers 503 and closes: the server has no room for the connection.
    void refuse();
    void shutdown(bool force) override;
    // Thread-safe: queues bytes of the current reply.
    void enqueue(OutItem&& item);
    // Thread-safe: queues a framed notification event (stream mode only).
    void enqueueEvent(const std::shared_ptr<const std::string>& chunk);

    ServerCore& core() { return core_; }

private:
    enum class Mode { Http, Events, Handed };

    // Reading a request: the bytes already buffered are parsed first, the
    // socket is read only when they do not complete the message.
    void readRequest();
    void parseRequest();
    void readSome();
    void onRead(boost::beast::error_code ec, size_t bytes);
    void onReadError(const boost::beast::error_code& ec);
    // Checks of a complete header; false when the request ends there.
    bool onHeader();
    void dispatch();
    void runOnPool(const std::shared_ptr<Exchange>& exchange);
    void startEvents();
    void readEvents();
    void upgrade(const std::string& path, const std::string& query);

    void push(OutItem&& item);
    void writeNext();
    // What of the front item is still to be written; reads the stream's next
    // piece when the bytes before it are out. False on a read error.
    bool pendingBuffers(std::array<boost::asio::const_buffer, 3>& buffers);
    void advance(size_t written);
    // Bytes written to the socket that the client has not taken yet; -1 when unknown.
    long unsentBytes();
    // True when the client took bytes since the last look.
    bool unsentShrank();
    void onWritten(boost::beast::error_code ec);
    void onReplyWritten(const OutItem& item);

    void startHeartbeat();
    void waitTimer();
    void onTimer(boost::beast::error_code ec);

    void replyError(const HttpError& error, bool closeAfter, const std::vector<std::string>& extraHeaders = {});
    void lingerClose();
    void lingerRead();
    void close();
    void logAccess(unsigned status, size_t bytes);

    ServerCore& core_;
    Socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::vector_body<uint8_t>>> parser_;
    Mode mode_ = Mode::Http;
    bool closed_ = false;
    bool lingering_ = false;
    size_t lingerBytes_ = 0;

    // Idle time-out: one timer per connection that is armed lazily; steps
    // only move the deadline. It applies while a request is read, a reply is
    // written or the connection lingers, not while a handler runs.
    Timer timer_;
    std::chrono::steady_clock::time_point deadline_;
    bool reading_ = false;
    bool headerDone_ = false;
    // The current request's first bytes have arrived (its header time runs).
    bool requestStarted_ = false;
    bool firstRequest_ = true;
    size_t headerBytes_ = 0;
    bool jsonBody_ = false;

    // The reply in progress.
    std::weak_ptr<Exchange> exchange_;
    bool keepAlive_ = true;
    std::string path_;
    std::string query_;

    std::deque<OutItem> out_;
    // Progress on the front item: bytes of its fixed part written, and the
    // piece of its stream in hand.
    size_t fixedWritten_ = 0;
    uint64_t streamRead_ = 0;
    std::vector<uint8_t> piece_;
    size_t pieceWritten_ = 0;
    long unsent_ = -1;
    bool writing_ = false;
    int inlineDepth_ = 0;
    size_t queuedBytes_ = 0;

    Timer heartbeat_;

    // Access log (verbose only).
    std::string logLine_;
    std::chrono::steady_clock::time_point started_;
};

// The request object handlers see; lives as long as the handler holds it.
class Exchange final : public RequestCallback {
public:
    Exchange(std::shared_ptr<HttpSession> session, int socket, HttpRequest&& request, std::string path,
             std::string query, bool keepAlive);

    using RequestCallback::sendProgress;
    using RequestCallback::sendResponse;
    void sendResponse(StatusCode status, const std::vector<uint8_t>& body, const std::string& contentType) override;
    void sendProgress(const std::vector<uint8_t>& body, const std::string& contentType) override;
    bool supportsProgressAndCanceling() const override { return progress_; }
    bool isCanceled() const override;
    std::string getRoute() const override { return path_; }
    ParameterMap getRouteParameters() const override { return routeParameters_; }
    TransportMethod getTransport() const override { return TransportMethod::HTTP; }
    std::string getQuery() const override { return query_; }
    ParameterMap getQueryParameters(bool decode) const override;
    void setResponseHeader(ResponseHeaderField field, const std::string& value) override;
    std::string getRequestHeader(RequestHeaderField field) const override;
    std::string getRequestHeaderNamed(const std::string& name) const override;

    // Static files: the bytes are written without a copy, a stream as it is read.
    void sendResource(StatusCode status, const Resource& resource, const std::string& contentType);
    bool replied() const;
    // Called on the connection's strand before its socket closes: no peek at
    // the socket starts after this returns.
    void markCanceled()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        canceled_.store(true);
    }

    // What runs on the pool: a route handler, a handler factory, or the static
    // mounts (all empty).
    void setHandler(RawHandler handler) { rawHandler_ = std::move(handler); }
    void setFactory(HttpHandlerFactory factory) { factory_ = std::move(factory); }
    // Runs the handler on a pool thread; `self` is the queued reference.
    static void run(std::shared_ptr<Exchange> self, ResourceTable& resources);
    // The reference that keeps the exchange while it waits in the pool's queue.
    std::shared_ptr<Exchange> queued;

    const HttpRequest& request() const { return request_; }
    const std::string& path() const { return path_; }
    const std::string& contentType() const { return contentType_; }
    ParameterMap& routeParameters() { return routeParameters_; }
    bool isHead() const { return head_; }
    // The route reads the body as JSON: the body's values are counted first.
    void setJsonBody() { jsonBody_ = true; }

private:
    std::string replyHead(unsigned status, const std::string& contentType, size_t length, bool withLength) const;
    std::string progressHead() const;

    bool peerGone() const;

    std::shared_ptr<HttpSession> session_;
    // The connection's socket, only peeked at (never read) while the handler
    // runs and no reply is queued: the session reads nothing then.
    int socket_;
    HttpRequest request_;
    RawHandler rawHandler_;
    HttpHandlerFactory factory_;
    std::string path_;
    std::string query_;
    std::string contentType_;
    ParameterMap routeParameters_;
    bool keepAlive_;
    bool progress_ = false;
    bool head_ = false;
    bool jsonBody_ = false;
    std::atomic<bool> canceled_{false};

    mutable std::mutex mutex_;
    mutable bool peerGone_ = false;
    bool finalSent_ = false;
    bool streamStarted_ = false;
    std::vector<std::pair<std::string, std::string>> responseHeaders_;
};

ParameterMap parseQuery(const std::string& query, bool decode);

} // namespace Reqhub::detail

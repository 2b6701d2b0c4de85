#pragma once

// One HTTP connection: reads requests one after another (keep-alive), hands
// them to handlers and writes the replies in order. A connection may turn
// into the notification stream or into a WebSocket connection.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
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
    // The last bytes of a reply: the next request may be read afterwards.
    bool final = false;
    // Close the connection after writing.
    bool closeAfter = false;
    unsigned status = 0;

    size_t size() const
    {
        return head.size() + body.size() + (sharedBody ? sharedBody->size() : 0) +
               (sharedText ? sharedText->size() : 0);
    }
};

class Exchange;

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(ServerCore& core, boost::asio::ip::tcp::socket&& socket);

    void start();
    void shutdown(bool force) override;
    // Thread-safe: queues bytes of the current reply.
    void enqueue(OutItem&& item);
    // Thread-safe: queues a framed notification event (stream mode only).
    void enqueueEvent(const std::shared_ptr<const std::string>& chunk);

    ServerCore& core() { return core_; }

private:
    enum class Mode { Http, Events, Handed };

    void readHeader();
    void onHeader(boost::beast::error_code ec);
    void onBody(boost::beast::error_code ec);
    void dispatch();
    void runOnPool(const std::shared_ptr<Exchange>& exchange, std::function<void(Exchange&)> work);
    void startEvents();
    void upgrade(const std::string& path, const std::string& query);

    void push(OutItem&& item);
    void writeNext();
    void onWritten(boost::beast::error_code ec);
    void onReplyWritten(const OutItem& item);

    void startWatch();
    void onWatch(boost::beast::error_code ec, size_t bytes);
    void startHeartbeat();

    void replyError(const HttpError& error, bool closeAfter, const std::vector<std::string>& extraHeaders = {});
    void lingerClose();
    void lingerRead();
    void close();
    void logAccess(unsigned status, size_t bytes);

    ServerCore& core_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::vector_body<uint8_t>>> parser_;
    Mode mode_ = Mode::Http;
    bool closed_ = false;
    bool lingering_ = false;
    size_t lingerBytes_ = 0;
    std::chrono::steady_clock::time_point lingerDeadline_;

    // The reply in progress.
    std::weak_ptr<Exchange> exchange_;
    bool keepAlive_ = true;
    bool replyWritten_ = false;
    bool watching_ = false;
    bool peerGone_ = false;
    std::string path_;
    std::string query_;

    std::deque<OutItem> out_;
    bool writing_ = false;
    size_t queuedBytes_ = 0;

    boost::asio::steady_timer heartbeat_;

    // Access log (verbose only).
    std::string logLine_;
    std::chrono::steady_clock::time_point started_;
};

// The request object handlers see; lives as long as the handler holds it.
class Exchange final : public RequestCallback {
public:
    Exchange(std::shared_ptr<HttpSession> session, HttpRequest&& request, std::string path, std::string query,
             bool keepAlive);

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

    // Static files: the bytes are written without a copy.
    void sendShared(StatusCode status, const Bytes& body, const std::string& contentType);
    bool replied() const;
    void markCanceled() { canceled_.store(true); }

    const HttpRequest& request() const { return request_; }
    const std::string& path() const { return path_; }
    const std::string& contentType() const { return contentType_; }
    ParameterMap& routeParameters() { return routeParameters_; }
    bool isHead() const { return head_; }

private:
    std::string replyHead(unsigned status, const std::string& contentType, size_t length, bool withLength) const;
    std::string progressHead() const;

    std::shared_ptr<HttpSession> session_;
    HttpRequest request_;
    std::string path_;
    std::string query_;
    std::string contentType_;
    ParameterMap routeParameters_;
    bool keepAlive_;
    bool progress_ = false;
    bool head_ = false;
    std::atomic<bool> canceled_{false};

    mutable std::mutex mutex_;
    bool finalSent_ = false;
    bool streamStarted_ = false;
    std::vector<std::pair<std::string, std::string>> responseHeaders_;
};

ParameterMap parseQuery(const std::string& query, bool decode);

} // namespace Reqhub::detail

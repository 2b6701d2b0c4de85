#include "Reqhub/detail/HttpSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "Reqhub/HttpHelper.h"
#include "Reqhub/detail/Wire.h"
#include "Reqhub/detail/WsSession.h"

namespace Reqhub::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Site ids of the server's own unexpected failures.
const char* const kSiteHandlerThrew = "5B0C2D1E-8F7A-4E36-9B41-7D2A6C3E9F10";
const char* const kSiteNoReply = "A1E4C7B2-3D5F-4A6B-8E9C-0F2D3C4B5A61";
const char* const kSiteDispatch = "C3B2A190-7E6D-4C5B-9A8F-1E0D2C3B4A57";

constexpr auto kHeartbeatInterval = std::chrono::seconds(15);
// Bytes of a following (pipelined) request kept while a handler runs.
constexpr size_t kWatchBufferLimit = 64 * 1024;
// A notification client that falls this far behind is dropped.
constexpr size_t kEventQueueLimit = 16 * 1024 * 1024;
constexpr size_t kLingerLimit = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// Replies written inline, one within the completion of another, at most.
constexpr int kInlineWriteDepth = 8;
// Requests with a body at least this large give freed memory back afterwards.
constexpr size_t kTrimAfterBody = 4 * 1024 * 1024;
// Bytes of a streamed file read and written at a time.
constexpr size_t kStreamPiece = 64 * 1024;

std::string chunk(std::string_view data)
{
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out;
    out.reserve(data.size() + static_cast<size_t>(n) + 2);
    out.append(size, static_cast<size_t>(n));
    out.append(data);
    out += "\r\n";
    return out;
}

std::string statusLine(unsigned status)
{
    std::string line = "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    auto reason = http::obsolete_reason(http::int_to_status(status));
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

bool isHttpParseError(const beast::error_code& ec)
{
    return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

bool toMethod(http::verb verb, RequestMethod& method)
{
    switch (verb) {
    case http::verb::get:
        method = RequestMethod::GET;
        return true;
    case http::verb::head:
        method = RequestMethod::HEAD;
        return true;
    case http::verb::post:
        method = RequestMethod::POST;
        return true;
    case http::verb::put:
        method = RequestMethod::PUT;
        return true;
    case http::verb::patch:
        method = RequestMethod::PATCH;
        return true;
    case http::verb::delete_:
        method = RequestMethod::DELETE;
        return true;
    case http::verb::options:
        method = RequestMethod::OPTIONS;
        return true;
    default:
        return false;
    }
}

bool isTrueFlag(beast::string_view value)
{
    return value == "1" || beast::iequals(value, "true");
}

http::field requestField(RequestHeaderField field)
{
    switch (field) {
    case RequestHeaderField::IfNoneMatch:
        return http::field::if_none_match;
    case RequestHeaderField::Accept:
        return http::field::accept;
    case RequestHeaderField::AcceptLanguage:
        return http::field::accept_language;
    case RequestHeaderField::Authorization:
        return http::field::authorization;
    case RequestHeaderField::ContentType:
        return http::field::content_type;
    case RequestHeaderField::Host:
        return http::field::host;
    case RequestHeaderField::Origin:
        return http::field::origin;
    case RequestHeaderField::Referer:
        return http::field::referer;
    case RequestHeaderField::UserAgent:
        return http::field::user_agent;
    }
    return http::field::unknown;
}

const char* responseFieldName(ResponseHeaderField field)
{
    switch (field) {
    case ResponseHeaderField::ETag:
        return "ETag";
    case ResponseHeaderField::CacheControl:
        return "Cache-Control";
    case ResponseHeaderField::ContentDisposition:
        return "Content-Disposition";
    case ResponseHeaderField::LastModified:
        return "Last-Modified";
    case ResponseHeaderField::Location:
        return "Location";
    }
    return "";
}

bool bodyAllowed(unsigned status)
{
    return !(status < 200 || status == 204 || status == 304);
}

} // namespace

ParameterMap parseQuery(const std::string& query, bool decode)
{
    ParameterMap parameters;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        if (end > pos) {
            std::string_view pair(query.data() + pos, end - pos);
            size_t eq = pair.find('=');
            std::string name(pair.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            if (decode) {
                std::replace(name.begin(), name.end(), '+', ' ');
                std::replace(value.begin(), value.end(), '+', ' ');
                name = HttpHelper::urlDecode(name);
                value = HttpHelper::urlDecode(value);
            }
            parameters[std::move(name)] = std::move(value);
        }
        pos = end + 1;
    }
    return parameters;
}

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(std::shared_ptr<HttpSession> session, int socket, HttpRequest&& request, std::string path,
                   std::string query, bool keepAlive)
    : session_(std::move(session)), socket_(socket), request_(std::move(request)), path_(std::move(path)),
      query_(std::move(query)), keepAlive_(keepAlive)
{
    contentType_ = std::string(request_[http::field::content_type]);
    head_ = request_.method() == http::verb::head;
    // A progress stream is a body; a HEAD reply has none, so it gets the plain reply's head.
    progress_ = !head_ && isTrueFlag(request_["X-Progress"]);
}

bool Exchange::isCanceled() const
{
    if (canceled_.load() || session_->core().stopping())
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (canceled_.load())
        return true;
    if (finalSent_)
        return false; // the reply is queued: the connection belongs to the session again
    return peerGone();
}

bool Exchange::peerGone() const
{
    // Nothing reads the socket while the handler runs and no reply is queued,
    // and the session marks the exchange (under mutex_) before it closes the
    // socket, so the descriptor is still this connection's here.
    if (peerGone_)
        return true;
    for (;;) {
        char byte;
        const ssize_t n = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            return false; // bytes of a following request: still there
        if (n == 0) {
            peerGone_ = true; // the client closed (or half-closed) its side
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        peerGone_ = true; // reset or another error state of the socket
        return true;
    }
}

void Exchange::run(std::shared_ptr<Exchange> self, ResourceTable& resources)
{
    Exchange& ex = *self;
    try {
        const auto& body = ex.request_.body();
        const size_t maxValues = ex.session_->core().options().maxJsonValues;
        // A value takes at least two bytes of text (one and a separator), so
        // only a longer body can hold too many.
        if (ex.jsonBody_ && body.size() / 2 >= maxValues && jsonValuesOver(body.data(), body.size(), maxValues)) {
            ex.sendResponse(HttpError(StatusCode::PayloadTooLarge, "PayloadTooLargeError"));
            return;
        }
        if (ex.rawHandler_) {
            ex.rawHandler_(ex, ex.request_.body(), ex.contentType_);
        } else if (ex.factory_) {
            auto handler = ex.factory_();
            if (!handler)
                throw std::runtime_error("the route's factory made no handler");
            handler->handle(ex, ex.request_.body(), ex.contentType_);
        } else {
            Resource resource;
            std::string contentType;
            switch (resources.find(ex.path(), resource, contentType)) {
            case ResourceTable::Result::Found: {
                // Files of the server's own pages: no sniffing of another
                // type, no framing by other sites.
                std::lock_guard<std::mutex> lock(ex.mutex_);
                ex.responseHeaders_.emplace_back("X-Content-Type-Options", "nosniff");
                ex.responseHeaders_.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
            }
                ex.sendResource(StatusCode::OK, resource, contentType);
                break;
            case ResourceTable::Result::BadPath:
                ex.sendResponse(BadRequestError(nullptr));
                break;
            case ResourceTable::Result::NotFound:
                ex.sendResponse(NotFoundError());
                break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reqhub: handler for %s failed: %s\n", ex.path().c_str(), e.what());
        ex.sendResponse(InternalServerError(std::make_unique<Yx::UnexpectedError>(kSiteHandlerThrew)));
    } catch (...) {
        std::fprintf(stderr, "reqhub: handler for %s failed\n", ex.path().c_str());
        ex.sendResponse(InternalServerError(std::make_unique<Yx::UnexpectedError>(kSiteHandlerThrew)));
    }
    if (!ex.replied()) {
        std::fprintf(stderr, "reqhub: handler for %s sent no reply\n", ex.path().c_str());
        ex.sendResponse(InternalServerError(std::make_unique<Yx::UnexpectedError>(kSiteNoReply)));
    }
}

bool Exchange::replied() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finalSent_;
}

ParameterMap Exchange::getQueryParameters(bool decode) const
{
    return parseQuery(query_, decode);
}

void Exchange::setResponseHeader(ResponseHeaderField field, const std::string& value)
{
    const std::string name = responseFieldName(field);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& header : responseHeaders_) {
        if (header.first == name) {
            header.second = singleLine(value);
            return;
        }
    }
    responseHeaders_.emplace_back(name, singleLine(value));
}

std::string Exchange::getRequestHeader(RequestHeaderField field) const
{
    return std::string(request_[requestField(field)]);
}

std::string Exchange::replyHead(unsigned status, const std::string& contentType, size_t length, bool withLength) const
{
    std::string head = statusLine(status);
    if (!contentType.empty() && bodyAllowed(status)) {
        head += "Content-Type: ";
        head += singleLine(contentType);
        head += "\r\n";
    }
    if (withLength && bodyAllowed(status)) {
        head += "Content-Length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    for (const auto& [name, value] : responseHeaders_) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!keepAlive_)
        head += "Connection: close\r\n";
    else if (request_.version() < 11)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

std::string Exchange::progressHead() const
{
    std::string head = statusLine(200);
    head += "Content-Type: application/x-ndjson; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Cache-Control: no-cache\r\n";
    if (!keepAlive_)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

void Exchange::sendResponse(StatusCode status, const std::vector<uint8_t>& body, const std::string& contentType)
{
    const unsigned code = static_cast<unsigned>(status);
    std::lock_guard<std::mutex> lock(mutex_);
    if (finalSent_)
        return; // only the first final reply counts
    // The reply is built before it counts as sent: should building it throw,
    // the handler's caller can still answer with a 500.
    OutItem item;
    item.final = true;
    item.closeAfter = !keepAlive_;
    item.status = code;
    if (progress_) {
        if (!streamStarted_)
            item.head = progressHead();
        std::string line = responseLine(code, body, contentType, responseHeaders_);
        line += '\n';
        item.head += chunk(line);
        item.head += "0\r\n\r\n";
        streamStarted_ = true;
    } else {
        item.head = replyHead(code, contentType, body.size(), true);
        if (!head_ && bodyAllowed(code))
            item.body = body;
    }
    finalSent_ = true;
    session_->enqueue(std::move(item));
}

void Exchange::sendResource(StatusCode status, const Resource& resource, const std::string& contentType)
{
    if (progress_) {
        // The progress stream carries the body inside a JSON line: read it whole.
        if (resource.bytes) {
            sendResponse(status, *resource.bytes, contentType);
            return;
        }
        std::vector<uint8_t> whole(static_cast<size_t>(resource.stream->size()));
        size_t got = 0;
        while (got < whole.size()) {
            const long n = resource.stream->read(whole.data() + got, whole.size() - got);
            if (n <= 0)
                throw std::runtime_error("the file could not be read");
            got += static_cast<size_t>(n);
        }
        sendResponse(status, whole, contentType);
        return;
    }
    const unsigned code = static_cast<unsigned>(status);
    const uint64_t size = resource.bytes ? resource.bytes->size() : resource.stream->size();
    std::lock_guard<std::mutex> lock(mutex_);
    if (finalSent_)
        return;
    finalSent_ = true;
    OutItem item;
    item.final = true;
    item.closeAfter = !keepAlive_;
    item.status = code;
    item.head = replyHead(code, contentType, static_cast<size_t>(size), true);
    if (!head_) {
        item.sharedBody = resource.bytes;
        item.stream = resource.stream;
        item.streamSize = resource.stream ? size : 0;
    }
    session_->enqueue(std::move(item));
}

void Exchange::sendProgress(const std::vector<uint8_t>& body, const std::string& contentType)
{
    if (!progress_)
        return; // the client did not ask for progress
    std::lock_guard<std::mutex> lock(mutex_);
    if (finalSent_)
        return;
    OutItem item;
    if (!streamStarted_) {
        item.head = progressHead();
        streamStarted_ = true;
    }
    std::string line = progressLine(body, contentType);
    line += '\n';
    item.head += chunk(line);
    session_->enqueue(std::move(item));
}

// ---------------------------------------------------------------- HttpSession

HttpSession::HttpSession(ServerCore& core, Socket&& socket)
    : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()), heartbeat_(socket_.get_executor())
{
}

void HttpSession::start()
{
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->socket_.non_blocking(true, ignored); // inline writes return would_block instead of waiting
        const auto& options = self->core_.options();
        self->deadline_ = std::chrono::steady_clock::now() + std::min(options.idleTimeout, options.headerTimeout);
        self->waitTimer();
        self->readRequest();
    });
}

void HttpSession::refuse()
{
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->socket_.non_blocking(true, ignored);
        self->deadline_ = std::chrono::steady_clock::now() + kLingerTime;
        self->waitTimer();
        self->reading_ = false;
        self->started_ = std::chrono::steady_clock::now();
        self->replyError(HttpError(StatusCode::ServiceUnavailable, "ServiceUnavailableError"), true);
    });
}

void HttpSession::shutdown(bool)
{
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void HttpSession::enqueue(OutItem&& item)
{
    net::post(socket_.get_executor(),
              [self = shared_from_this(), item = std::move(item)]() mutable { self->push(std::move(item)); });
}

void HttpSession::enqueueEvent(const std::shared_ptr<const std::string>& framed)
{
    net::post(socket_.get_executor(), [self = shared_from_this(), framed] {
        if (self->mode_ != Mode::Events)
            return;
        OutItem item;
        item.sharedText = framed;
        self->push(std::move(item));
    });
}

// ---------------------------------------------------------------- time-out

void HttpSession::waitTimer()
{
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTimer(ec); });
}

void HttpSession::onTimer(beast::error_code ec)
{
    if (ec == net::error::operation_aborted || closed_)
        return; // re-armed elsewhere, or closed
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) {
        if (writing_ && !lingering_ && unsentShrank()) {
            // The client still takes bytes, only slowly: the reply goes on.
            deadline_ = now + core_.options().idleTimeout;
        } else if (reading_ || writing_ || lingering_) {
            close(); // idle keep-alive connection, stalled request or reply, end of lingering
            return;
        }
        // A handler runs (or the notification stream waits): no time-out now.
        deadline_ = now + core_.options().idleTimeout;
    }
    waitTimer();
}

// ---------------------------------------------------------------- reading

void HttpSession::readRequest()
{
    if (closed_)
        return;
    exchange_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(core_.options().maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(core_.options().maxBodyBytes));
    headerDone_ = false;
    headerBytes_ = 0;
    jsonBody_ = false;
    reading_ = true;
    // The first request's header time runs from the connection's start; a
    // kept-alive connection may idle before its next request begins.
    const auto& options = core_.options();
    deadline_ = std::chrono::steady_clock::now() +
                (firstRequest_ ? std::min(options.idleTimeout, options.headerTimeout) : options.idleTimeout);
    requestStarted_ = firstRequest_;
    firstRequest_ = false;
    parseRequest();
}

void HttpSession::parseRequest()
{
    // What a read of Beast does, but the header is checked as soon as it is
    // complete and a body that came with it is parsed without another read.
    const auto& options = core_.options();
    if (!requestStarted_ && buffer_.size() > 0) {
        requestStarted_ = true;
        const auto headerDeadline = std::chrono::steady_clock::now() + options.headerTimeout;
        if (headerDeadline < deadline_) {
            deadline_ = headerDeadline;
            waitTimer(); // earlier than the deadline the timer waits for
        }
    }
    // The parser takes a chunk's line or the trailer only whole: given at
    // most what the header left of its limit, it can't take a longer one.
    auto chunkedLimit = [&] {
        return headerBytes_ < options.maxHeaderBytes ? options.maxHeaderBytes - headerBytes_ : size_t(1);
    };
    while (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = 0;
        net::const_buffer data = buffer_.data();
        if (headerDone_ && parser_->chunked() && data.size() > chunkedLimit())
            data = net::const_buffer(data.data(), chunkedLimit());
        try {
            used = parser_->put(data, ec);
        } catch (const std::exception&) {
            // The message's fields throw, for one, on a field longer than they hold.
            reading_ = false;
            replyError(BadRequestError(nullptr), true);
            return;
        }
        buffer_.consume(used);
        if (!headerDone_)
            headerBytes_ += used;
        if (ec == http::error::need_more && used == 0)
            break;
        if (ec && ec != http::error::need_more) {
            onReadError(ec);
            return;
        }
        if (!headerDone_ && parser_->is_header_done()) {
            headerDone_ = true;
            if (!onHeader())
                return;
            parser_->eager(true);
        }
        if (parser_->is_done())
            break;
        if (used == 0)
            break;
    }
    if (headerDone_ && parser_->is_done()) {
        reading_ = false;
        dispatch();
        return;
    }
    // A chunk's line or the trailer that does not fit what the header left of
    // its limit: header and trailer together stay within the limit.
    if (headerDone_ && parser_->chunked() && buffer_.size() >= chunkedLimit()) {
        reading_ = false;
        replyError(HttpError(StatusCode::RequestHeaderFieldsTooLarge, "RequestHeaderFieldsTooLargeError"), true);
        return;
    }
    if (buffer_.capacity() == 0) {
        // A new connection gets its buffer once its client sends: idle
        // connections hold none.
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (self->closed_)
                return;
            if (ec) {
                self->onRead(ec, 0);
                return;
            }
            self->readSome();
        });
        return;
    }
    readSome();
}

void HttpSession::readSome()
{
    const size_t room = buffer_.capacity() - buffer_.size();
    const size_t size = std::min<size_t>(65536, std::max<size_t>(4096, room));
    socket_.async_read_some(buffer_.prepare(size),
                            [self = shared_from_this()](beast::error_code ec2, size_t n) { self->onRead(ec2, n); });
}

void HttpSession::onRead(beast::error_code ec, size_t bytes)
{
    buffer_.commit(bytes);
    if (closed_)
        return;
    if (ec) {
        if (ec == net::error::eof)
            ec = parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
        onReadError(ec);
        return;
    }
    parseRequest();
}

void HttpSession::onReadError(const beast::error_code& ec)
{
    reading_ = false;
    const bool parseError =
        isHttpParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!headerDone_ && ec == http::error::header_limit)
        replyError(HttpError(StatusCode::RequestHeaderFieldsTooLarge, "RequestHeaderFieldsTooLargeError"), true);
    else if (ec == http::error::body_limit) // a Content-Length over the cap, or a longer chunked body
        replyError(HttpError(StatusCode::PayloadTooLarge, "PayloadTooLargeError"), true);
    else if (parseError)
        replyError(BadRequestError(nullptr), true);
    else
        close(); // peer closed, or a broken connection
}

bool HttpSession::onHeader()
{
    core_.countRequest();
    const auto& req = parser_->get();
    started_ = std::chrono::steady_clock::now();
    if (core_.options().verbose) {
        logLine_.assign(req.method_string().data(), req.method_string().size());
        logLine_ += ' ';
        logLine_.append(req.target().data(), req.target().size());
    }
    keepAlive_ = req.keep_alive();

    // A request names one host and at most one origin; with more the checks
    // below could look at the wrong one.
    if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1) {
        reading_ = false;
        replyError(BadRequestError(nullptr), true);
        return false;
    }
    // A body is framed by Content-Length or by a Transfer-Encoding that ends
    // in chunked; any other coding leaves the body's end unknown.
    if (req.find(http::field::transfer_encoding) != req.end() && !parser_->chunked()) {
        reading_ = false;
        replyError(BadRequestError(nullptr), true);
        return false;
    }

    // A local server: pages of other sites must not reach it, neither through
    // a rebound DNS name (Host) nor by a cross-site request (Origin). HTTP/1.1
    // requires a Host; an HTTP/1.0 request without one can't come from a
    // browser, which always sends it.
    auto host = req.find(http::field::host);
    if (host == req.end() && req.version() >= 11) {
        reading_ = false;
        replyError(BadRequestError(nullptr), true);
        return false;
    }
    if (host != req.end() && !isLoopbackHost(std::string_view(host->value().data(), host->value().size()))) {
        reading_ = false;
        replyError(ForbiddenError(), true);
        return false;
    }
    auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
        const auto value = origin->value();
        const auto& allowed = core_.options().allowedOrigins;
        if (!isOwnLoopbackOrigin(std::string_view(value.data(), value.size()), core_.boundPort()) &&
            std::find(allowed.begin(), allowed.end(), std::string(value)) == allowed.end()) {
            reading_ = false;
            replyError(ForbiddenError(), true);
            return false;
        }
    }

    const auto target = req.target();
    const size_t q = target.find('?');
    path_.assign(target.data(), q == beast::string_view::npos ? target.size() : q);
    if (q == beast::string_view::npos)
        query_.clear();
    else
        query_.assign(target.data() + q + 1, target.size() - q - 1);

    // Bodies for JSON routes have caps of their own. Only a body that could
    // exceed one of them needs the router's answer.
    const auto length = parser_->content_length();
    const auto& options = core_.options();
    size_t limit = options.maxBodyBytes;
    const size_t jsonCheckFrom = std::min(options.maxJsonBodyBytes, options.maxJsonValues * 2);
    RequestMethod method{};
    if ((parser_->chunked() || (length && *length >= jsonCheckFrom)) && toMethod(req.method(), method) &&
        core_.router()) {
        try {
            jsonBody_ = core_.router()->takesJsonBody(path_, method);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reqhub: route lookup failed for %s: %s\n", path_.c_str(), e.what());
        }
        if (jsonBody_) {
            limit = std::min(limit, options.maxJsonBodyBytes);
            parser_->body_limit(static_cast<std::uint64_t>(limit));
        }
    }
    if (length && *length > limit) {
        reading_ = false;
        replyError(HttpError(StatusCode::PayloadTooLarge, "PayloadTooLargeError"), true);
        return false;
    }

    if (req.method() == http::verb::get && path_ == core_.options().notificationPath) {
        reading_ = false;
        startEvents();
        return false;
    }
    if (beast::websocket::is_upgrade(req)) {
        reading_ = false;
        upgrade(path_, query_);
        return false;
    }
    if (!parser_->is_done()) {
        auto expect = req[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            OutItem item;
            item.head = "HTTP/1.1 100 Continue\r\n\r\n";
            push(std::move(item));
        }
        // The body gets the idle time from here on.
        deadline_ = std::chrono::steady_clock::now() + options.idleTimeout;
    }
    return true;
}

void HttpSession::dispatch()
{
    auto exchange = std::make_shared<Exchange>(shared_from_this(), socket_.native_handle(), parser_->release(),
                                               path_, query_, keepAlive_ && !core_.stopping());
    parser_.reset();
    exchange_ = exchange;
    if (jsonBody_)
        exchange->setJsonBody();

    RequestMethod method{};
    const bool knownMethod = toMethod(exchange->request().method(), method);
    const Route* route = nullptr;
    const auto& router = core_.router();
    try {
        RawHandler chosen;
        std::vector<RequestMethod> methods;
        if (router && router->findMethodHandler(path_, knownMethod ? &method : nullptr, route, chosen, methods)) {
            if (!chosen) {
                std::string allow;
                for (const RequestMethod entry : methods) {
                    std::string name = HttpHelper::requestMethodToString(entry);
                    if (name.empty() || allow.find(name) != std::string::npos)
                        continue;
                    if (!allow.empty())
                        allow += ", ";
                    allow += name;
                }
                exchange_.reset();
                // The reply goes out on this strand; the exchange is not needed.
                replyError(HttpError(StatusCode::MethodNotAllowed, "MethodNotAllowedError"), !keepAlive_,
                           {"Allow: " + allow});
                return;
            }
            if (route)
                route->matchesRoute(path_, exchange->routeParameters());
            exchange->setHandler(std::move(chosen));
            runOnPool(exchange);
            return;
        }
        HttpHandlerFactory factory;
        if (router && router->findRoute(path_, route, factory) && factory) {
            if (route)
                route->matchesRoute(path_, exchange->routeParameters());
            exchange->setFactory(std::move(factory));
            runOnPool(exchange);
            return;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reqhub: route lookup failed for %s: %s\n", path_.c_str(), e.what());
        exchange->sendResponse(InternalServerError(std::make_unique<Yx::UnexpectedError>(kSiteDispatch)));
        return;
    }

    const auto verb = exchange->request().method();
    if (verb == http::verb::get || verb == http::verb::head) {
        runOnPool(exchange); // the static mounts
        return;
    }
    exchange->sendResponse(NotFoundError());
}

void HttpSession::runOnPool(const std::shared_ptr<Exchange>& exchange)
{
    // The task holds a plain pointer (no allocation for it); the queued
    // reference keeps the exchange meanwhile.
    exchange->queued = exchange;
    Exchange* queued = exchange.get();
    if (!core_.pool().submit([queued, &resources = core_.resources()] {
            const bool largeBody = queued->request().body().size() >= kTrimAfterBody;
            Exchange::run(std::move(queued->queued), resources);
            // A large body (and what its handler parsed from it) leaves the
            // allocator holding freed memory; give it back to the system.
            if (largeBody)
                ::malloc_trim(0);
        }))
        exchange->queued.reset(); // the pool is shutting down
}

// ---------------------------------------------------------------- writing

void HttpSession::push(OutItem&& item)
{
    if (closed_ || mode_ == Mode::Handed)
        return;
    queuedBytes_ += item.size();
    if (mode_ == Mode::Events && queuedBytes_ > kEventQueueLimit) {
        close(); // a client that does not read its events
        return;
    }
    out_.push_back(std::move(item));
    if (!writing_)
        writeNext();
}

bool HttpSession::pendingBuffers(std::array<net::const_buffer, 3>& buffers)
{
    const OutItem& item = out_.front();
    if (fixedWritten_ < item.fixedSize()) {
        buffers = {
            net::buffer(item.head),
            item.sharedBody ? net::buffer(*item.sharedBody) : net::buffer(item.body),
            item.sharedText ? net::buffer(*item.sharedText) : net::const_buffer(),
        };
        beast::buffers_suffix<std::array<net::const_buffer, 3>> rest(buffers);
        rest.consume(fixedWritten_);
        size_t i = 0;
        for (auto b : rest)
            buffers[i++] = b;
        for (; i < buffers.size(); ++i)
            buffers[i] = net::const_buffer();
        return true;
    }
    buffers = {};
    if (pieceWritten_ == piece_.size() && streamRead_ < item.streamSize) {
        // The next piece of the file; it must not end before its announced size.
        piece_.resize(static_cast<size_t>(std::min<uint64_t>(kStreamPiece, item.streamSize - streamRead_)));
        const long n = item.stream->read(piece_.data(), piece_.size());
        if (n <= 0)
            return false;
        piece_.resize(static_cast<size_t>(n));
        pieceWritten_ = 0;
        streamRead_ += static_cast<uint64_t>(n);
    }
    buffers[0] = net::buffer(piece_.data() + pieceWritten_, piece_.size() - pieceWritten_);
    return true;
}

long HttpSession::unsentBytes()
{
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

bool HttpSession::unsentShrank()
{
    // A write completes only once the socket's buffer has much room again;
    // before that, the bytes the client takes show in the buffer's fill.
    const long now = unsentBytes();
    const bool shrank = now >= 0 && unsent_ >= 0 && now < unsent_;
    unsent_ = now;
    return shrank;
}

void HttpSession::advance(size_t written)
{
    const size_t fixed = std::min(written, out_.front().fixedSize() - fixedWritten_);
    fixedWritten_ += fixed;
    pieceWritten_ += written - fixed;
}

void HttpSession::writeNext()
{
    if (out_.empty() || closed_) {
        writing_ = false;
        return;
    }
    writing_ = true;
    std::array<net::const_buffer, 3> buffers;
    if (!pendingBuffers(buffers)) {
        std::fprintf(stderr, "reqhub: reading the file for %s failed\n", path_.c_str());
        writing_ = false;
        close(); // the reply announced more bytes than can be sent
        return;
    }
    const size_t size = net::buffer_size(buffers);
    if (size == 0) {
        onWritten({});
        return;
    }
    // The deadline moves with every write, so a reply that keeps moving,
    // however slowly, is not cut off.
    if (!lingering_)
        deadline_ = std::chrono::steady_clock::now() + core_.options().idleTimeout;
    // Most replies fit the socket's send buffer: write them at once and go
    // on without a completion round trip through the scheduler. A bounded
    // depth keeps a run of pipelined requests (or pieces of a file) from
    // nesting without end.
    if (inlineDepth_ < kInlineWriteDepth) {
        beast::error_code ec;
        size_t written = socket_.write_some(buffers, ec);
        if (ec && ec != net::error::would_block && ec != net::error::try_again) {
            writing_ = false;
            close();
            return;
        }
        if (ec)
            written = 0;
        advance(written);
        if (written == size) {
            ++inlineDepth_;
            writeNext();
            --inlineDepth_;
            return;
        }
        if (!pendingBuffers(buffers)) { // what is left of the same buffers: no read
            writing_ = false;
            close();
            return;
        }
    }
    unsent_ = unsentBytes();
    socket_.async_write_some(buffers, [self = shared_from_this()](beast::error_code ec, size_t n) {
        if (self->closed_) {
            self->writing_ = false;
            return;
        }
        if (ec) {
            self->onWritten(ec);
            return;
        }
        self->advance(n);
        self->writeNext();
    });
}

void HttpSession::onWritten(beast::error_code ec)
{
    writing_ = false;
    if (closed_)
        return;
    if (ec) {
        close();
        return;
    }
    OutItem item = std::move(out_.front());
    out_.pop_front();
    queuedBytes_ -= item.size();
    fixedWritten_ = 0;
    streamRead_ = 0;
    pieceWritten_ = 0;
    piece_.clear();
    if (piece_.capacity() > 0 && (out_.empty() || !out_.front().stream))
        std::vector<uint8_t>().swap(piece_); // an idle connection holds no piece
    if (item.final) {
        onReplyWritten(item);
        return;
    }
    writeNext();
}

void HttpSession::onReplyWritten(const OutItem& item)
{
    logAccess(item.status, item.size());
    exchange_.reset();
    if (item.closeAfter || core_.stopping()) {
        lingerClose();
        return;
    }
    readRequest();
}

// ---------------------------------------------------------------- notification stream

void HttpSession::startEvents()
{
    mode_ = Mode::Events;
    parser_.reset();
    core_.subscribe(this, shared_from_this());
    OutItem item;
    item.head = statusLine(200);
    item.head += "Content-Type: text/event-stream\r\n"
                 "Cache-Control: no-cache\r\n"
                 "Transfer-Encoding: chunked\r\n"
                 "\r\n";
    item.head += chunk(": connected\n\n");
    item.status = 200;
    push(std::move(item));
    logAccess(200, 0);
    startHeartbeat();
    readEvents();
}

void HttpSession::readEvents()
{
    // The stream's client sends nothing; what it sends is dropped. The read
    // ends when the client goes away.
    buffer_.consume(buffer_.size());
    if (closed_ || buffer_.size() >= kWatchBufferLimit)
        return;
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->buffer_.commit(n);
        if (self->closed_)
            return;
        if (ec) {
            self->close();
            return;
        }
        self->readEvents();
    });
}

void HttpSession::startHeartbeat()
{
    heartbeat_.expires_after(kHeartbeatInterval);
    heartbeat_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_)
            return;
        static const auto ping = std::make_shared<const std::string>(chunk(": ping\n\n"));
        OutItem item;
        item.sharedText = ping;
        self->push(std::move(item));
        self->startHeartbeat();
    });
}

// ---------------------------------------------------------------- WebSocket upgrade

void HttpSession::upgrade(const std::string& path, const std::string& query)
{
    WebsocketHandlerFactory factory;
    const Route* route = nullptr;
    bool found = false;
    try {
        found = core_.router() && core_.router()->findRoute(path, route, factory) && factory;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reqhub: WebSocket route lookup failed for %s: %s\n", path.c_str(), e.what());
    }
    if (!found) {
        replyError(NotFoundError(), true);
        return;
    }
    RequestParameters parameters;
    parameters.route = path;
    parameters.query = query;
    parameters.queryParameters = parseQuery(query, true);
    if (route)
        route->matchesRoute(path, parameters.routeParameters);
    std::unique_ptr<WebsocketHandler> handler;
    try {
        handler = factory();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reqhub: WebSocket factory for %s failed: %s\n", path.c_str(), e.what());
    }
    if (!handler) {
        replyError(InternalServerError(std::make_unique<Yx::UnexpectedError>(kSiteDispatch)), true);
        return;
    }
    logAccess(101, 0);
    mode_ = Mode::Handed;
    timer_.cancel();
    core_.removeConnection(this);
    auto session = std::make_shared<WsSession>(core_, beast::tcp_stream(std::move(socket_)), std::move(handler),
                                               std::move(parameters));
    session->run(parser_->release());
    parser_.reset();
}

// ---------------------------------------------------------------- errors and closing

void HttpSession::replyError(const HttpError& error, bool closeAfter, const std::vector<std::string>& extraHeaders)
{
    const std::string json = compactJson(error.toJson());
    const unsigned status = static_cast<unsigned>(error.getStatusCode());
    OutItem item;
    item.final = true;
    item.closeAfter = closeAfter || !keepAlive_;
    item.status = status;
    item.head = statusLine(status);
    item.head += "Content-Type: application/json\r\nContent-Length: ";
    item.head += std::to_string(json.size());
    item.head += "\r\n";
    for (const auto& header : extraHeaders) {
        item.head += header;
        item.head += "\r\n";
    }
    if (item.closeAfter)
        item.head += "Connection: close\r\n";
    item.head += "\r\n";
    item.body.assign(json.begin(), json.end());
    push(std::move(item));
}

void HttpSession::lingerClose()
{
    // Half-close and drain what the client still sends for a moment, so that
    // the reply is not lost to a reset caused by unread bytes.
    if (closed_ || lingering_)
        return;
    lingering_ = true;
    reading_ = false;
    deadline_ = std::chrono::steady_clock::now() + kLingerTime;
    waitTimer(); // earlier than the idle deadline it replaces
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingerRead();
}

void HttpSession::lingerRead()
{
    // What arrives is dropped: it is read into the stack once the socket is
    // readable, so a lingering connection holds no buffer.
    if (closed_)
        return;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (self->closed_)
            return;
        char sink[4096];
        size_t n = 0;
        while (!ec && self->lingerBytes_ <= kLingerLimit) {
            n = self->socket_.read_some(net::buffer(sink), ec);
            self->lingerBytes_ += n;
        }
        if (ec == net::error::would_block || ec == net::error::try_again) {
            self->lingerRead();
            return;
        }
        self->close(); // the client closed, the socket failed, or it sent too much
    });
}

void HttpSession::close()
{
    if (closed_)
        return;
    closed_ = true;
    reading_ = false;
    // Before the socket closes: a handler peeking at it sees the cancel instead.
    if (auto exchange = exchange_.lock())
        exchange->markCanceled();
    exchange_.reset();
    heartbeat_.cancel();
    timer_.cancel();
    beast::error_code ignored;
    if (mode_ != Mode::Handed) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    // An item being written stays until its write completes.
    while (out_.size() > (writing_ ? 1u : 0u))
        out_.pop_back();
    if (mode_ == Mode::Events)
        core_.unsubscribe(this);
    if (mode_ != Mode::Handed)
        core_.removeConnection(this);
}

void HttpSession::logAccess(unsigned status, size_t bytes)
{
    if (!core_.options().verbose)
        return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    std::fprintf(stderr, "reqhub: %s -> %u (%zu bytes, %.1f ms)\n", logLine_.c_str(), status, bytes, ms);
}

} // namespace Reqhub::detail

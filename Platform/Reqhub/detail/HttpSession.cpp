// One HTTP connection: its start, time-outs, reading and parsing requests,
// the WebSocket upgrade, errors and closing.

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

#include "Reqhub/detail/SessionShared.h"

namespace Reqhub::detail {

using namespace session;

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
    if (host != req.end() && core_.options().loopbackHostOnly &&
        !isLoopbackHost(std::string_view(host->value().data(), host->value().size()))) {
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

// The request exchange: what a handler sees of one request, and how its
// replies and progress reach the connection.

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

// Splits raw query text at '&' and each piece at its first '='. Empty pieces are skipped, a piece
// without '=' gets an empty value, and a repeated name keeps its last value: "a=1&&b&a=2=3" yields
// a as "2=3" and b as "".
ParameterMap parseQuery(const std::string& query, bool decode)
{
    ParameterMap parameters;
    size_t pos = 0;
    // The bound includes the size itself, so an empty query makes one harmless pass. The last
    // piece sets pos to size + 1, which ends the loop.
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
                // Plus signs must become spaces before the percent-decoding; the other way round,
                // a "%2B" that stands for a real plus would turn into a space too.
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
    // Reads the member, since the parameter has been moved from by now. A missing header gives an
    // empty string.
    contentType_ = std::string(request_[http::field::content_type]);
    head_ = request_.method() == http::verb::head;
    // A progress stream is a body; a HEAD reply has none, so it gets the plain reply's head.
    progress_ = !head_ && isTrueFlag(request_["X-Progress"]);
}

// Polled by a running handler to learn whether its work is still wanted. The flags are tried first
// without the lock; canceled_ is read again under it because the session may have marked the
// exchange while this call waited, and the socket may be looked at only if it has not.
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

// The caller must hold mutex_. A positive answer is remembered, so later calls make no system
// call.
bool Exchange::peerGone() const
{
    // Nothing reads the socket while the handler runs and no reply is queued,
    // and the session marks the exchange (under mutex_) before it closes the
    // socket, so the descriptor is still this connection's here.
    if (peerGone_)
        return true;
    for (;;) {
        char byte;
        // Peeking leaves the byte in place for the session to read as part of the next request,
        // and MSG_DONTWAIT keeps the handler from blocking on a quiet client.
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

// Runs the handler, or looks up a resource when the route has none, and sees to it that a reply
// was sent by the time it returns. The shared pointer taken by value keeps the exchange alive
// throughout, as handlers get only a reference.
void Exchange::run(std::shared_ptr<Exchange> self, ResourceTable& resources)
{
    Exchange& ex = *self;
    try {
        const auto& body = ex.request_.body();
        // With a limit of 1000, a body of 1999 bytes gives 999 and skips the scan, while one of
        // 2000 bytes is scanned.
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
                // The braces above end the lock's scope first: sendResource takes mutex_ itself,
                // and a std::mutex cannot be locked twice by one thread.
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
        // If the handler had already sent its final reply before throwing, sendResponse drops this
        // one. If only progress went out, the 500 becomes the last line of that stream, whose HTTP
        // status stays 200.
        ex.sendResponse(InternalServerError(std::make_unique<Yx::UnexpectedError>(kSiteHandlerThrew)));
    } catch (...) {
        std::fprintf(stderr, "reqhub: handler for %s failed\n", ex.path().c_str());
        ex.sendResponse(InternalServerError(std::make_unique<Yx::UnexpectedError>(kSiteHandlerThrew)));
    }
    // A handler has to reply before it returns. One that leaves the reply to another thread may be
    // answered with this 500, and its own late reply is then ignored.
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
    // Setting a field again replaces its value instead of adding a second header line. Once the
    // final reply has been built, a change here no longer affects it.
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

std::string Exchange::getRequestHeaderNamed(const std::string& name) const
{
    return std::string(request_[name]);
}

// The caller must hold mutex_, because responseHeaders_ may be changed by setResponseHeader.
// Stored values are written out as they are, so each must already be a single line.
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
    // HTTP/1.1 connections persist unless told otherwise, so only closing is announced there; for
    // an older version, staying open has to be stated.
    if (!keepAlive_)
        head += "Connection: close\r\n";
    else if (request_.version() < 11)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// The status is fixed at 200 because this head leaves before the outcome is known; the real status
// travels in the final line. Headers set by the handler are not written here either, but are
// passed to responseLine at the end.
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

// Queues the final reply, either as a plain response or as the last line of a progress stream. The
// first caller wins, whichever thread it is on.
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
        // Without earlier progress, one item carries the stream's head, the result line and the
        // end mark together.
        if (!streamStarted_)
            item.head = progressHead();
        std::string line = responseLine(code, body, contentType, responseHeaders_);
        line += '\n';
        item.head += chunk(line);
        // A chunk of length zero ends a chunked body; without it the client would go on waiting
        // for more.
        item.head += "0\r\n\r\n";
        streamStarted_ = true;
    } else {
        // The length is that of the full body even for a HEAD request, which gets the same head
        // but no body.
        item.head = replyHead(code, contentType, body.size(), true);
        if (!head_ && bodyAllowed(code))
            item.body = body;
    }
    finalSent_ = true;
    // Queued while mutex_ is still held, as in sendProgress, so a progress line from another
    // thread cannot be queued after the final reply.
    session_->enqueue(std::move(item));
}

void Exchange::sendResource(StatusCode status, const Resource& resource, const std::string& contentType)
{
    // This branch runs before mutex_ is taken, since it ends in sendResponse, which locks it. File
    // reading therefore does not hold up other callers either.
    if (progress_) {
        // The progress stream carries the body inside a JSON line: read it whole.
        if (resource.bytes) {
            sendResponse(status, *resource.bytes, contentType);
            return;
        }
        std::vector<uint8_t> whole(static_cast<size_t>(resource.stream->size()));
        size_t got = 0;
        while (got < whole.size()) {
            // A read may return less than asked, so the loop continues from where it stopped: for
            // 100 bytes, a first read of 60 leaves 40 to fetch at offset 60.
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
    // For HEAD the item has neither bytes nor stream, though the head above states the resource's
    // size. Otherwise the pointers are passed on, and the content is not read here.
    if (!head_) {
        item.sharedBody = resource.bytes;
        item.stream = resource.stream;
        item.streamSize = resource.stream ? size : 0;
    }
    session_->enqueue(std::move(item));
}

// Queues one interim line; the first also brings the stream's head. Calls without a progress
// request or after the final reply do nothing, so handlers need not check for either.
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

} // namespace Reqhub::detail

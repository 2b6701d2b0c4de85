// Writing a connection's replies, progress and notification events.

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

} // namespace Reqhub::detail

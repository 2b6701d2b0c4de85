#include "Reqhub/detail/WsSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <boost/asio/post.hpp>

namespace Reqhub::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Callbacks queued for a connection before reading pauses, and the level
// at which it resumes: a slow handler slows down only its own client.
constexpr size_t kPauseAt = 64;
constexpr size_t kResumeAt = 16;

class Sink : public WebsocketSink {
public:
    explicit Sink(std::weak_ptr<WsSession> session) : session_(std::move(session)) {}
    void sendText(std::string&& text) override
    {
        if (auto session = session_.lock())
            session->send(SharedFrame::text(std::move(text)), nullptr);
    }
    void sendBinary(Data&& data) override
    {
        if (auto session = session_.lock())
            session->send(SharedFrame::binary(std::move(data)), nullptr);
    }
    void sendShared(std::shared_ptr<const SharedFrame> frame, std::shared_ptr<const SendTicket> ticket) override
    {
        if (auto session = session_.lock())
            session->send(std::move(frame), std::move(ticket));
    }
    void limitReadingBy(std::shared_ptr<SendBudget> budget) override
    {
        if (auto session = session_.lock())
            session->limitReadingBy(std::move(budget));
    }

private:
    std::weak_ptr<WsSession> session_;
};

void report(const char* what, const std::exception* e)
{
    std::fprintf(stderr, "reqhub: WebSocket %s failed%s%s\n", what, e ? ": " : "", e ? e->what() : "");
}

} // namespace

WsSession::WsSession(ServerCore& core, beast::tcp_stream&& stream, std::unique_ptr<WebsocketHandler> handler,
                     RequestParameters&& parameters)
    : core_(core), ws_(std::move(stream)), handler_(std::make_shared<Handler>()),
      callbacks_(std::make_shared<SerialQueue>(core.pool())), parameters_(std::move(parameters)),
      stallTimer_(ws_.get_executor())
{
    handler_->handler = std::move(handler);
}

void WsSession::run(beast::http::request<beast::http::vector_body<uint8_t>>&& request)
{
    core_.addConnection(this, shared_from_this());
    request_.emplace(std::move(request));
    beast::get_lowest_layer(ws_).expires_never();
    timeout_.handshake_timeout = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(30),
                                                                                core_.options().idleTimeout);
    timeout_.idle_timeout = core_.options().idleTimeout;
    timeout_.keep_alive_pings = true;
    ws_.set_option(timeout_);
    ws_.read_message_max(core_.options().maxWebsocketMessageBytes);
    ws_.async_accept(*request_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void WsSession::onAccept(beast::error_code ec)
{
    request_.reset();
    if (ec || core_.stopping()) {
        end();
        return;
    }
    connected_ = true;
    core_.websocketOpened();
    sink_ = std::make_shared<Sink>(weak_from_this());
    handler_->handler->attachSink(sink_);
    auto parameters = std::make_shared<RequestParameters>(std::move(parameters_));
    // The first frame is read once onConnect is done, so that whatever the
    // handler set up there (a limit on reading) holds from the first frame.
    ++unhandled_;
    readPaused_ = true;
    callbacks_->post([handler = handler_, parameters, self = shared_from_this()] {
        bool failed = false;
        try {
            handler->handler->onConnect(std::move(*parameters));
        } catch (const std::exception& e) {
            report("onConnect", &e);
            failed = true;
        } catch (...) {
            report("onConnect", nullptr);
            failed = true;
        }
        if (failed)
            self->shutdown(false);
        --self->unhandled_;
        net::post(self->ws_.get_executor(), [self] { self->resumeReading(); });
    });
}

void WsSession::readNext()
{
    reading_ = true;
    ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
}

void WsSession::onRead(beast::error_code ec, size_t)
{
    reading_ = false;
    if (ec || ended_) {
        end();
        return;
    }
    const bool binary = ws_.got_binary();
    const auto data = readBuffer_.data();
    std::function<void()> task;
    if (binary) {
        auto frame = std::make_shared<Data>(static_cast<const uint8_t*>(data.data()), data.size());
        task = [handler = handler_, frame] { handler->handler->onReceive(std::move(*frame)); };
    } else {
        auto text = std::make_shared<std::string>(static_cast<const char*>(data.data()), data.size());
        task = [handler = handler_, text] { handler->handler->onReceive(std::move(*text)); };
    }
    readBuffer_.consume(readBuffer_.size());
    // The callback holds the session: while reading is paused no read
    // operation does.
    ++unhandled_;
    callbacks_->post([task = std::move(task), self = shared_from_this()] {
        try {
            task();
        } catch (const std::exception& e) {
            report("onReceive", &e);
        } catch (...) {
            report("onReceive", nullptr);
        }
        --self->unhandled_;
        if (self->readPaused_.load())
            net::post(self->ws_.get_executor(), [self] { self->resumeReading(); });
    });
    // A connection limited by a budget reads one frame at a time, so that
    // the budget it waits for has seen the frame before the next is read.
    if (readBudget_ || callbacks_->pending() >= kPauseAt) {
        readPaused_ = true;
        // Callbacks that finished before the flag was set did not see it.
        resumeReading();
        return;
    }
    readNext();
}

void WsSession::resumeReading()
{
    if (!readPaused_ || ended_ || closing_ || waitingForBudget_)
        return;
    if (readBudget_) {
        if (unhandled_.load() != 0)
            return; // the callback's end resumes
        auto resume = [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                net::post(self->ws_.get_executor(), [self] {
                    self->waitingForBudget_ = false;
                    self->keepAlive_.reset();
                    // The next read starts the idle clock afresh.
                    self->ws_.set_option(self->timeout_);
                    self->resumeReading();
                });
            }
        };
        if (readBudget_->waitBelow(std::move(resume))) {
            // No operation holds the session while it waits; the budget
            // holds only a weak reference, so the session holds itself
            // until the wait or the connection ends.
            waitingForBudget_ = true;
            keepAlive_ = shared_from_this();
            // The idle time-out counts frames read; while the server holds
            // reading back, the client is not idle.
            auto held = timeout_;
            held.idle_timeout = websocket::stream_base::none();
            ws_.set_option(held);
            return;
        }
    } else if (callbacks_->pending() > kResumeAt) {
        return;
    }
    readPaused_ = false;
    readNext();
}

void WsSession::limitReadingBy(std::shared_ptr<SendBudget> budget)
{
    net::post(ws_.get_executor(), [self = shared_from_this(), budget = std::move(budget)]() mutable {
        self->readBudget_ = std::move(budget);
    });
}

void WsSession::send(std::shared_ptr<const SharedFrame> frame, std::shared_ptr<const SendTicket> ticket)
{
    if (!frame)
        return;
    auto item = std::make_shared<Frame>();
    item->frame = std::move(frame);
    item->ticket = std::move(ticket);
    net::post(ws_.get_executor(), [self = shared_from_this(), item] { self->push(std::move(*item)); });
}

void WsSession::push(Frame&& frame)
{
    if (ended_ || closing_ || closeRequested_ || !connected_)
        return;
    if (!frame.ticket) {
        // Frames of this connection alone: a client that does not read
        // them is dropped once they pile up. Frames under a budget wait
        // instead; the budget holds back their senders.
        frame.counted = frame.frame->size();
        queuedBytes_ += frame.counted;
        if (queuedBytes_ > 2 * core_.options().maxWebsocketMessageBytes + 1024 * 1024) {
            forceClose();
            return;
        }
    }
    out_.push_back(std::move(frame));
    if (!writing_)
        writeNext();
}

void WsSession::writeNext()
{
    if (out_.empty() || closing_) {
        writing_ = false;
        if (closeRequested_)
            startClose(websocket::close_code::going_away);
        return;
    }
    writing_ = true;
    const Frame& frame = out_.front();
    const SendTicket* ticket = frame.ticket ? frame.ticket.get() : out_.back().ticket.get();
    stallBudget_ = ticket ? ticket->budget() : nullptr;
    if (stallBudget_)
        overTimeAtWriteStart_ = stallBudget_->overTime();
    ws_.binary(frame.frame->isBinary());
    ws_.async_write(net::const_buffer(frame.frame->data(), frame.frame->size()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (!self->out_.empty()) {
                            self->queuedBytes_ -= self->out_.front().counted;
                            self->out_.pop_front();
                        }
                        if (ec) {
                            self->forceClose();
                            return;
                        }
                        self->writeNext();
                    });
    if (stallBudget_)
        watchStall();
}

void WsSession::watchStall()
{
    if (!stallTimerArmed_)
        armStallTimer(SendBudget::Clock::now() + core_.options().websocketStallTimeout);
}

void WsSession::armStallTimer(SendBudget::Clock::time_point at)
{
    stallTimerArmed_ = true;
    stallTimer_.expires_at(at);
    stallTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        self->stallTimerArmed_ = false;
        if (!ec && !self->ended_)
            self->checkStall();
    });
}

// A receiver stalls when the write in progress has not finished while its
// budget has been over the limit for the time-out, counted from when that
// write began.
void WsSession::checkStall()
{
    if (stallClosed_) {
        // The client never took the close frame either.
        forceClose();
        return;
    }
    if (closing_ || !writing_ || !stallBudget_)
        return; // the next write watches again
    const auto timeout = core_.options().websocketStallTimeout;
    const auto stalled = stallBudget_->overTime() - overTimeAtWriteStart_;
    if (stalled >= timeout)
        closeStalled();
    else
        armStallTimer(SendBudget::Clock::now() + (timeout - stalled));
}

void WsSession::closeStalled()
{
    stallClosed_ = true;
    // Frames not begun are dropped; the one being written stays until its
    // write ends, but no longer holds the budget back.
    while (out_.size() > 1)
        out_.pop_back();
    if (!out_.empty()) {
        out_.front().ticket.reset();
        queuedBytes_ = out_.front().counted;
    }
    startClose(websocket::close_code::policy_error);
    // The close frame waits behind the unfinished write; a client that does
    // not read that either loses the connection after the grace time.
    armStallTimer(SendBudget::Clock::now() +
                  std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(30), core_.options().idleTimeout));
}

void WsSession::shutdown(bool force)
{
    net::post(ws_.get_executor(), [self = shared_from_this(), force] {
        if (self->ended_)
            return;
        if (force || !self->connected_) {
            self->forceClose();
            return;
        }
        self->closeRequested_ = true;
        if (!self->writing_)
            self->startClose(websocket::close_code::going_away);
    });
}

void WsSession::startClose(websocket::close_code code)
{
    if (closing_ || ended_)
        return;
    closing_ = true;
    ws_.async_close(code, [self = shared_from_this()](beast::error_code ec) {
        if (ec)
            self->forceClose();
        else if (!self->reading_)
            self->end(); // reading was paused: no read is there to see the end
        // Otherwise the pending read ends with the close.
    });
}

void WsSession::forceClose()
{
    beast::get_lowest_layer(ws_).close();
    if (!reading_)
        end(); // with a read pending, its failure ends the connection
}

void WsSession::end()
{
    if (ended_)
        return;
    ended_ = true;
    stallTimer_.cancel();
    stallBudget_.reset();
    auto hold = std::move(keepAlive_);
    // A frame being written stays until its write completes.
    while (out_.size() > (writing_ ? 1u : 0u))
        out_.pop_back();
    beast::get_lowest_layer(ws_).close();
    if (connected_) {
        core_.websocketClosed();
        callbacks_->post([handler = handler_] {
            try {
                handler->handler->onDisconnect();
            } catch (const std::exception& e) {
                report("onDisconnect", &e);
            } catch (...) {
                report("onDisconnect", nullptr);
            }
            handler->handler->attachSink(nullptr);
            handler->handler.reset();
        });
    } else {
        // Never connected: no callbacks, but the handler still goes on the pool.
        callbacks_->post([handler = handler_] { handler->handler.reset(); });
    }
    sink_.reset();
    core_.removeConnection(this);
}

} // namespace Reqhub::detail

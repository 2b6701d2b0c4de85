#include "Reqhub/detail/WsSession.h"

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
            session->send(false, std::move(text), Data());
    }
    void sendBinary(Data&& data) override
    {
        if (auto session = session_.lock())
            session->send(true, std::string(), std::move(data));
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
      callbacks_(std::make_shared<SerialQueue>(core.pool())), parameters_(std::move(parameters))
{
    handler_->handler = std::move(handler);
}

void WsSession::run(beast::http::request<beast::http::vector_body<uint8_t>>&& request)
{
    core_.addConnection(this, shared_from_this());
    request_.emplace(std::move(request));
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(30),
                                                                               core_.options().idleTimeout);
    timeout.idle_timeout = core_.options().idleTimeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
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
    callbacks_->post([handler = handler_, parameters, weak = weak_from_this()] {
        try {
            handler->handler->onConnect(std::move(*parameters));
        } catch (const std::exception& e) {
            report("onConnect", &e);
            if (auto self = weak.lock())
                self->shutdown(false);
        } catch (...) {
            report("onConnect", nullptr);
            if (auto self = weak.lock())
                self->shutdown(false);
        }
    });
    readNext();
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
    callbacks_->post([task = std::move(task), self = shared_from_this()] {
        try {
            task();
        } catch (const std::exception& e) {
            report("onReceive", &e);
        } catch (...) {
            report("onReceive", nullptr);
        }
        if (self->readPaused_.load())
            net::post(self->ws_.get_executor(), [self] { self->resumeReading(); });
    });
    if (callbacks_->pending() >= kPauseAt) {
        readPaused_ = true;
        // Callbacks that finished before the flag was set did not see it.
        resumeReading();
        return;
    }
    readNext();
}

void WsSession::resumeReading()
{
    if (readPaused_ && !ended_ && !closing_ && callbacks_->pending() <= kResumeAt) {
        readPaused_ = false;
        readNext();
    }
}

void WsSession::send(bool binary, std::string&& text, Data&& data)
{
    auto frame = std::make_shared<Frame>();
    frame->binary = binary;
    frame->text = std::move(text);
    frame->data = std::move(data);
    net::post(ws_.get_executor(), [self = shared_from_this(), frame] { self->push(std::move(*frame)); });
}

void WsSession::push(Frame&& frame)
{
    if (ended_ || closing_ || closeRequested_ || !connected_)
        return;
    queuedBytes_ += frame.size();
    if (queuedBytes_ > 2 * core_.options().maxWebsocketMessageBytes + 1024 * 1024) {
        // The client does not read what is sent to it.
        forceClose();
        return;
    }
    out_.push_back(std::move(frame));
    if (!writing_)
        writeNext();
}

void WsSession::writeNext()
{
    if (out_.empty()) {
        writing_ = false;
        if (closeRequested_)
            startClose();
        return;
    }
    writing_ = true;
    const Frame& frame = out_.front();
    ws_.binary(frame.binary);
    auto buffer = frame.binary ? net::const_buffer(frame.data.get(), frame.data.size()) : net::buffer(frame.text);
    ws_.async_write(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->writing_ = false;
        if (!self->out_.empty()) {
            self->queuedBytes_ -= self->out_.front().size();
            self->out_.pop_front();
        }
        if (ec) {
            self->forceClose();
            return;
        }
        self->writeNext();
    });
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
            self->startClose();
    });
}

void WsSession::startClose()
{
    if (closing_ || ended_)
        return;
    closing_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code ec) {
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

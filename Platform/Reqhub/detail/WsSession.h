#pragma once

// One WebSocket connection: reads frames on its strand and hands them to the
// handler's serial queue on the pool; writes what the handler sends in order.
// Frames sent with a budget's ticket count against that budget until they
// are written; a connection limited by a budget stops reading while the
// budget is over, and a receiver that writes nothing for the stall time-out
// while its budget is over is closed (1008).

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Reqhub/Websocket.h"
#include "Reqhub/detail/ServerCore.h"

namespace Reqhub::detail {

class WsSession : public Connection, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(ServerCore& core, boost::beast::tcp_stream&& stream, std::unique_ptr<WebsocketHandler> handler,
              RequestParameters&& parameters);

    // Completes the upgrade of `request`.
    void run(boost::beast::http::request<boost::beast::http::vector_body<uint8_t>>&& request);
    void shutdown(bool force) override;
    // Thread-safe; dropped once the connection closes.
    void send(std::shared_ptr<const SharedFrame> frame, std::shared_ptr<const SendTicket> ticket);
    // Thread-safe; see WebsocketHandler::limitReadingBy.
    void limitReadingBy(std::shared_ptr<SendBudget> budget);

private:
    struct Handler {
        std::unique_ptr<WebsocketHandler> handler;
    };
    struct Frame {
        std::shared_ptr<const SharedFrame> frame;
        std::shared_ptr<const SendTicket> ticket;
        // Bytes counted against this connection's own limit (frames without a ticket).
        size_t counted = 0;
    };

    void onAccept(boost::beast::error_code ec);
    void readNext();
    void onRead(boost::beast::error_code ec, size_t bytes);
    void resumeReading();
    void push(Frame&& frame);
    void writeNext();
    void startClose(boost::beast::websocket::close_code code);
    void watchStall();
    void armStallTimer(SendBudget::Clock::time_point at);
    void checkStall();
    void closeStalled();
    void forceClose();
    void end();

    ServerCore& core_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer readBuffer_;
    std::optional<boost::beast::http::request<boost::beast::http::vector_body<uint8_t>>> request_;
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<SerialQueue> callbacks_;
    std::shared_ptr<WebsocketSink> sink_;
    RequestParameters parameters_;
    boost::beast::websocket::stream_base::timeout timeout_{};

    bool connected_ = false;
    bool reading_ = false;
    bool ended_ = false;
    bool closing_ = false;
    bool closeRequested_ = false;
    std::atomic<bool> readPaused_{false};
    // Frames read (and the connect) whose callbacks have not finished yet.
    std::atomic<size_t> unhandled_{0};
    std::shared_ptr<SendBudget> readBudget_;
    bool waitingForBudget_ = false;
    std::shared_ptr<WsSession> keepAlive_;
    boost::asio::steady_timer stallTimer_;
    bool stallTimerArmed_ = false;
    bool stallClosed_ = false;
    // The budget of the frames being written and waiting, and its over-time
    // when the current write began.
    std::shared_ptr<SendBudget> stallBudget_;
    SendBudget::Clock::duration overTimeAtWriteStart_{};
    std::deque<Frame> out_;
    bool writing_ = false;
    size_t queuedBytes_ = 0;
};

} // namespace Reqhub::detail

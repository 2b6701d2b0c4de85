#pragma once

// One WebSocket connection: reads frames on its strand and hands them to the
// handler's serial queue on the pool; writes what the handler sends in order.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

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
    void send(bool binary, std::string&& text, Data&& data);

private:
    struct Handler {
        std::unique_ptr<WebsocketHandler> handler;
    };
    struct Frame {
        bool binary = false;
        std::string text;
        Data data;
        size_t size() const { return binary ? data.size() : text.size(); }
    };

    void onAccept(boost::beast::error_code ec);
    void readNext();
    void onRead(boost::beast::error_code ec, size_t bytes);
    void resumeReading();
    void push(Frame&& frame);
    void writeNext();
    void startClose();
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

    bool connected_ = false;
    bool reading_ = false;
    bool ended_ = false;
    bool closing_ = false;
    bool closeRequested_ = false;
    std::atomic<bool> readPaused_{false};
    std::deque<Frame> out_;
    bool writing_ = false;
    size_t queuedBytes_ = 0;
};

} // namespace Reqhub::detail

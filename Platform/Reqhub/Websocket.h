#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "Reqhub/Types.h"

namespace Reqhub {

// Owned byte buffer of a binary frame; move-only.
class Data {
public:
    using Deleter = std::function<void(uint8_t*)>;

    Data() = default;
    // Takes ownership of `buffer`, released with `deleter`. A null buffer is
    // allowed only with size 0 (std::logic_error otherwise).
    Data(uint8_t* buffer, Deleter deleter, size_t size);
    // Copies the bytes.
    explicit Data(const std::vector<uint8_t>& bytes);
    Data(const uint8_t* bytes, size_t size);
    Data(Data&& other) noexcept;
    Data& operator=(Data&& other) noexcept;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    ~Data();

    const uint8_t* get() const { return buffer_; }
    uint8_t* get() { return buffer_; }
    size_t size() const { return size_; }

private:
    void reset();

    uint8_t* buffer_ = nullptr;
    Deleter deleter_;
    size_t size_ = 0;
};

// What a WebSocket handler learns of the request that opened it.
struct RequestParameters {
    std::string route;          // the request path
    ParameterMap routeParameters; // braced segments of the matched template, as sent
    std::string query;          // raw query text
    ParameterMap queryParameters; // percent-decoded
};

// The server side of one connection, as the handler base sends through it.
class WebsocketSink {
public:
    virtual ~WebsocketSink() = default;
    virtual void sendText(std::string&& text) = 0;
    virtual void sendBinary(Data&& data) = 0;
};

// Handler of one WebSocket connection, made by the route's factory. The
// server calls onConnect first, onDisconnect exactly once at the end, and
// never two callbacks of one connection at the same time. send is
// thread-safe, enqueues the frame and never calls back into the handler; a
// send after the connection closed is dropped.
class WebsocketHandler {
public:
    WebsocketHandler() = default;
    WebsocketHandler(const WebsocketHandler&) = default;
    WebsocketHandler(WebsocketHandler&&) = default;
    WebsocketHandler& operator=(const WebsocketHandler&) = default;
    WebsocketHandler& operator=(WebsocketHandler&&) = default;

    virtual void onConnect(RequestParameters&& parameters) = 0;
    virtual void onDisconnect() = 0;
    virtual void onReceive(std::string&& text) = 0;
    virtual void onReceive(Data&& data) = 0;
    virtual ~WebsocketHandler() = default;

    void send(std::string&& text) const;
    void send(Data&& data) const;

    // Set by the server when the connection opens, cleared when it closes.
    void attachSink(std::shared_ptr<WebsocketSink> sink);

private:
    std::shared_ptr<WebsocketSink> currentSink() const;

    mutable std::shared_ptr<std::mutex> sinkMutex_ = std::make_shared<std::mutex>();
    std::weak_ptr<WebsocketSink> sink_;
};

} // namespace Reqhub

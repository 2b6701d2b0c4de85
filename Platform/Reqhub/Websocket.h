#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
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

// The bytes of one outgoing frame, read-only, so that one buffer can be
// queued on any number of connections at once.
class SharedFrame {
public:
    static std::shared_ptr<const SharedFrame> text(std::string&& text);
    static std::shared_ptr<const SharedFrame> binary(Data&& data);

    bool isBinary() const { return binary_; }
    const void* data() const { return binary_ ? static_cast<const void*>(data_.get()) : text_.data(); }
    size_t size() const { return binary_ ? data_.size() : text_.size(); }

    SharedFrame(bool binary, std::string&& text, Data&& data);

private:
    bool binary_;
    std::string text_;
    Data data_;
};

class SendTicket;

// Bytes that a group of connections (a channel) has queued for sending and
// not yet written, against a limit. Each frame counts once, however many
// connections queue it, until the last of them has written or dropped it.
// While the count is over the limit, the connections that feed the group
// stop reading (see WebsocketHandler::limitReadingBy), and a receiver that
// writes nothing for the server's stall time-out is closed.
class SendBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit SendBudget(size_t limitBytes);
    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;

    size_t limit() const { return limit_; }
    size_t queued() const;
    // The highest count so far; for diagnostics and tests.
    size_t peakQueued() const;
    bool over() const;
    // How long, in all, the count has been over the limit so far. A
    // receiver's stall is measured on this clock: time under the limit does
    // not count, and a brief dip below does not start it over.
    Clock::duration overTime() const;

    // Counts `bytes` until the last holder of the ticket lets it go.
    static std::shared_ptr<const SendTicket> reserve(const std::shared_ptr<SendBudget>& budget, size_t bytes);
    // False when the count is not over the limit. Otherwise keeps `resume`
    // and calls it once the count is back within the limit, on the thread
    // that frees the bytes, with no lock held; it must not block.
    bool waitBelow(std::function<void()> resume);

private:
    friend class SendTicket;
    void release(size_t bytes);

    const size_t limit_;
    mutable std::mutex mutex_;
    size_t queued_ = 0;
    size_t peak_ = 0;
    // The highest count since the count was last 0.
    size_t highSinceDrained_ = 0;
    static constexpr size_t kReturnMemoryAfterBytes = 32u * 1024u * 1024u;
    std::optional<Clock::time_point> overSince_; // set while over
    Clock::duration overBefore_{};               // over-time of earlier spells
    std::vector<std::function<void()>> waiters_;
};

// One frame's share of a budget; the bytes are freed with the ticket.
class SendTicket {
public:
    SendTicket(std::shared_ptr<SendBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    ~SendTicket();
    SendTicket(const SendTicket&) = delete;
    SendTicket& operator=(const SendTicket&) = delete;

    const std::shared_ptr<SendBudget>& budget() const { return budget_; }

private:
    std::shared_ptr<SendBudget> budget_;
    size_t bytes_;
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
    // Queues a shared frame; the ticket goes once the frame is written or
    // dropped. By default the frame is copied and sent as one of the above.
    virtual void sendShared(std::shared_ptr<const SharedFrame> frame, std::shared_ptr<const SendTicket> ticket);
    // Reading stops while the budget is over its limit. By default nothing.
    virtual void limitReadingBy(std::shared_ptr<SendBudget> budget);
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
    // Queues one buffer that other connections may queue as well; the
    // ticket (may be empty) counts the frame against a budget until this
    // connection has written or dropped it.
    void send(std::shared_ptr<const SharedFrame> frame, std::shared_ptr<const SendTicket> ticket) const;
    // From now on this connection reads its next frame only once the
    // handler has taken the last one and `budget` is within its limit: what
    // it receives goes to connections that are behind.
    void limitReadingBy(std::shared_ptr<SendBudget> budget) const;

    // Set by the server when the connection opens, cleared when it closes.
    void attachSink(std::shared_ptr<WebsocketSink> sink);

private:
    std::shared_ptr<WebsocketSink> currentSink() const;

    mutable std::shared_ptr<std::mutex> sinkMutex_ = std::make_shared<std::mutex>();
    std::weak_ptr<WebsocketSink> sink_;
};

} // namespace Reqhub

/*
 * Carries outgoing WebSocket frames from a handler to its connection and counts the bytes still
 * queued on the way. A send looks the sink up through a weak pointer and hands the frame over, or
 * drops it when the sink is gone. A shared frame may travel with a ticket: SendBudget::reserve
 * adds its bytes, and the end of the last reference gives them back through release. That same
 * release resumes the waiters, so one mutex guards both the count and the waiter list.
 */
#include "Reqhub/Websocket.h"

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstring>
#include <stdexcept>

namespace Reqhub {

namespace {

void deleteArray(uint8_t* p)
{
    delete[] p;
}

} // namespace

Data::Data(uint8_t* buffer, Deleter deleter, size_t size) : buffer_(buffer), deleter_(std::move(deleter)), size_(size)
{
    // A non-null buffer of size 0 passes and is still owned. On the throwing path the buffer is
    // null, so there is nothing to free.
    if (buffer_ == nullptr && size_ != 0) {
        deleter_ = nullptr;
        size_ = 0;
        throw std::logic_error("Nullptr only allowed, if size is zero.");
    }
}

Data::Data(const std::vector<uint8_t>& bytes) : Data(bytes.data(), bytes.size()) {}

Data::Data(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr && size != 0)
        throw std::logic_error("Nullptr only allowed, if size is zero.");
    // Nothing is allocated for zero bytes, so get() returns null then, even when the source
    // pointer was not null.
    if (size == 0)
        return;
    buffer_ = new uint8_t[size];
    std::memcpy(buffer_, bytes, size);
    deleter_ = &deleteArray;
    size_ = size;
}

Data::Data(Data&& other) noexcept
    : buffer_(other.buffer_), deleter_(std::move(other.deleter_)), size_(other.size_)
{
    other.buffer_ = nullptr;
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    other.deleter_ = nullptr;
    other.size_ = 0;
}

Data& Data::operator=(Data&& other) noexcept
{
    // Without this test a self-move would free the buffer in reset() and then lose it.
    if (this != &other) {
        reset();
        buffer_ = other.buffer_;
        deleter_ = std::move(other.deleter_);
        size_ = other.size_;
        other.buffer_ = nullptr;
        other.deleter_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

Data::~Data()
{
    reset();
}

void Data::reset()
{
    // A buffer that came with an empty deleter is not freed here; its owner stays outside.
    if (buffer_ && deleter_)
        deleter_(buffer_);
    buffer_ = nullptr;
    deleter_ = nullptr;
    size_ = 0;
}

SharedFrame::SharedFrame(bool binary, std::string&& text, Data&& data)
    : binary_(binary), text_(std::move(text)), data_(std::move(data))
{
}

std::shared_ptr<const SharedFrame> SharedFrame::text(std::string&& text)
{
    return std::make_shared<const SharedFrame>(false, std::move(text), Data());
}

std::shared_ptr<const SharedFrame> SharedFrame::binary(Data&& data)
{
    return std::make_shared<const SharedFrame>(true, std::string(), std::move(data));
}

SendBudget::SendBudget(size_t limitBytes) : limit_(limitBytes) {}

size_t SendBudget::queued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
}

size_t SendBudget::peakQueued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

bool SendBudget::over() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_ > limit_;
}

SendBudget::Clock::duration SendBudget::overTime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return overBefore_ + (overSince_ ? Clock::now() - *overSince_ : Clock::duration::zero());
}

std::shared_ptr<const SendTicket> SendBudget::reserve(const std::shared_ptr<SendBudget>& budget, size_t bytes)
{
    if (!budget || bytes == 0)
        return nullptr;
    // The ticket is allocated before anything is counted, so a failed allocation leaves the count
    // as it was.
    auto ticket = std::make_shared<const SendTicket>(budget, bytes);
    std::lock_guard<std::mutex> lock(budget->mutex_);
    budget->queued_ += bytes;
    budget->peak_ = std::max(budget->peak_, budget->queued_);
    budget->highSinceDrained_ = std::max(budget->highSinceDrained_, budget->queued_);
    // A count equal to the limit is not over it. With a limit of 100 and 80 queued, reserving 50
    // makes 130 and starts the clock; a further reserve keeps the earlier start.
    if (budget->queued_ > budget->limit_ && !budget->overSince_)
        budget->overSince_ = Clock::now();
    return ticket;
}

bool SendBudget::waitBelow(std::function<void()> resume)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing and enlisting under the mutex that release takes means that no drop below the limit
    // can slip in between and leave the waiter uncalled.
    if (queued_ <= limit_)
        return false;
    waiters_.push_back(std::move(resume));
    return true;
}

void SendBudget::release(size_t bytes)
{
    std::vector<std::function<void()>> ready;
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ -= std::min(bytes, queued_);
        if (queued_ > limit_)
            return;
        // Closes the current spell and adds it to the earlier ones, so overTime never falls back.
        if (overSince_) {
            overBefore_ += Clock::now() - *overSince_;
            overSince_.reset();
        }
        ready.swap(waiters_);
        // Must be read before the high mark is cleared below. A burst of 40 MiB that drains to 0
        // sets the flag once; a following 1 KiB frame does not, as the mark started again from 0.
        if (queued_ == 0 && highSinceDrained_ >= kReturnMemoryAfterBytes)
            drained = true;
        if (queued_ == 0)
            highSinceDrained_ = 0;
    }
#ifdef __GLIBC__
    // A large backlog leaves the allocator's heaps full of free frames it
    // keeps for itself; once the backlog is gone they go back to the system.
    if (drained)
        ::malloc_trim(0);
#endif
    // The list was swapped out under the lock, so a callback may call waitBelow again without
    // deadlock and each entry runs once.
    for (auto& resume : ready) {
        try {
            resume();
        } catch (...) {
            // A waiter that fails to resume must not stop the others; a
            // ticket goes in destructors, where nothing may escape.
        }
    }
}

SendTicket::~SendTicket()
{
    // May run waiters' callbacks on whichever thread drops the last reference. The budget must not
    // be null, which reserve ensures.
    budget_->release(bytes_);
}

void WebsocketSink::sendShared(std::shared_ptr<const SharedFrame> frame, std::shared_ptr<const SendTicket>)
{
    if (!frame)
        return;
    // Other connections may hold the same frame, so its bytes are copied, not moved out.
    const auto* bytes = static_cast<const uint8_t*>(frame->data());
    if (frame->isBinary())
        sendBinary(Data(bytes, frame->size()));
    else
        sendText(std::string(reinterpret_cast<const char*>(bytes), frame->size()));
}

void WebsocketSink::limitReadingBy(std::shared_ptr<SendBudget>) {}

void WebsocketHandler::send(std::string&& text) const
{
    if (auto sink = currentSink())
        sink->sendText(std::move(text));
}

void WebsocketHandler::send(Data&& data) const
{
    if (auto sink = currentSink())
        sink->sendBinary(std::move(data));
}

void WebsocketHandler::send(std::shared_ptr<const SharedFrame> frame, std::shared_ptr<const SendTicket> ticket) const
{
    if (auto sink = currentSink())
        sink->sendShared(std::move(frame), std::move(ticket));
}

void WebsocketHandler::limitReadingBy(std::shared_ptr<SendBudget> budget) const
{
    if (auto sink = currentSink())
        sink->limitReadingBy(std::move(budget));
}

void WebsocketHandler::attachSink(std::shared_ptr<WebsocketSink> sink)
{
    std::lock_guard<std::mutex> lock(*sinkMutex_);
    sink_ = sink;
}

std::shared_ptr<WebsocketSink> WebsocketHandler::currentSink() const
{
    // The lock covers only the lookup; the returned pointer keeps the sink alive while the caller
    // sends without the mutex.
    std::lock_guard<std::mutex> lock(*sinkMutex_);
    return sink_.lock();
}

} // namespace Reqhub

#include "Reqhub/Websocket.h"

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
    other.deleter_ = nullptr;
    other.size_ = 0;
}

Data& Data::operator=(Data&& other) noexcept
{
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
    if (buffer_ && deleter_)
        deleter_(buffer_);
    buffer_ = nullptr;
    deleter_ = nullptr;
    size_ = 0;
}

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

void WebsocketHandler::attachSink(std::shared_ptr<WebsocketSink> sink)
{
    std::lock_guard<std::mutex> lock(*sinkMutex_);
    sink_ = sink;
}

std::shared_ptr<WebsocketSink> WebsocketHandler::currentSink() const
{
    std::lock_guard<std::mutex> lock(*sinkMutex_);
    return sink_.lock();
}

} // namespace Reqhub

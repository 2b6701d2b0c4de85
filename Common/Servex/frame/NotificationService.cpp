/*
 * Numbers each notification, holds the newest ones in a bounded buffer and pushes them out through
 * the HTTP server. One mutex guards the counter, the buffer and its limit. Entries come in at the
 * front and leave at the back, which is what lets the readers return the newest first without
 * sorting. writeNotificationJson stands apart from the service and touches none of its state.
 */
#include "Servex/frame/NotificationService.h"

#include <string>

#include "Reqhub/HttpServer.h"
#include "Servex/frame/HttpService.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

const unsigned int NotificationService::DEFAULT_BUFFER_SIZE = 20;

NotificationService::NotificationService() : bufferSize_(DEFAULT_BUFFER_SIZE) {}

NotificationService::~NotificationService() = default;

std::unique_ptr<IError> NotificationService::sendNotification(NotificationPtr notification)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Incremented before use: the first id is 1, and getLastId gives 0 until something was sent.
    const uint32_t id = ++lastId_;
    // Makes room before the insert: with a limit of 20 and 20 entries, one is dropped and the new
    // one brings the count back to 20.
    while (!buffer_.empty() && buffer_.size() >= bufferSize_)
        buffer_.pop_back();
    buffer_.emplace_front(id, notification);

    auto http = ServiceLocator::getService<IHttpService>();
    // The entry is already numbered and buffered here, so this error means it was not pushed, not
    // that it was lost.
    if (!http)
        return std::make_unique<UnexpectedError>("6B26CC0E-C854-4027-BEA5-23B886195348");
    // Pushed under the lock, so that pushes leave in id order.
    std::shared_ptr<Reqhub::HttpServer> server = http->getServer();
    // With no running server the call still succeeds and clients can fetch the entry later. A null
    // notification uses up an id and a buffer slot but is not pushed.
    if (server && server->isRunning() && notification)
        server->sendNotification(notification->name.stringUTF8(), notification->getData(),
                                 notification->getMimeType().stringUTF8());
    return nullptr;
}

unsigned int NotificationService::getLastId() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return lastId_;
}

INotificationService::NotificationPtr NotificationService::getNotification(unsigned int id)
{
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& entry : buffer_)
        if (entry.first == id)
            return entry.second;
    return nullptr;
}

std::vector<INotificationService::NumberedNotification> NotificationService::getNotifications(unsigned int max) const
{
    std::lock_guard<std::mutex> lock(lock_);
    // With 20 entries, a max of 5 gives the five newest, while 0 or 50 gives all 20.
    size_t count = buffer_.size();
    if (max != 0 && max < count)
        count = max;
    return std::vector<NumberedNotification>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
}

unsigned int NotificationService::getBufferSize() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return bufferSize_;
}

void NotificationService::setBufferSize(unsigned int size)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (size == 0)
        return;
    while (buffer_.size() > size)
        buffer_.pop_back();
    bufferSize_ = size;
}

bool writeNotificationJson(uint32_t id, const std::shared_ptr<const BaseNotification>& notification, bool full,
                           Json::Value& json)
{
    if (!notification)
        return false;
    Json::Value out(Json::objectValue);
    out["Id"] = Json::UInt(id);
    out["Name"] = notification->name.stringUTF8();
    if (full) {
        const RV_1_1::String mimeType = notification->getMimeType();
        const std::vector<uint8_t> data = notification->getData();
        out["MimeType"] = mimeType.stringUTF8();
        // For these two types the bytes are copied into a string unchanged. Data of another type
        // becomes an array of numbers, so the bytes 0x01 0xFF are written as [1, 255].
        if (mimeType.compare(RV_1_1::String(L"application/json")) == 0 ||
            mimeType.compare(RV_1_1::String(L"text/plain")) == 0) {
            out["Data"] = std::string(data.begin(), data.end());
        } else {
            Json::Value bytes(Json::arrayValue);
            for (uint8_t byte : data)
                bytes.append(Json::Int(byte));
            out["Data"] = bytes;
        }
    }
    // Assigned only once the object is complete, so the caller never sees a half-filled value.
    json = std::move(out);
    return true;
}

} // namespace Yx

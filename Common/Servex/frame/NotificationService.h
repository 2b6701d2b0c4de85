#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Host/app/Notification.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Numbers the notifications the host posts, keeps the latest ones and pushes
// each to the clients of the embedded HTTP server.
class INotificationService : public IStatefulService {
public:
    using NotificationPtr = std::shared_ptr<const BaseNotification>;
    using NumberedNotification = std::pair<unsigned int, NotificationPtr>;

    ~INotificationService() override = default;

    virtual std::unique_ptr<IError> sendNotification(NotificationPtr notification) = 0;
    virtual unsigned int getLastId() const = 0;
    // The buffered notification of that id, or null.
    virtual NotificationPtr getNotification(unsigned int id) = 0;
    // The buffered notifications, newest first; at most `max` (0: all).
    virtual std::vector<NumberedNotification> getNotifications(unsigned int max) const = 0;
    virtual unsigned int getBufferSize() const = 0;
    // 0 is ignored; otherwise drops the oldest entries beyond `size`.
    virtual void setBufferSize(unsigned int size) = 0;
};

class NotificationService : public INotificationService {
public:
    static const unsigned int DEFAULT_BUFFER_SIZE;

    NotificationService();
    ~NotificationService() override;
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    std::unique_ptr<IError> sendNotification(NotificationPtr notification) override;
    unsigned int getLastId() const override;
    NotificationPtr getNotification(unsigned int id) override;
    std::vector<NumberedNotification> getNotifications(unsigned int max) const override;
    unsigned int getBufferSize() const override;
    void setBufferSize(unsigned int size) override;

private:
    uint32_t bufferSize_;
    uint32_t lastId_ = 0;
    // Newest at the front.
    std::deque<NumberedNotification> buffer_;
    mutable std::mutex lock_;
};

// Writes a notification's JSON form ("Id", "Name"; with `full` also
// "MimeType" and "Data") into `json`. False, leaving `json` as it was, for a
// null notification.
bool writeNotificationJson(uint32_t id, const std::shared_ptr<const BaseNotification>& notification, bool full,
                           Json::Value& json);

} // namespace Yx

/*
 * Declares the handlers that answer notification queries, one for the list, one for a single
 * entry.
 */
#pragma once

namespace Yx {
class JsonRequestCallback;
}

// GET /kv/v1/notifications.
namespace NotificationsHandler {
void get(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/notifications/{id}.
namespace NotificationObjectHandler {
void get(Yx::JsonRequestCallback& request);
}

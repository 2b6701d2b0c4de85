#include "Servex/frame/NotificationHandlers.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/value.h>

#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/NotificationService.h"
#include "Zeduvo/ServiceLocator.h"

namespace {

// The id of a notification route: leading blanks skipped, an optional sign,
// then the leading decimal digits; no digits give 0. The number is taken
// modulo 2^32 ("-1" is 4294967295); one beyond the 64-bit range is clamped
// to it first, so no text has an undefined result.
uint32_t parseNotificationId(const std::string& text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<uint32_t>(static_cast<unsigned long long>(value));
}

} // namespace

namespace NotificationsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::INotificationService>(request, "8798614E-95C1-48B6-97EB-6D13C56148D5");
    if (!service)
        return;
    const Reqhub::ParameterMap query = request.getQueryParameters(true);
    auto fullParameter = query.find("full");
    const bool full = fullParameter != query.end() && fullParameter->second == "true";

    Json::Value notifications(Json::arrayValue);
    for (const auto& [id, notification] : service->getNotifications(0)) {
        Json::Value json;
        if (Yx::writeNotificationJson(id, notification, full, json))
            notifications.append(json);
    }
    request.sendResponse(Reqhub::StatusCode::OK, notifications);
}

} // namespace NotificationsHandler

namespace NotificationObjectHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::INotificationService>(request, "73548219-B216-40B7-AB59-B8057FFFE5E8");
    if (!service)
        return;
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto idParameter = parameters.find("id");
    if (idParameter == parameters.end()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("A369422E-B18E-4BF1-96E8-ED0C12F1BA12")));
        return;
    }
    const uint32_t id = parseNotificationId(idParameter->second);
    Json::Value json;
    if (!Yx::writeNotificationJson(id, service->getNotification(id), true, json)) {
        request.sendResponse(Reqhub::NotFoundError());
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, json);
}

} // namespace NotificationObjectHandler

/*
 * Answers the HTTP requests that read, change and reset the application settings, working through
 * ISettingsService. Each handler first gets the service, then checks the body if it takes one; a
 * step that fails sends its own reply and returns, so a request gets a single answer. PUT and
 * DELETE both end as a map from key to new value that answerChange hands to setSettings, DELETE
 * filling its map from the defaults. After an accepted change the settings are read again, so the
 * reply shows what the service now reports, not an echo of the body.
 */
#include "Servex/shell/SettingsHandler.h"

#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/shell/SettingsService.h"
#include "Zeduvo/JsonTypes.h"

namespace {

// Answers the live settings object, written as JSON text directly unless
// the request wants the styled form.
void sendSettings(Yx::JsonRequestCallback& request, const Yx::ISettingsService& service)
{
    if (request.getStyledJson()) {
        Yx::SettingsMap settings;
        if (std::unique_ptr<Yx::IError> error = service.getSettings(settings, false)) {
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
            return;
        }
        Json::Value object(Json::objectValue);
        // swap takes each value out of the local map without a deep copy; the map is left holding
        // nulls and is dropped right after.
        for (auto& [key, value] : settings)
            object[key.stringUTF8()].swap(value);
        request.sendResponse(Reqhub::StatusCode::OK, object);
        return;
    }
    std::vector<uint8_t> json;
    if (std::unique_ptr<Yx::IError> error = service.getSettingsJson(json)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, json, "application/json");
}

// The settings after a change; a refused change is the request's fault (400).
void answerChange(Yx::JsonRequestCallback& request, Yx::ISettingsService& service, const Yx::SettingsMap& change)
{
    if (std::unique_ptr<Yx::IError> error = service.setSettings(change)) {
        // The error's type is tested while this function still owns it, because both replies take
        // it over by move.
        if (dynamic_cast<const Yx::InvalidValueError*>(error.get()) ||
            dynamic_cast<const Yx::InvalidElementError*>(error.get()))
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    sendSettings(request, service);
}

} // namespace

namespace SettingsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::ISettingsService>(request, "a78d7bf7-9f65-4532-8083-7a09ff5d49da");
    // Nothing is sent here: a null service means getServiceOrAnswer has already answered the
    // request.
    if (!service)
        return;
    sendSettings(request, *service);
}

void put(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::ISettingsService>(request, "621de583-e388-4014-8b2f-3df1288903ef");
    if (!service)
        return;
    if (!Yx::JsonTypes::isObjectOrNull(body)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("")));
        return;
    }
    Yx::SettingsMap change;
    // A null body skips the loop, so setSettings gets an empty change.
    if (body.isObject())
        for (const std::string& name : body.getMemberNames())
            change[RV_1_1::String::fromUTF8(name)] = body[name];
    answerChange(request, *service, change);
}

void del(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::ISettingsService>(request, "e3af9386-6453-45f4-9e6b-ff4cfe2c958c");
    if (!service)
        return;
    if (!Yx::JsonTypes::isArrayOrNull(body)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("")));
        return;
    }
    Yx::SettingsMap defaults;
    if (std::unique_ptr<Yx::IError> error = service->getSettings(defaults, true)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    Yx::SettingsMap reset;
    // Nothing is changed until the whole array has passed: with one known and one unknown key, the
    // unknown one answers 400 and the known one keeps its value. A null body has no elements and
    // gives an empty reset.
    for (const Json::Value& element : body) {
        if (!element.isString()) {
            request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("")));
            return;
        }
        const RV_1_1::String key = RV_1_1::String::fromUTF8(element.asString());
        auto found = defaults.find(key);
        if (found == defaults.end()) {
            request.sendResponse(Reqhub::BadRequestError(std::make_unique<Yx::InvalidElementError>(element.asString())));
            return;
        }
        // A reset is an ordinary change whose new value is the default. A key named twice just
        // gets the same default again.
        reset[key] = found->second;
    }
    answerChange(request, *service, reset);
}

} // namespace SettingsHandler

namespace GlobalResetHandler {

void post(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::ISettingsService>(request, "e1036ab6-2fbc-49a3-baf1-2ca5e9c50de7");
    if (!service)
        return;
    // Every failure here is answered as 500, since the request carries no values that could be
    // refused.
    if (std::unique_ptr<Yx::IError> error = service->globalReset()) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace GlobalResetHandler

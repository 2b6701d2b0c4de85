/*
 * Turns the JSON body of a request into one structured log entry. post checks the message first
 * and the level second and answers the first problem with a bad request, so a refused body logs
 * nothing. The other members are converted by jsonToLogMessage and travel with the level in one
 * map, while the message goes along as plain text. The OK reply with an empty object is sent only
 * after the entry was handed to the log.
 */
#include "Servex/frame/LogHandler.h"

#include <array>
#include <string>

#include "Host/app/AppInterface.h"
#include "Host/log/Log.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Zeduvo/JsonTypes.h"

namespace {

const char* const KEY_MESSAGE = "message";
const char* const KEY_LEVEL = "level";

// The level names a page may use, compared byte for byte.
const std::array<std::string, 6> LEVEL_NAMES = {"Fatal", "Error", "Warning", "Info", "Debug", "Trace"};

// Case matters: "Error" is accepted, "error" is not.
bool isLevelName(const std::string& text)
{
    for (const std::string& name : LEVEL_NAMES) {
        if (name == text)
            return true;
    }
    return false;
}

void sendBadRequest(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> error)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(error)));
}

} // namespace

// Calls itself for list elements and map values, so the recursion goes as deep as the JSON value
// is nested.
Jotlog::Message jsonToLogMessage(const Json::Value& value)
{
    switch (value.type()) {
    case Json::intValue:
        return Jotlog::Message(static_cast<int64_t>(value.asInt64()));
    case Json::uintValue:
        // Values above 9223372036854775807 come out negative: 18446744073709551615 is logged as
        // -1.
        return Jotlog::Message(static_cast<int64_t>(value.asUInt64()));
    case Json::realValue:
        return Jotlog::Message(value.asDouble());
    case Json::stringValue:
        return Jotlog::Message(value.asString());
    case Json::booleanValue:
        return Jotlog::Message(value.asBool());
    case Json::arrayValue: {
        Jotlog::Message list = Jotlog::Message::list();
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            list.append(jsonToLogMessage(value[i]));
        return list;
    }
    case Json::objectValue: {
        // Member names of a parsed object differ, so the fields are appended
        // without a look-up each (which made large objects take quadratic time).
        Jotlog::Message::Fields fields;
        fields.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            fields.emplace_back(it.name(), jsonToLogMessage(*it));
        return Jotlog::Message::map(std::move(fields));
    }
    case Json::nullValue:
    default:
        return Jotlog::Message();
    }
}

namespace LogHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    using Yx::JsonTypes::hasMember;
    using Yx::JsonTypes::member;

    if (!hasMember(body, KEY_MESSAGE))
        return sendBadRequest(request, makeMissingElementError(KEY_MESSAGE));
    const Json::Value& message = member(body, KEY_MESSAGE);
    if (!message.isString())
        return sendBadRequest(request, makeInvalidValueError(KEY_MESSAGE));
    const std::string text = message.asString();

    if (!hasMember(body, KEY_LEVEL))
        return sendBadRequest(request, makeMissingElementError(KEY_LEVEL));
    const Json::Value& level = member(body, KEY_LEVEL);
    if (!level.isString() || !isLevelName(level.asString()))
        return sendBadRequest(request, makeInvalidValueError(KEY_LEVEL));
    const std::string levelText = level.asString();

    // The record: the level first, then every other top-level member under
    // its own name. Members named like these two inside nested objects are
    // ordinary values.
    Jotlog::Message::Fields fields;
    // Enough for all fields without a reallocation: a body with message, level and two more
    // members has size 4 and yields 3 fields.
    fields.reserve(body.size());
    fields.emplace_back(KEY_LEVEL, Jotlog::Message(levelText));
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string name = it.name();
        // The level is already in the record and the message is passed separately, so copying them
        // here would log them twice. With level "Info", message "x" and user "a", the record holds
        // level and user.
        if (name == KEY_LEVEL || name == KEY_MESSAGE)
            continue;
        fields.emplace_back(name, jsonToLogMessage(*it));
    }
    const Jotlog::Message record = Jotlog::Message::map(std::move(fields));

    // Checked before the log call, so without an app interface the client gets an internal server
    // error and nothing is written.
    if (!getModels()->appInterface()) {
        request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("ed5fc44a-4357-43f6-90c7-7a3fefe12c21")));
        return;
    }

    // The level text has passed isLevelName, so only one of the six known names reaches
    // stringToLevel.
    Yx::Models::logCustomizedMsgOnline(static_cast<int>(Yx::YxLogger::stringToLevel(levelText)), text, record,
                                       __FILE__, "LogHandler::post", 76);
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace LogHandler

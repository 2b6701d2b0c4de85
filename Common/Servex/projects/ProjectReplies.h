#pragma once

#include <string>

#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/JsonTypes.h"

// Replies and helpers shared by the project route families.
namespace ProjectReplies {

inline void badRequest(Yx::JsonRequestCallback& request, Yx::ErrorPtr cause)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(cause)));
}

inline void internalError(Yx::JsonRequestCallback& request, Yx::ErrorPtr cause)
{
    request.sendResponse(Reqhub::InternalServerError(std::move(cause)));
}

inline void ok(Yx::JsonRequestCallback& request, const Json::Value& value = Json::Value(Json::objectValue))
{
    request.sendResponse(Reqhub::StatusCode::OK, value);
}

// Reads an optional member of one JSON type into `value` (unchanged when
// absent); answers 400 and returns false when it has another type.
template <class T>
bool readOptional(Yx::JsonRequestCallback& request, const Json::Value& body, const std::string& key, T& value)
{
    if (!Yx::JsonTypes::hasMember(body, key))
        return true;
    const Json::Value& found = Yx::JsonTypes::member(body, key);
    if (!found.is<T>()) {
        badRequest(request, makeInvalidValueError(key));
        return false;
    }
    value = found.as<T>();
    return true;
}

} // namespace ProjectReplies

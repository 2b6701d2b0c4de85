#pragma once


#include "Reqhub/HttpError.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"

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

} // namespace ProjectReplies

#pragma once

#include <memory>

#include "Reqhub/HttpError.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/CancelInfo.h"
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

// A cancel object that answers whether the request's client has gone away.
// It refers to the request, so it must not outlive the handler's call.
inline std::shared_ptr<Yx::ICancelInfo> cancelOf(Yx::JsonRequestCallback& request)
{
    return std::make_shared<Yx::CancelInfo>([copy = Yx::JsonRequestCallback(request)] { return copy.isCanceled(); });
}

} // namespace ProjectReplies

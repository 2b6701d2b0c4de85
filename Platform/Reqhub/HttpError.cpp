/*
 * Builds the error replies as a chain of constructors: each concrete error fixes its status and
 * type name, HttpError keeps the status and passes the type and cause to the base. The JSON
 * details grow the same way, with each addDetails level adding its own keys to the object it is
 * given.
 */
#include "Reqhub/HttpError.h"

namespace Reqhub {

const std::string HttpError::ATTR_STATUS = "Status";
const std::string UnsupportedMediaTypeError::ATTR_ACCEPTED = "Accepted";

HttpError::HttpError(StatusCode status, std::string type, Yx::CausePtr cause)
    : Yx::BaseError(std::move(type), std::string(), std::move(cause)), status_(status)
{
}

void HttpError::addDetails(Json::Value& json) const
{
    json[ATTR_STATUS] = static_cast<Json::Int>(status_);
}

BadRequestError::BadRequestError(Yx::CausePtr cause)
    : HttpError(StatusCode::BadRequest, "BadRequestError", std::move(cause))
{
}

NotFoundError::NotFoundError(Yx::CausePtr cause)
    : HttpError(StatusCode::NotFound, "NotFoundError", std::move(cause))
{
}

InternalServerError::InternalServerError(Yx::CausePtr cause)
    : HttpError(StatusCode::InternalServerError, "InternalServerError", std::move(cause))
{
}

UnauthorizedError::UnauthorizedError() : HttpError(StatusCode::Unauthorized, "UnauthorizedError") {}

ForbiddenError::ForbiddenError() : HttpError(StatusCode::Forbidden, "ForbiddenError") {}

UnsupportedMediaTypeError::UnsupportedMediaTypeError(std::vector<std::string> accepted)
    : HttpError(StatusCode::UnsupportedMediaType, "UnsupportedMediaTypeError"), accepted_(std::move(accepted))
{
}

void UnsupportedMediaTypeError::addDetails(Json::Value& json) const
{
    // The base call keeps "Status" in the JSON, since this override replaces the inherited one.
    HttpError::addDetails(json);
    // Created as an array so that an empty accepted_ gives [] and not null.
    Json::Value list(Json::arrayValue);
    for (const auto& type : accepted_)
        list.append(type);
    json[ATTR_ACCEPTED] = list;
}

} // namespace Reqhub

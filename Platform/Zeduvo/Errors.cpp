/*
 * Renders error objects as JSON. The base's toJson writes the type, message and cause, and calls
 * the virtual addDetails along the way, so that a subclass adds just its own members. An error
 * owns its cause, which renders itself through its own toJson, so a chain of causes becomes nested
 * objects.
 */
#include "Zeduvo/Errors.h"

namespace Yx {

const std::string BaseError::ATTR_TYPE = "Type";
const std::string BaseError::ATTR_MESSAGE = "Message";
const std::string BaseError::ATTR_CAUSE = "Cause";
const std::string NamedError::ATTR_NAME = "Name";
const std::string UnexpectedError::ATTR_ID = "Id";
const std::string ValidationError::ATTR_MESSAGES = "Messages";
const std::string Warning::ATTR_WARNING_TYPE = "WarningType";

BaseError::BaseError(std::string type, std::string message, CausePtr cause)
    : type_(std::move(type)), message_(std::move(message)), cause_(std::move(cause))
{
}

Json::Value BaseError::toJson() const
{
    Json::Value json(Json::objectValue);
    json[ATTR_TYPE] = type_;
    if (!message_.empty())
        json[ATTR_MESSAGE] = message_;
    addDetails(json);
    if (cause_)
        json[ATTR_CAUSE] = cause_->toJson();
    return json;
}

// Empty by default, so classes without details need no override.
void BaseError::addDetails(Json::Value&) const {}

// Counts as named even when the name is empty: ReadError("") still renders "Name": "", unlike the
// constructor that takes a message.
NamedError::NamedError(std::string type, std::string name, CausePtr cause)
    : BaseError(std::move(type), std::string(), std::move(cause)), name_(std::move(name))
{
}

NamedError::NamedError(std::string type, CausePtr cause)
    : BaseError(std::move(type), std::string(), std::move(cause)), named_(false)
{
}

// The emptiness test reads the member, since the parameter is already moved from; this relies on
// name_ being declared before named_.
NamedError::NamedError(std::string type, std::string name, std::string message, CausePtr cause)
    : BaseError(std::move(type), std::move(message), std::move(cause)), name_(std::move(name)), named_(!name_.empty())
{
}

void NamedError::addDetails(Json::Value& json) const
{
    if (named_)
        json[ATTR_NAME] = name_;
}

UnexpectedError::UnexpectedError(std::string siteId, CausePtr cause)
    : BaseError("UnexpectedError", std::string(), std::move(cause)), id_(std::move(siteId))
{
}

UnexpectedError::UnexpectedError(std::string siteId, std::string message, CausePtr cause)
    : BaseError("UnexpectedError", std::move(message), std::move(cause)), id_(std::move(siteId))
{
}

void UnexpectedError::addDetails(Json::Value& json) const
{
    json[ATTR_ID] = id_;
}

ValidationError::ValidationError(std::vector<std::string> messages, CausePtr cause)
    : BaseError("ValidationError", std::string(), std::move(cause)), messages_(std::move(messages))
{
}

void ValidationError::addDetails(Json::Value& json) const
{
    // Starts as an array, so that an empty list renders as [] rather than null.
    Json::Value list(Json::arrayValue);
    for (const auto& m : messages_)
        list.append(m);
    json[ATTR_MESSAGES] = list;
}

Warning::Warning(std::string warningType, std::string message, CausePtr cause)
    : BaseError("Warning", std::move(message), std::move(cause)), warningType_(std::move(warningType))
{
}

void Warning::addDetails(Json::Value& json) const
{
    json[ATTR_WARNING_TYPE] = warningType_;
}

} // namespace Yx

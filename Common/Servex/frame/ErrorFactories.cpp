/*
 * Creates the common errors for callers that need only the IError interface.
 */
#include "Servex/frame/ErrorFactories.h"

std::unique_ptr<Yx::IError> makeUnexpectedError(const char* siteId)
{
    // Building a std::string from a null pointer is undefined, so null becomes the empty text.
    return std::make_unique<Yx::UnexpectedError>(siteId ? siteId : "");
}

std::unique_ptr<Yx::IError> makeInvalidValueError(const char* name)
{
    return std::make_unique<Yx::InvalidValueError>(name ? name : "");
}

// A string literal picks the const char* overload above; this one spares callers a c_str().
std::unique_ptr<Yx::IError> makeInvalidValueError(const std::string& name)
{
    return std::make_unique<Yx::InvalidValueError>(name);
}

std::unique_ptr<Yx::IError> makeMissingElementError(const char* name)
{
    return std::make_unique<Yx::MissingElementError>(name ? name : "");
}

std::unique_ptr<Yx::IError> makeNotAllowedError()
{
    return std::make_unique<Yx::NotAllowedError>();
}

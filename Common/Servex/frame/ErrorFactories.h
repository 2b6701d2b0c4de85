#pragma once

#include <memory>
#include <string>

#include "Zeduvo/Errors.h"

// Factories of the common errors; each error is created without a cause.
std::unique_ptr<Yx::IError> makeUnexpectedError(const char* siteId);
std::unique_ptr<Yx::IError> makeInvalidValueError(const char* name);
std::unique_ptr<Yx::IError> makeInvalidValueError(const std::string& name);
std::unique_ptr<Yx::IError> makeMissingElementError(const char* name);
std::unique_ptr<Yx::IError> makeNotAllowedError();

#pragma once

#include <string>

#include "Host/base/Exceptions.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// Error made from a host I/O result code:
// {"Type": "LegacyError", "Code": n, "Info": ..., "Info2": ..., "Cause": ...}.
class LegacyError : public BaseError {
public:
    LegacyError(IOMessages::IOResult code, std::string info, std::string info2, CausePtr cause = nullptr);
    IOMessages::IOResult getCode() const { return code_; }
    const std::string& getInfo() const { return info_; }
    const std::string& getInfo2() const { return info2_; }

protected:
    void addDetails(Json::Value& json) const override;

private:
    IOMessages::IOResult code_;
    std::string info_;
    std::string info2_;
};

// An error that renders a host exception: {"Type": <error type>,
// "Exception": <the exception's own JSON object>, "Cause": ...}.
class ExceptionError : public BaseError {
public:
    ExceptionError(std::string type, const RV_1_1::SmartPtr<JSONException>& exception, CausePtr cause);

protected:
    void addDetails(Json::Value& json) const override;

private:
    Json::Value exception_;
};

#define YX_EXCEPTION_ERROR(Name, Exc)                                                   \
    class Name : public ExceptionError {                                                \
    public:                                                                             \
        Name(const RV_1_1::SmartPtr<Exc>& exception, CausePtr cause = nullptr)          \
            : ExceptionError(#Name, RV_1_1::SmartPtr<JSONException>(exception.get()),   \
                             std::move(cause)) {}                                       \
    };

YX_EXCEPTION_ERROR(UnknownObjectError, UnknownObjectException)
YX_EXCEPTION_ERROR(FindParentError, FindParentException)
YX_EXCEPTION_ERROR(AddChildError, AddChildException)
YX_EXCEPTION_ERROR(InvalidMethodError, MethodNotAllowedException)
YX_EXCEPTION_ERROR(StateChangeError, StateChangeException)
YX_EXCEPTION_ERROR(WebConnectionError, ConnectionException)
YX_EXCEPTION_ERROR(WebAuthenticationError, AuthenticationException)
YX_EXCEPTION_ERROR(WebAuthorizationError, AuthorizationException)
YX_EXCEPTION_ERROR(WebResponseError, ServerResponseException)
YX_EXCEPTION_ERROR(BadWebRequestError, BadRequestException)
YX_EXCEPTION_ERROR(ReadAttributeError, ReadAttributeException)
YX_EXCEPTION_ERROR(WriteObjectError, WriteObjectException)
YX_EXCEPTION_ERROR(RenameObjectError, RenameException)

#undef YX_EXCEPTION_ERROR

namespace IOMessages {
// Turns a host result code into an error (null for 0). Each code the host
// uses has its own error class and message; `path` is the file or project
// the operation was about, named where the error has a place for it (empty
// when there is none). A code the host does not use gives a LegacyError
// with the code.
ErrorPtr convertToIError(IOResult code);
ErrorPtr convertToIError(IOResult code, const std::string& path);
}

} // namespace Yx

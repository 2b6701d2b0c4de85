#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/YxClass.h"

namespace Yx {

namespace IOMessages {
// Result codes of host I/O operations; 0 is success.
using IOResult = int32_t;
}

// Root of the host's exception objects: two info texts.
class ExceptionBase : public RV_1_1::RefCounted {
    RV_DECLARE_ROOT_CLASS(ExceptionBase)
public:
    ExceptionBase(RV_1_1::String info = {}, RV_1_1::String info2 = {});
    const RV_1_1::String& getInfo() const { return info_; }
    const RV_1_1::String& getInfo2() const { return info2_; }

private:
    RV_1_1::String info_;
    RV_1_1::String info2_;
};

// An exception that may carry the exception that caused it.
class Exception : public ExceptionBase {
    RV_DECLARE_CLASS(Exception)
public:
    Exception(RV_1_1::String info = {}, RV_1_1::String info2 = {}, RV_1_1::SmartPtr<Exception> cause = {});
    const RV_1_1::SmartPtr<Exception>& getCause() const { return cause_; }

    // While one lives (on any thread), the exceptions the host raises are
    // only collected in the root object's exception list, not also reported
    // to the user (the log). Blocks nest.
    class Block {
    public:
        Block();
        ~Block();
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        static bool isActive();
    };

private:
    RV_1_1::SmartPtr<Exception> cause_;
};

// An exception that renders itself as JSON.
class JSONException : public Exception {
    RV_DECLARE_CLASS(JSONException)
public:
    using Exception::Exception;
    // This exception's own JSON object: {"Type": class name, "Info": ..., "Info2": ...}.
    virtual Json::Value toJsonObject() const;
    // With `withCauses`, an array of one object per exception of the chain
    // that renders as JSON, this one first; otherwise an array of this one only.
    Json::Value toJson(bool withCauses) const;
    // Marks an exception that ended the workflow it came from; its JSON
    // object then carries "Aborted": true.
    void setAbort(bool abort) { abort_ = abort; }
    bool isAbort() const { return abort_; }

private:
    bool abort_ = false;
};

// Wraps a host I/O result code.
class LegacyException : public JSONException {
    RV_DECLARE_CLASS(LegacyException)
public:
    LegacyException(IOMessages::IOResult code, RV_1_1::String info = {}, RV_1_1::String info2 = {},
                    RV_1_1::SmartPtr<Exception> cause = {});
    IOMessages::IOResult getResultCode() const { return code_; }
    Json::Value toJsonObject() const override;

private:
    IOMessages::IOResult code_;
};

#define YX_HOST_EXCEPTION(Name)                 \
    class Name : public JSONException {         \
        RV_DECLARE_CLASS(Name)                  \
    public:                                     \
        using JSONException::JSONException;     \
    };

YX_HOST_EXCEPTION(UnknownObjectException)
YX_HOST_EXCEPTION(FindParentException)
YX_HOST_EXCEPTION(AddChildException)
YX_HOST_EXCEPTION(MethodNotAllowedException)
YX_HOST_EXCEPTION(StateChangeException)
YX_HOST_EXCEPTION(ConnectionException)
YX_HOST_EXCEPTION(AuthenticationException)
YX_HOST_EXCEPTION(AuthorizationException)
YX_HOST_EXCEPTION(ServerResponseException)
YX_HOST_EXCEPTION(ReadAttributeException)
YX_HOST_EXCEPTION(WriteObjectException)
YX_HOST_EXCEPTION(RenameException)

#undef YX_HOST_EXCEPTION

// A request the cloud service refused; the text names the refused element.
class BadRequestException : public JSONException {
    RV_DECLARE_CLASS(BadRequestException)
public:
    using JSONException::JSONException;
    // The element of a refusal because the terms of service are not accepted.
    static const RV_1_1::String ELEMENT_TOS;
};

} // namespace Yx

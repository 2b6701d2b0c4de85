#include "Host/base/ExceptionErrors.h"

namespace Yx {

LegacyError::LegacyError(IOMessages::IOResult code, std::string info, std::string info2, CausePtr cause)
    : BaseError("LegacyError", std::string(), std::move(cause)),
      code_(code),
      info_(std::move(info)),
      info2_(std::move(info2))
{
}

void LegacyError::addDetails(Json::Value& json) const
{
    json["Code"] = code_;
    json["Info"] = info_;
    json["Info2"] = info2_;
}

ExceptionError::ExceptionError(std::string type, const RV_1_1::SmartPtr<JSONException>& exception, CausePtr cause)
    : BaseError(std::move(type), std::string(), std::move(cause)),
      exception_(exception ? exception->toJsonObject() : Json::Value(Json::objectValue))
{
}

void ExceptionError::addDetails(Json::Value& json) const
{
    json["Exception"] = exception_;
}

namespace IOMessages {

ErrorPtr convertToIError(IOResult code)
{
    if (code == 0)
        return nullptr;
    return std::make_unique<LegacyError>(code, std::string(), std::string());
}

} // namespace IOMessages

} // namespace Yx

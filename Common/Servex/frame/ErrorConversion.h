#pragma once

#include <memory>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// Error for a host exception of a kind the conversion does not know. It keeps
// the JSON of the whole exception chain, each element nested as the cause of
// the one before, and renders exactly that.
class FallbackError : public BaseError {
public:
    FallbackError(const RV_1_1::SmartPtr<JSONException>& exception, std::unique_ptr<IError> cause);
    ~FallbackError() override;

    Json::Value toJson() const override;

private:
    Json::Value json_;
};

// Turns a host exception chain into an error: each exception of a known kind
// becomes its error class, any other a FallbackError; causes that are JSON
// exceptions are converted too, others dropped. Null gives no error.
std::unique_ptr<IError> convertToError(const RV_1_1::SmartPtr<JSONException>& exception);

} // namespace Yx

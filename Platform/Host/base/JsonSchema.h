#pragma once

#include <json/value.h>

#include "Host/base/Module.h"
#include "Host/base/String.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// Checks a JSON value against a JSON Schema document held as a "METADATA"
// resource of `module`. A value that breaks the schema gives a
// ValidationError listing what is wrong; a schema that cannot be found or
// read gives an UnexpectedError. Parsed schemas are kept per module and name.
ErrorPtr validateJson(const Json::Value& value, const RV_1_1::String& resourceName, RV_1_1::Module& module);
// The same against a schema document given as a value (parsed for this call).
ErrorPtr validateJson(const Json::Value& value, const Json::Value& schema);

} // namespace Yx

#pragma once

// The host's JSON form of vectors: an array of three numbers [x, y, z].

#include <string>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"

namespace Yx {

class Object;

namespace JSONReader {
// Reads member `key` of `json` as [x, y, z] of finite numbers. Returns null
// on success; a ReadAttributeException (info = the key) when `json` is not
// an object, the member is missing, or it is not three finite numbers;
// `out` is then unchanged. `context` is reserved (may be null).
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const std::string& key,
                                              RV_1_1::Vec3d<float>& out, const Object* context);
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const std::string& key,
                                              RV_1_1::Vec3d<double>& out, const Object* context);
} // namespace JSONReader

namespace JSONWriter {
// Writes [x, y, z] into member `key` of `json` (made an object when null).
void write(Json::Value& json, const std::string& key, const RV_1_1::Vec3d<double>& value);
void write(Json::Value& json, const std::string& key, const RV_1_1::Vec3d<float>& value);
Json::Value toJson(const RV_1_1::Vec3d<double>& value);
} // namespace JSONWriter

} // namespace Yx

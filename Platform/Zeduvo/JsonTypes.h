#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

// Type tests with the meaning the request handlers rely on. jsoncpp 1.9
// narrowed several of its own predicates (isObject/isArray no longer hold for
// null, isNumeric no longer for booleans, member lookup on an array throws);
// every handler tests JSON types through these instead.
namespace Yx::JsonTypes {

// An object, or null (which counts as an empty object).
inline bool isObjectOrNull(const Json::Value& v) { return v.isNull() || v.isObject(); }

// An array, or null (which counts as an empty array).
inline bool isArrayOrNull(const Json::Value& v) { return v.isNull() || v.isArray(); }

// A number, or a boolean (which counts as the number 0 or 1).
inline bool isNumericOrBool(const Json::Value& v) { return v.isNumeric() || v.isBool(); }

// A number stored as an integer: 2 is, 2.0 is not.
inline bool isIntegerTyped(const Json::Value& v)
{
    return v.type() == Json::intValue || v.type() == Json::uintValue;
}

// The value as a 32-bit signed integer with the fraction dropped (booleans
// count as 0 and 1); false, leaving `out` alone, when it is not numeric or
// lies outside the 32-bit range (where jsoncpp's asInt would throw).
inline bool toInt32(const Json::Value& v, int& out)
{
    switch (v.type()) {
    case Json::booleanValue:
        out = v.asBool() ? 1 : 0;
        return true;
    case Json::intValue: {
        const Json::LargestInt i = v.asLargestInt();
        if (i < INT32_MIN || i > INT32_MAX)
            return false;
        out = static_cast<int>(i);
        return true;
    }
    case Json::uintValue:
        if (v.asLargestUInt() > static_cast<Json::LargestUInt>(INT32_MAX))
            return false;
        out = static_cast<int>(v.asLargestUInt());
        return true;
    case Json::realValue: {
        const double d = v.asDouble();
        if (!(d > -2147483649.0 && d < 2147483648.0))
            return false;
        out = static_cast<int>(d);
        return true;
    }
    default:
        return false;
    }
}

// True when `v` is an object holding `key`; never throws.
inline bool hasMember(const Json::Value& v, const std::string& key)
{
    return v.isObject() && v.isMember(key);
}

// The member `key` of `v`, or a null value when `v` is not an object or has
// no such member; never throws.
inline const Json::Value& member(const Json::Value& v, const std::string& key)
{
    static const Json::Value none;
    if (!v.isObject())
        return none;
    const Json::Value* found = v.find(key.data(), key.data() + key.size());
    return found ? *found : none;
}

} // namespace Yx::JsonTypes

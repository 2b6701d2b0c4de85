#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace Yx {

// Serialises a JSON value to UTF-8 bytes: compact text, or with `styled`
// the styled form (three-space indent, final line feed).
std::vector<uint8_t> JsonToVector(const Json::Value& value, bool styled);

// Styled text of a value (Json::StyledWriter).
std::string JsonToStyledString(const Json::Value& value);

// Parses a text into a value; false on a parse failure.
bool StringToJson(const std::string& text, Json::Value& value);

} // namespace Yx

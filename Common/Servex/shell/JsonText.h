#pragma once

#include <string>
#include <string_view>

// Writing JSON text directly, without building a Json::Value first, in the
// form the replies' JSON writer gives (compact, UTF-8 as it is), except that
// a double is printed in the shortest form that reads back as the same value.

namespace Yx::JsonText {

// A double; a whole number keeps a ".0" so that it reads back as a double.
// Not finite: "null" for NaN, "1e+9999" and "-1e+9999" for the infinities.
void appendNumber(std::string& out, double value);
void appendInteger(std::string& out, long long value);
inline void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }
// String literals are written by the host's JSON text form
// (`JsonTextForm::appendQuoted`): quotes, backslashes and control characters
// escaped, everything else as UTF-8.

} // namespace Yx::JsonText

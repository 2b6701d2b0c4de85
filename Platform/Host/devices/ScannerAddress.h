#pragma once

#include <string>

namespace Yx {

// Whether the whole text is a dotted IPv4 address: four decimal numbers 0 to
// 255 of one to three digits each (leading zeros allowed), nothing else.
bool isIPv4Address(const std::string& text);

// The address rebuilt from the decimal value of each part ("010.001.0.255"
// gives "10.1.0.255"), so that no later reader takes a part with a leading
// zero for an octal number. Empty when the text is no IPv4 address.
std::string canonicalIPv4Address(const std::string& text);

} // namespace Yx

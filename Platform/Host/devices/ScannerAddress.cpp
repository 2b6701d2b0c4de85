/*
 * Checks that a text is a dotted IPv4 address and rewrites it without leading zeros, the rewrite
 * going ahead only once the check has passed.
 */
#include "Host/devices/ScannerAddress.h"

#include <regex>

namespace Yx {

bool isIPv4Address(const std::string& text)
{
    static const std::regex pattern(
        "^(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$",
        std::regex::ECMAScript | std::regex::optimize);
    return std::regex_match(text, pattern);
}

std::string canonicalIPv4Address(const std::string& text)
{
    if (!isIPv4Address(text))
        return {};
    std::string out;
    int value = 0;
    for (char c : text) {
        if (c == '.') {
            out += std::to_string(value) + '.';
            value = 0;
        } else {
            // The pattern admits three digits at most, so value stays within 255: "010" gives 0,
            // 1, 10.
            value = value * 10 + (c - '0');
        }
    }
    return out + std::to_string(value);
}

} // namespace Yx

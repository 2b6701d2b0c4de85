#include "Servex/shell/JsonText.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "Host/base/String.h"

namespace Yx::JsonText {

void appendNumber(std::string& out, double value)
{
    if (std::isnan(value)) {
        out += "null";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-1e+9999" : "1e+9999";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

void appendInteger(std::string& out, long long value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

namespace {

// Escapes one character below 0x80; false when it needs none.
bool appendEscaped(std::string& out, unsigned c)
{
    switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default:
        if (c >= 0x20)
            return false;
        static const char digits[] = "0123456789abcdef";
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 15];
        return true;
    }
}

} // namespace

void appendString(std::string& out, std::string_view utf8)
{
    out += '"';
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (!appendEscaped(out, c))
            out += ch;
    }
    out += '"';
}

void appendString(std::string& out, const std::wstring& text)
{
    for (wchar_t c : text) {
        if (static_cast<unsigned long>(c) >= 0x80) {
            // Text beyond ASCII goes through the host's conversion.
            appendString(out, RV_1_1::wideToUtf8(text));
            return;
        }
    }
    out += '"';
    for (wchar_t c : text)
        if (!appendEscaped(out, static_cast<unsigned>(c)))
            out += static_cast<char>(c);
    out += '"';
}

} // namespace Yx::JsonText

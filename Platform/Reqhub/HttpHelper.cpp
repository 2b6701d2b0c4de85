/*
 * Converts text to and from percent-coding and turns method codes into their names. Coding works
 * byte by byte, so multi-byte characters become several %XX groups and are rebuilt when decoded.
 * Nothing here throws on malformed input or keeps state between calls.
 */
#include "Reqhub/HttpHelper.h"

namespace Reqhub {

namespace {

// Accepts both letter cases; -1 marks a non-hex character, which urlDecode tests before combining
// digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

std::string HttpHelper::urlEncode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: every byte becomes three characters.
    out.reserve(text.size() * 3);
    // Unsigned, because a negative char would make c >> 4 a negative index into digits. Byte 0xC3
    // gives 12 and 3, hence "%C3".
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string HttpHelper::urlDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the '%', so a trailing "%4" is copied literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives hi 2 and lo 15, so 2 * 16 + 15 = 47, a '/'.
                out.push_back(static_cast<char>((hi << 4) | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string HttpHelper::requestMethodToString(RequestMethod method)
{
    switch (method) {
    case RequestMethod::GET:
        return "GET";
    case RequestMethod::HEAD:
        return "HEAD";
    case RequestMethod::POST:
        return "POST";
    case RequestMethod::PUT:
        return "PUT";
    case RequestMethod::PATCH:
        return "PATCH";
    case RequestMethod::DELETE:
        return "DELETE";
    case RequestMethod::OPTIONS:
        return "OPTIONS";
    }
    return std::string();
}

} // namespace Reqhub

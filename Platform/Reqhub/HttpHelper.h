#pragma once

#include <string>

#include "Reqhub/Types.h"

namespace Reqhub {

class HttpHelper {
public:
    // Percent-codes every byte outside A-Z a-z 0-9 - . _ ~ (UTF-8 bytes in, ASCII out).
    static std::string urlEncode(const std::string& text);
    // Decodes %XX sequences; a malformed sequence is kept as it is. '+' stays '+'.
    static std::string urlDecode(const std::string& text);
    // "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"; "" for other codes.
    static std::string requestMethodToString(RequestMethod method);
};

} // namespace Reqhub

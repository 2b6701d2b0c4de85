#pragma once

// Text formats of the server: the progress stream's lines, the notification
// events, and the small codecs they need. Private to reqhub.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

namespace Reqhub::detail {

std::string base64Encode(const uint8_t* data, size_t size);
bool isValidUtf8(const uint8_t* data, size_t size);
// A JSON string literal (with quotes) of UTF-8 text.
std::string jsonString(std::string_view text);
// Compact one-line JSON text of a value.
std::string compactJson(const Json::Value& value);

// The media type of a Content-Type value, lower-case, without parameters.
std::string mediaType(std::string_view contentType);

// One line of the progress stream (without the line feed):
// {"Type":"Progress","ContentType":ct,"Body":b}
std::string progressLine(const std::vector<uint8_t>& body, const std::string& contentType);
// {"Type":"Response","Status":n,"ContentType":ct,"Headers":{...},"Body":b}
std::string responseLine(unsigned status, const std::vector<uint8_t>& body, const std::string& contentType,
                         const std::vector<std::pair<std::string, std::string>>& headers);

// One server-sent event: "event: <name>\ndata: <json>\n\n" with
// {"Name":name,"MimeType":mime,"Data":d,"Encoding":"utf-8"|"base64"}.
std::string notificationEvent(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType);

// Content type served for a file name, by its extension.
std::string contentTypeForPath(std::string_view path);

// Host header names a loopback host: localhost, 127.0.0.0/8 or [::1], with an optional port.
bool isLoopbackHost(std::string_view host);
// The Origin is one of the server's own loopback origins on `port`.
bool isOwnLoopbackOrigin(std::string_view origin, uint16_t port);

std::string wideToUtf8(const std::wstring& text);

// True when JSON text holds more than `limit` values (each scalar, array and
// object counts one), judged without parsing: separators and openings outside
// strings are counted, which never undercounts a valid text.
bool jsonValuesOver(const uint8_t* data, size_t size, size_t limit);

// Replaces CR and LF so that a value cannot break a header or an event line.
std::string singleLine(std::string_view text);

} // namespace Reqhub::detail

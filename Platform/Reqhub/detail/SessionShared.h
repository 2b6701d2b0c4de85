#pragma once

// What the parts of an HTTP connection share: its limits, the site ids of
// its own failures and the small translations between the wire and the
// server's interface. Private to the session's sources.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "Reqhub/RequestCallback.h"

namespace Reqhub::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

} // namespace Reqhub::detail

namespace Reqhub::detail::session {

// Site ids of the server's own unexpected failures.
inline const char* const kSiteHandlerThrew = "5B0C2D1E-8F7A-4E36-9B41-7D2A6C3E9F10";
inline const char* const kSiteNoReply = "A1E4C7B2-3D5F-4A6B-8E9C-0F2D3C4B5A61";
inline const char* const kSiteDispatch = "C3B2A190-7E6D-4C5B-9A8F-1E0D2C3B4A57";

inline constexpr auto kHeartbeatInterval = std::chrono::seconds(15);
// Bytes of a following (pipelined) request kept while a handler runs.
inline constexpr size_t kWatchBufferLimit = 64 * 1024;
// A notification client that falls this far behind is dropped.
inline constexpr size_t kEventQueueLimit = 16 * 1024 * 1024;
inline constexpr size_t kLingerLimit = 4 * 1024 * 1024;
inline constexpr auto kLingerTime = std::chrono::seconds(2);
// Replies written inline, one within the completion of another, at most.
inline constexpr int kInlineWriteDepth = 8;
// Requests with a body at least this large give freed memory back afterwards.
inline constexpr size_t kTrimAfterBody = 4 * 1024 * 1024;
// Bytes of a streamed file read and written at a time.
inline constexpr size_t kStreamPiece = 64 * 1024;

inline std::string chunk(std::string_view data)
{
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out;
    out.reserve(data.size() + static_cast<size_t>(n) + 2);
    out.append(size, static_cast<size_t>(n));
    out.append(data);
    out += "\r\n";
    return out;
}

inline std::string statusLine(unsigned status)
{
    std::string line = "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    auto reason = http::obsolete_reason(http::int_to_status(status));
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

inline bool isHttpParseError(const beast::error_code& ec)
{
    return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

inline bool toMethod(http::verb verb, RequestMethod& method)
{
    switch (verb) {
    case http::verb::get:
        method = RequestMethod::GET;
        return true;
    case http::verb::head:
        method = RequestMethod::HEAD;
        return true;
    case http::verb::post:
        method = RequestMethod::POST;
        return true;
    case http::verb::put:
        method = RequestMethod::PUT;
        return true;
    case http::verb::patch:
        method = RequestMethod::PATCH;
        return true;
    case http::verb::delete_:
        method = RequestMethod::DELETE;
        return true;
    case http::verb::options:
        method = RequestMethod::OPTIONS;
        return true;
    default:
        return false;
    }
}

inline bool isTrueFlag(beast::string_view value)
{
    return value == "1" || beast::iequals(value, "true");
}

inline http::field requestField(RequestHeaderField field)
{
    switch (field) {
    case RequestHeaderField::IfNoneMatch:
        return http::field::if_none_match;
    case RequestHeaderField::Accept:
        return http::field::accept;
    case RequestHeaderField::AcceptLanguage:
        return http::field::accept_language;
    case RequestHeaderField::Authorization:
        return http::field::authorization;
    case RequestHeaderField::ContentType:
        return http::field::content_type;
    case RequestHeaderField::Host:
        return http::field::host;
    case RequestHeaderField::Origin:
        return http::field::origin;
    case RequestHeaderField::Referer:
        return http::field::referer;
    case RequestHeaderField::UserAgent:
        return http::field::user_agent;
    }
    return http::field::unknown;
}

inline const char* responseFieldName(ResponseHeaderField field)
{
    switch (field) {
    case ResponseHeaderField::ETag:
        return "ETag";
    case ResponseHeaderField::CacheControl:
        return "Cache-Control";
    case ResponseHeaderField::ContentDisposition:
        return "Content-Disposition";
    case ResponseHeaderField::LastModified:
        return "Last-Modified";
    case ResponseHeaderField::Location:
        return "Location";
    }
    return "";
}

inline bool bodyAllowed(unsigned status)
{
    return !(status < 200 || status == 204 || status == 304);
}

} // namespace Reqhub::detail::session

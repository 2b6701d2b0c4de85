#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Reqhub {

// HTTP status numbers.
enum class StatusCode : uint16_t {
    OK = 200,
    Created = 201,
    Accepted = 202,
    NoContent = 204,
    NotModified = 304,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    PayloadTooLarge = 413,
    UnsupportedMediaType = 415,
    RequestHeaderFieldsTooLarge = 431,
    InternalServerError = 500,
    ServiceUnavailable = 503,
};

// Request methods, stored as one byte.
enum class RequestMethod : uint8_t {
    GET = 1,
    HEAD = 2,
    POST = 3,
    PUT = 4,
    PATCH = 5,
    DELETE = 6,
    OPTIONS = 7,
};

enum class TransportMethod : uint8_t {
    HTTP = 0,
    WEBSOCKET = 1,
};

// Request headers a handler may read.
enum class RequestHeaderField : uint8_t {
    IfNoneMatch = 0,
    Accept,
    AcceptLanguage,
    Authorization,
    ContentType,
    Host,
    Origin,
    Referer,
    UserAgent,
};

// Response headers a handler may set.
enum class ResponseHeaderField : uint8_t {
    ETag = 0,
    CacheControl,
    ContentDisposition,
    LastModified,
    Location,
};

using ParameterMap = std::map<std::string, std::string>;

} // namespace Reqhub

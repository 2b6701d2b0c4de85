#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace Reqhub {
class RequestCallback;
}

namespace Yx {
class JsonRequestCallback;
}

// POST /kv/v1/maps: builds or refreshes the map of the object named by
// "ObjectUuid", with progress, and answers the map's information.
namespace ScanMapListHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// GET, PUT (rebuild) and DELETE /kv/v1/maps/{uuid}.
namespace ScanMapObjectHandler {
void get(Yx::JsonRequestCallback& request);
void put(Yx::JsonRequestCallback& request);
void del(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/maps/{uuid}/{z}/{y}/{x}: one tile as PNG.
namespace ScanMapTileHandler {
void get(Reqhub::RequestCallback& request, const std::vector<uint8_t>& body, const std::string& contentType);

// Reads a tile coordinate as the C library's atoi reads a number (leading
// blanks, an optional sign, the leading decimal digits; text without digits
// is 0), but checked: false when the digits do not fit in 64 bits.
bool readTileCoordinate(const std::string& text, int64_t& value);
}

/*
 * Serves tiled scan maps over HTTP: building, refreshing, describing and deleting the map of an
 * object, and delivering single tiles as PNG. Each handler first turns its input into a Uuid, then
 * fetches the map service, which does the actual map work. The building routes finish in
 * updateAndAnswer, which ends in answerInfo, so they reply with the same JSON as a plain read.
 * That JSON holds a tile address pattern whose placeholders match the parameters the tile route
 * reads. Helpers that fail have already answered the request, so their callers just return.
 */
#include "Servex/views/ScanMapHandler.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <memory>

#include "Host/base/Uuid.h"
#include "Host/services/TiledScanMapService.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/RequestProgress.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/JsonTypes.h"
#include "Zeduvo/Progress.h"

namespace {

const std::string KEY_TILE_SIZE_IN_PIXEL = "TileSizeInPixel";
const std::string KEY_TILE_SIZE_IN_METER_MIN_ZOOM_LEVEL = "TileSizeInMeterMinZoomLevel";
const std::string KEY_MIN_ZOOM_LEVEL = "MinZoomLevel";
const std::string KEY_MAX_ZOOM_LEVEL = "MaxZoomLevel";
const std::string KEY_MIN_X_IN_METER = "MinXInMeter";
const std::string KEY_MIN_Y_IN_METER = "MinYInMeter";
const std::string KEY_MAX_X_IN_METER = "MaxXInMeter";
const std::string KEY_MAX_Y_IN_METER = "MaxYInMeter";
const std::string KEY_OBJECT_UUID = "ObjectUuid";
const std::string KEY_INVALID = "Invalid";
const std::string KEY_TILE_URL = "TileUrl";
const std::string PARAM_UUID = "uuid";
const std::string PARAM_Z = "z";
const std::string PARAM_Y = "y";
const std::string PARAM_X = "x";
const std::string QUERY_FOREGROUND = "foreground";
const std::string QUERY_BACKGROUND = "background";
const std::string MAPS_PATH = "/kv/v1/maps/";
// The braces are sent literally for the client to fill in, with y before x: zoom 3, y 5 and x 2
// give "/3/5/2".
const std::string TILE_PLACEHOLDERS = "/{z}/{y}/{x}";

// Opaque black and opaque white in the service's blue, green, red, alpha order.
const RV_1_1::Color4d<unsigned char> DEFAULT_FOREGROUND(0, 0, 0, 255);
const RV_1_1::Color4d<unsigned char> DEFAULT_BACKGROUND(255, 255, 255, 255);

using MapService = Yx::ITiledScanMapService;

void writeScanMapInfoJson(const Yx::TiledScanMapInfo& info, const Yx::Uuid& object, Json::Value& json)
{
    // Replaces whatever the caller's value held, so no old members survive.
    json = Json::Value(Json::objectValue);
    json[KEY_TILE_SIZE_IN_PIXEL] = Json::UInt(info.tileSizeInPixel);
    json[KEY_TILE_SIZE_IN_METER_MIN_ZOOM_LEVEL] = info.tileSizeInMeterMinZoomLevel;
    json[KEY_MIN_ZOOM_LEVEL] = Json::UInt(info.minZoomLevel);
    json[KEY_MAX_ZOOM_LEVEL] = Json::UInt(info.maxZoomLevel);
    json[KEY_MIN_X_IN_METER] = info.minXInMeter;
    json[KEY_MIN_Y_IN_METER] = info.minYInMeter;
    json[KEY_MAX_X_IN_METER] = info.maxXInMeter;
    json[KEY_MAX_Y_IN_METER] = info.maxYInMeter;
    json[KEY_OBJECT_UUID] = object.str();
    json[KEY_INVALID] = info.invalid;
    // Built from the same identifier as "ObjectUuid", so the pattern leads back to the map
    // described here.
    json[KEY_TILE_URL] = MAPS_PATH + object.str() + TILE_PLACEHOLDERS;
}

// A map service error as the reply: an unknown map or tile is 404 without a
// cause, anything else 500 carrying the error.
void sendServiceError(Reqhub::RequestCallback& request, std::unique_ptr<Yx::IError> error)
{
    // The cast only looks at the error and also matches derived types; ownership moves on in the
    // 500 branch alone.
    if (dynamic_cast<const Yx::UnknownResourceError*>(error.get()))
        request.sendResponse(Reqhub::NotFoundError());
    else
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
}

// The "uuid" route parameter: absent is 500 with the handler's site, text
// that is no identifier 404 without a cause; both answer the request.
bool readRouteUuid(Reqhub::RequestCallback& request, const Reqhub::ParameterMap& parameters, const char* siteId,
                   Yx::Uuid& uuid)
{
    auto it = parameters.find(PARAM_UUID);
    if (it == parameters.end()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError(siteId)));
        return false;
    }
    if (!uuid.fromStr(it->second)) {
        request.sendResponse(Reqhub::NotFoundError());
        return false;
    }
    return true;
}

// The route identifier, then the map service; null when the request was answered.
std::shared_ptr<MapService> mapOfRoute(Yx::JsonRequestCallback& request, const char* uuidSite,
                                       const char* serviceSite, Yx::Uuid& uuid)
{
    // Both steps answer the request when they fail, so a null result means one thing to the
    // caller: return without sending.
    if (!readRouteUuid(request, request.getRouteParameters(), uuidSite, uuid))
        return nullptr;
    return getServiceOrAnswer<MapService>(request, serviceSite);
}

// Answers the map's information.
void answerInfo(Yx::JsonRequestCallback& request, MapService& service, const Yx::Uuid& uuid)
{
    Yx::TiledScanMapInfo info;
    if (auto error = service.getTiledScanMapInfo(uuid, info)) {
        sendServiceError(request, std::move(error));
        return;
    }
    Json::Value reply;
    writeScanMapInfoJson(info, uuid, reply);
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

// Builds or refreshes the map, then answers its information.
void updateAndAnswer(Yx::JsonRequestCallback& request, MapService& service, const Yx::Uuid& uuid)
{
    // Progress and cancellation are both bound to this request. The information is read only after
    // the update succeeded, so the reply describes the refreshed map.
    if (auto error = service.updateMapOfObject(uuid, Yx::progressToRequest(request), Yx::cancelWithRequest(request))) {
        sendServiceError(request, std::move(error));
        return;
    }
    answerInfo(request, service, uuid);
}

} // namespace

namespace ScanMapListHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    // Absence is tested before the type so that the client learns whether the member is missing or
    // has the wrong type.
    if (!Yx::JsonTypes::hasMember(body, KEY_OBJECT_UUID)) {
        request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_OBJECT_UUID.c_str())));
        return;
    }
    const Json::Value& id = Yx::JsonTypes::member(body, KEY_OBJECT_UUID);
    if (!id.isString()) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_OBJECT_UUID)));
        return;
    }
    // Text that is no identifier leaves the nil identifier, which names no map.
    Yx::Uuid uuid;
    uuid.fromStr(id.asString());
    auto service = getServiceOrAnswer<MapService>(request, "935058B6-CE95-4134-B313-F19F6945E4A0");
    if (!service)
        return;
    updateAndAnswer(request, *service, uuid);
}

} // namespace ScanMapListHandler

namespace ScanMapObjectHandler {

void get(Yx::JsonRequestCallback& request)
{
    Yx::Uuid uuid;
    // The two site identifiers tell a missing route parameter from a failed service lookup; uuid
    // is filled in on the way.
    auto service = mapOfRoute(request, "dd5dd0e0-92e5-4aae-9a35-d090c2c2d28d",
                              "e8a0ce0d-40ac-40e3-ae03-4e7646b4a442", uuid);
    if (!service)
        return;
    answerInfo(request, *service, uuid);
}

// Does the same work as the list route's POST, but takes the identifier from the route, where
// malformed text is answered with 404 at once.
void put(Yx::JsonRequestCallback& request)
{
    Yx::Uuid uuid;
    auto service = mapOfRoute(request, "82CBD20D-246A-4F94-AB52-EA3E68025E9C",
                              "4A69181E-9097-4BFF-82CE-7CE14CB29249", uuid);
    if (!service)
        return;
    updateAndAnswer(request, *service, uuid);
}

// Reports progress and can be cancelled like an update. There is no map left to describe, so
// success is answered with an empty object.
void del(Yx::JsonRequestCallback& request)
{
    Yx::Uuid uuid;
    auto service = mapOfRoute(request, "b26e6d70-94f1-4a18-b0cd-c31375a37bcd",
                              "B534F234-276E-4671-B140-11A8AD117E3E", uuid);
    if (!service)
        return;
    if (auto error = service->deleteMapOfObject(uuid, Yx::progressToRequest(request), Yx::cancelWithRequest(request))) {
        sendServiceError(request, std::move(error));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace ScanMapObjectHandler

namespace ScanMapTileHandler {

// Reads a leading integer leniently: white space is skipped, one sign is accepted and anything
// after the digits is ignored. " -12abc" gives -12, and "abc" or a lone "-" gives 0. False means
// only that the number does not fit into 64 signed bits; value is then left unchanged.
bool readTileCoordinate(const std::string& text, int64_t& value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    // The increment steps past the sign in either case, so the digit scan below starts behind it.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == i) {
        value = 0;
        return true;
    }
    // Parsed without the sign into an unsigned value, because the magnitude of the smallest
    // int64_t is one larger than the largest int64_t can hold.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, magnitude);
    // The range holds at least one digit and nothing but digits, so this fails only when the
    // number exceeds 64 unsigned bits.
    if (ec != std::errc() || ptr != text.data() + end)
        return false;
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max());
    // Allows one more on the negative side: 9223372036854775808 is refused, but with a minus sign
    // it is accepted.
    if (magnitude > limit + (negative ? 1 : 0))
        return false;
    // Negates in unsigned arithmetic, which wraps without overflow: for 5 the difference is 2^64 -
    // 5, which the cast reads as -5. Negating a signed value would overflow for the smallest
    // int64_t.
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

// Checks the input in a fixed order: the identifier, the three coordinates, then the service and
// the colours, which need the service to be parsed. The first failure answers the request and ends
// the call.
void get(Reqhub::RequestCallback& request, const std::vector<uint8_t>&, const std::string&)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    Yx::Uuid uuid;
    if (!readRouteUuid(request, parameters, "2cfae738-2ce1-4a14-a9aa-c989181225f1", uuid))
        return;
    // The order z, y, x must match the unpacking of the zyx array below. Each parameter has its
    // own site identifier, so an error tells which one was absent.
    const std::pair<const std::string*, const char*> names[] = {
        {&PARAM_Z, "842b9870-9acb-4260-a09e-aab6d75dc383"},
        {&PARAM_Y, "a22b0d5f-e5c0-497b-a393-a343440cbae0"},
        {&PARAM_X, "538983ee-2421-42b5-a8b3-8c2d63e55b93"},
    };
    int64_t zyx[3] = {0, 0, 0};
    bool inRange = true;
    for (size_t i = 0; i < 3; ++i) {
        auto it = parameters.find(*names[i].first);
        if (it == parameters.end()) {
            request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError(names[i].second)));
            return;
        }
        // An overflow is only remembered, so a parameter missing later in the loop still gives 500
        // instead of 404. The call stands left of && so that each text is parsed even after an
        // earlier one failed.
        inRange = readTileCoordinate(it->second, zyx[i]) && inRange;
    }
    // A coordinate that no tile can have (beyond 64 bits, a negative zoom,
    // x or y beyond int) names no tile; the service checks the map's grid.
    const auto [z, y, x] = zyx;
    const int64_t intMin = std::numeric_limits<int>::min(), intMax = std::numeric_limits<int>::max();
    // These limits make the narrowing casts in the tile call exact. A zoom of 4294967296, for
    // example, would turn into 0 as a 32-bit unsigned int and fetch a different tile.
    if (!inRange || z < 0 || z > int64_t(std::numeric_limits<unsigned int>::max()) || y < intMin || y > intMax ||
        x < intMin || x > intMax) {
        request.sendResponse(Reqhub::NotFoundError());
        return;
    }
    auto service = getServiceOrAnswer<MapService>(request, "7E324E08-CCF2-47B7-9BF4-DB8A2CF410A3");
    if (!service)
        return;

    RV_1_1::Color4d<unsigned char> foreground = DEFAULT_FOREGROUND, background = DEFAULT_BACKGROUND;
    const Reqhub::ParameterMap query = request.getQueryParameters(true);
    auto fg = query.find(QUERY_FOREGROUND), bg = query.find(QUERY_BACKGROUND);
    // Colours are taken only as a pair; one alone leaves both defaults.
    if (fg != query.end() && bg != query.end()) {
        // The pairs hold pointers, so the parsed colours land in foreground and background
        // although the loop works on copies of the pairs. Foreground is parsed first, so when both
        // are malformed its error is the one sent.
        for (auto [text, colour] : {std::pair{&fg->second, &foreground}, std::pair{&bg->second, &background}}) {
            if (auto error = service->colorFromString(*text, *colour)) {
                request.sendResponse(Reqhub::BadRequestError(std::move(error)));
                return;
            }
        }
    }

    std::vector<unsigned char> png;
    bool tileInRange = false, tileHasContent = false;
    if (auto error = service->getTileOfMapAsPNG(uuid, int(x), int(y), static_cast<unsigned int>(z), png, tileInRange,
                                                tileHasContent, foreground, background)) {
        sendServiceError(request, std::move(error));
        return;
    }
    // The bytes go out as the image itself, without a JSON wrapper, so the tile address can be
    // used directly as an image source.
    request.sendResponse(Reqhub::StatusCode::OK, png, "image/png");
}

} // namespace ScanMapTileHandler

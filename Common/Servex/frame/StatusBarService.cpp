#include "Servex/frame/StatusBarService.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/frame/HostAccess.h"
#include "Zeduvo/JsonTypes.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

namespace {

bool hasAppInterface()
{
    return getModels()->appInterface() != nullptr;
}

} // namespace

StatusBarService::StatusBarService() = default;

StatusBarService::~StatusBarService() = default;

std::unique_ptr<IError> StatusBarService::set(const RV_1_1::String& text) const
{
    if (!hasAppInterface())
        return makeUnexpectedError("19DF0FFA-145B-4415-B5F5-D04C5547C7FC");
    // The object goes at once; the text stays shown until another replaces
    // it. A held exclusive text keeps its object and id.
    StatusBar shown(text);
    return nullptr;
}

std::unique_ptr<IError> StatusBarService::beginSetExclusive(const RV_1_1::String& text, int& id)
{
    if (!hasAppInterface())
        return makeUnexpectedError("91758903-1021-4171-9437-EFB9F39FA66F");
    id = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // A new begin always replaces the held text, whoever holds it.
    statusBar_.reset();
    statusBar_ = std::make_unique<StatusBar>(text);
    ++counter_;
    currentId_ = counter_;
    id = currentId_;
    return nullptr;
}

std::unique_ptr<IError> StatusBarService::endSetExclusive(int id)
{
    if (!hasAppInterface())
        return makeUnexpectedError("E63B0253-4ABE-4729-A807-F0340A2624D9");
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == -1 || (statusBar_ && id == currentId_)) {
        statusBar_.reset();
        // Showing the empty text once leaves the status bar empty.
        StatusBar empty{RV_1_1::String()};
    }
    return nullptr;
}

} // namespace Yx

namespace {

const char* const KEY_TEXT = "Text";
const char* const QUERY_ID = "id";

void sendBadRequest(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> error)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(error)));
}

// Reads the body's "Text"; answers 400 itself and returns nothing when the
// member is missing or not a string.
std::optional<RV_1_1::String> readText(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!Yx::JsonTypes::hasMember(body, KEY_TEXT)) {
        sendBadRequest(request, makeMissingElementError(KEY_TEXT));
        return std::nullopt;
    }
    const Json::Value& text = Yx::JsonTypes::member(body, KEY_TEXT);
    if (!text.isString()) {
        sendBadRequest(request, makeInvalidValueError(KEY_TEXT));
        return std::nullopt;
    }
    return RV_1_1::String::fromUTF8(text.asString());
}

// Parses an exclusive id the way std::stol reads a number (leading white
// space and a sign allowed, the digits up to the first other character), and
// refuses a text without leading digits or a value outside the 32-bit range,
// which would otherwise be narrowed into some other id.
std::optional<int> parseId(const std::string& text)
{
    long value = 0;
    try {
        value = std::stol(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

namespace StatusBarHandler {

void put(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    std::optional<RV_1_1::String> text = readText(request, body);
    if (!text)
        return;
    auto service = getServiceOrAnswer<Yx::IStatusBarService>(request, "60B33EB7-343D-4614-99B6-9D234FA551FA");
    if (!service)
        return;
    if (std::unique_ptr<Yx::IError> error = service->set(*text)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    std::optional<RV_1_1::String> text = readText(request, body);
    if (!text)
        return;
    auto service = getServiceOrAnswer<Yx::IStatusBarService>(request, "56CB92B9-1D95-4D2D-BA8B-75728CEE3E71");
    if (!service)
        return;
    int id = -1;
    if (std::unique_ptr<Yx::IError> error = service->beginSetExclusive(*text, id)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    // The id itself is the reply, not wrapped in an object.
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(id));
}

void clear(Yx::JsonRequestCallback& request)
{
    int id = -1;
    const Reqhub::ParameterMap query = request.getQueryParameters(true);
    auto it = query.find(QUERY_ID);
    if (it != query.end()) {
        std::optional<int> parsed = parseId(it->second);
        if (!parsed) {
            sendBadRequest(request, makeInvalidValueError(QUERY_ID));
            return;
        }
        id = *parsed;
    }

    auto service = getServiceOrAnswer<Yx::IStatusBarService>(request, "C59C52A6-4356-4879-8A63-975BF4D02278");
    if (!service)
        return;
    if (std::unique_ptr<Yx::IError> error = service->endSetExclusive(id)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace StatusBarHandler

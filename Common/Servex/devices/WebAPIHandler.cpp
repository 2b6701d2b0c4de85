/*
 * Starts and stops the web-API server on request. post() checks the allow list before it calls the
 * service, so a refused list starts nothing; after the start it answers with the server's port.
 * Both functions return at once when the service lookup gives null, since the lookup has then
 * answered the request.
 */
#include "Servex/devices/WebAPIHandler.h"

#include <vector>

#include "Host/devices/IWebAPIService.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/HttpServer.h"
#include "Servex/devices/ScannersHandler.h"
#include "Servex/frame/ServiceLookup.h"
#include "Zeduvo/JsonTypes.h"

namespace WebAPIHandler {

const std::string JSON_ATTR_IPADRESS = "IpWhiteList";
const std::string JSON_ATTR_SCANNERINFO = "scannerInfo";

namespace {

// A value of another kind gives empty text; jsoncpp's asString() alone would turn the number 7
// into "7" and throw for an object.
std::string textMember(const Json::Value& object, const char* key)
{
    const Json::Value& value = Yx::JsonTypes::member(object, key);
    return value.isString() ? value.asString() : std::string();
}

} // namespace

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::IWebAPIService>(request, "7C2E9F45-B18D-4A63-9E07-3D5B1F8C6A24");
    if (!service)
        return;
    if (!Yx::JsonTypes::hasMember(body, JSON_ATTR_IPADRESS)) {
        request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(JSON_ATTR_IPADRESS.c_str())));
        return;
    }
    const Json::Value& list = Yx::JsonTypes::member(body, JSON_ATTR_IPADRESS);
    // jsoncpp 1.9 no longer counts null as an array: null is tested for
    // itself and stands for the empty list.
    if (!list.isNull() && !list.isArray()) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(JSON_ATTR_IPADRESS)));
        return;
    }
    std::vector<std::string> allowList{"127.0.0.1"};
    if (list.isArray()) {
        for (const Json::Value& element : list) {
            // One bad element refuses the whole list. The kind is tested first because asString()
            // throws for an array or object.
            if (!element.isString() || !isIPv4Address(element.asString())) {
                request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(JSON_ATTR_IPADRESS)));
                return;
            }
            allowList.push_back(element.asString());
        }
    }
    // The service gets two entries in fixed order, type and then firmware version; scannerInfo is
    // optional, and without it both stay empty.
    std::vector<std::string> description{std::string(), std::string()};
    const Json::Value& info = Yx::JsonTypes::member(body, JSON_ATTR_SCANNERINFO);
    if (info.isObject()) {
        description[0] = textMember(info, "Type");
        description[1] = textMember(info, "FirmwareVersion");
    }
    if (auto error = service->startWebAPIServer(allowList, description)) {
        request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        return;
    }
    // Holding a reference here keeps the server object alive while its port is read, even if a
    // stop request comes in between.
    std::shared_ptr<Reqhub::HttpServer> server = service->getServer();
    if (!server) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("1D8A5C37-E26F-4B90-A3D4-F7C0E9B2A158")));
        return;
    }
    Json::Value reply(Json::objectValue);
    reply["Port"] = Json::UInt(server->getPort());
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

void del(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IWebAPIService>(request, "B6F04E19-3C7A-4D82-8E5B-0A9D2C6F3E71");
    if (!service)
        return;
    if (auto error = service->stopWebAPIServer()) {
        request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace WebAPIHandler

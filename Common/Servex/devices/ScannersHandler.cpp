/*
 * Looks up a scanner's identity by an HTTP query to the device and serves it as JSON. A request
 * enters in get(), which checks the address from the route and passes it to queryRvWebAPI();
 * getScannerInfo() offers the same query to other code. A failed query comes back as an error
 * object, which get() wraps in a 500 answer, while a malformed address gets 400.
 */
#include "Servex/devices/ScannersHandler.h"

#include <json/reader.h>

#include "Host/devices/ScannerAddress.h"
#include "Host/net/HttpClient.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"

// The Yx:: qualifier matters: without it the name would resolve to this function, which would then
// call itself without end.
bool isIPv4Address(const std::string& text)
{
    return Yx::isIPv4Address(text);
}

namespace ScannersHandler {

namespace {

// The object test must come first, since jsoncpp's isMember() fails on a value such as an array or
// a string.
bool isText(const Json::Value& reply, const char* key)
{
    return reply.isObject() && reply.isMember(key) && reply[key].isString();
}

} // namespace

std::unique_ptr<Yx::IError> queryRvWebAPI(const RV_1_1::String& ip, ScannerInfo& info)
{
    info.hasHtmlUi = false;
    // The address goes into the URL rebuilt from its decimal parts: a URL
    // parser would read a part with a leading zero ("010") as octal.
    const std::string address = Yx::canonicalIPv4Address(ip.stringUTF8());
    if (address.empty())
        return makeUnexpectedError("9A4D1E72-3B8C-4F05-A6D9-E2C7B0F5A831");
    Yx::HttpClient client(RV_1_1::String::fromUTF8("http://" + address + "/rvwebapi/scanner-infos"));
    client.SetTimeouts(RESOLVE_TIMEOUT_MS, CONNECT_TIMEOUT_MS, SEND_TIMEOUT_MS, RECEIVE_TIMEOUT_MS);
    client.SendHttpRequest(Yx::HttpClient::GET, false);
    if (client.GetResponseStatusCodeInt() != 200)
        return makeUnexpectedError("C5E81B3A-6D2F-4A97-8B04-1F9E3D6C2A57");
    // Set before the body is read, so it stays true when the reply turns out to be unusable; the
    // other fields are then left untouched.
    info.hasHtmlUi = true;
    const std::string& content = client.GetResponseContent();
    Json::Value reply;
    Json::Reader reader;
    if (content.empty() || !reader.parse(content, reply, true))
        return makeUnexpectedError("27F6C9D4-A1E3-4B58-9C72-D0B5E8A3F164");
    // A reply that is no object has none of the members.
    for (const char* key : {"name", "model", "firmware-version", "serial-number"})
        if (!isText(reply, key))
            return makeUnexpectedError("E8B3A5F1-4C96-4D27-B0E1-7A2F9C6D3B85");
    // Reached only with all four members present as strings. The address is kept as the caller
    // wrote it, not in the canonical form used for the URL.
    info.ipAddress = ip;
    info.name = RV_1_1::String::fromUTF8(reply["name"].asString());
    info.type = RV_1_1::String::fromUTF8(reply["model"].asString());
    info.firmwareVersion = RV_1_1::String::fromUTF8(reply["firmware-version"].asString());
    info.serialNumber = RV_1_1::String::fromUTF8(reply["serial-number"].asString());
    return nullptr;
}

std::unique_ptr<Yx::IError> getScannerInfo(const RV_1_1::String& ip, ScannerInfo& info)
{
    return queryRvWebAPI(ip, info);
}

void get(Yx::JsonRequestCallback& request)
{
    const auto parameters = request.getRouteParameters();
    const auto it = parameters.find("ip");
    // The route itself supplies "ip", so a missing one is the server's failure and not the
    // client's.
    if (it == parameters.end()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("4B7E2D90-C35A-4F18-9D6B-A0E4C7F2B319")));
        return;
    }
    if (!isIPv4Address(it->second)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("ip")));
        return;
    }
    ScannerInfo info;
    if (auto error = queryRvWebAPI(RV_1_1::String::fromUTF8(it->second), info)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    Json::Value reply(Json::objectValue);
    reply["IpAddress"] = info.ipAddress.stringUTF8();
    reply["Name"] = info.name.stringUTF8();
    reply["Type"] = info.type.stringUTF8();
    reply["FirmwareVersion"] = info.firmwareVersion.stringUTF8();
    reply["SerialNumber"] = info.serialNumber.stringUTF8();
    reply["HasHtmlUi"] = info.hasHtmlUi;
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace ScannersHandler

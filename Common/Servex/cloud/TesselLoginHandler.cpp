/*
 * Turns the session requests into calls on the login service and sends back the outcome. Each
 * handler looks the service up first and ends without one, leaving the answer to the lookup. Login
 * then checks the body field by field, and the first bad one ends the request with a 400. Nothing
 * is kept here: the session belongs to the service and is shared by all requests.
 */
#include "Servex/cloud/TesselLoginHandler.h"

#include <vector>

#include "Host/app/CryptoWrapper.h"
#include "Servex/cloud/TesselLoginService.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Zeduvo/JsonTypes.h"

namespace TesselLoginHandler {

const char* const KEY_SUBDOMAIN = "Tessel.Subdomain";
const char* const KEY_DOMAIN = "Tessel.Domain";
const char* const KEY_USERNAME = "Tessel.Username";
const char* const KEY_PASSWORD_CIPHER = "Tessel.PasswordCipher";

namespace {

constexpr const char* kSiteLogin = "a6b69b43-9096-422f-8287-128bd1be056d";
constexpr const char* kSiteLogout = "dc4a831c-5d99-4df4-aad0-ae93d0166ec1";
constexpr const char* kSiteWhoAmI = "734e6219-3b2a-44af-a568-66b9fc2a2373";

// Appends to out and stops at the first bad element: [1, 2, "x"] returns false with 1 and 2
// already stored. An empty array returns true, so an empty cipher gets as far as the decryption.
bool readIntegers(const Json::Value& value, std::vector<int>& out)
{
    if (!value.isArray())
        return false;
    for (const Json::Value& item : value) {
        int number = 0;
        if (!Yx::JsonTypes::isIntegerTyped(item) || !Yx::JsonTypes::toInt32(item, number))
            return false;
        out.push_back(number);
    }
    return true;
}

} // namespace

void login(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::ITesselLoginService>(request, kSiteLogin);
    if (!service)
        return;
    RV_1_1::String texts[3];
    // The order matches the first three arguments of service->login below. An empty string passes
    // these checks; only absence or another type is refused.
    const char* keys[3] = {KEY_SUBDOMAIN, KEY_DOMAIN, KEY_USERNAME};
    for (int i = 0; i < 3; ++i) {
        if (!Yx::JsonTypes::hasMember(body, keys[i])) {
            request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(keys[i])));
            return;
        }
        const Json::Value& value = body[keys[i]];
        if (!value.isString()) {
            request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(keys[i])));
            return;
        }
        texts[i] = RV_1_1::String::fromUTF8(value.asString());
    }
    if (!Yx::JsonTypes::hasMember(body, KEY_PASSWORD_CIPHER)) {
        request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_PASSWORD_CIPHER)));
        return;
    }
    std::vector<int> cipher;
    if (!readIntegers(body[KEY_PASSWORD_CIPHER], cipher)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_PASSWORD_CIPHER)));
        return;
    }
    RV_1_1::String password;
    if (Yx::CryptoWrapper::decryptAESFromUI(password, cipher) != 0) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_PASSWORD_CIPHER)));
        return;
    }
    // Without a target client only the service's own session changes. It is replaced even when the
    // login fails, so an earlier session does not survive a failed attempt.
    auto error = service->login(texts[0], texts[1], texts[2], password, nullptr);
    if (error) {
        request.sendResponse(*error);
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

void logout(Yx::JsonRequestCallback& request, const Json::Value&)
{
    auto service = getServiceOrAnswer<Yx::ITesselLoginService>(request, kSiteLogout);
    if (!service)
        return;
    // The service drops its session before calling the cloud, so after an error here it is gone
    // all the same.
    if (auto error = service->logout()) {
        request.sendResponse(*error);
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

void whoAmI(Yx::JsonRequestCallback& request, const Json::Value&)
{
    auto service = getServiceOrAnswer<Yx::ITesselLoginService>(request, kSiteWhoAmI);
    if (!service)
        return;
    Json::Value reply(Json::objectValue);
    // Set before the loop so that having no roles gives [] instead of a missing key; roles 3 and 7
    // give [3, 7].
    reply["RoleIds"] = Json::Value(Json::arrayValue);
    for (int id : service->getRoleIds())
        reply["RoleIds"].append(id);
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace TesselLoginHandler

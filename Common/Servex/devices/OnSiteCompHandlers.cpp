/*
 * Maps the on-site compensation routes to IOnSiteCompService. Each handler looks the service up,
 * gives up if there is none, makes one service call and passes the outcome to answer(). The
 * handlers hold no state of their own: the scanner connection lives in the service, so the scanner
 * post must have run before the other routes have a scanner to work on. Calls that take a progress
 * object get one made from the request.
 */
#include "Servex/devices/OnSiteCompHandlers.h"

#include "Reqhub/HttpError.h"
#include "Servex/devices/OnSiteCompService.h"
#include "Servex/frame/RequestProgress.h"
#include "Servex/frame/ServiceLookup.h"
#include "Zeduvo/JsonTypes.h"

namespace {

const char* const JSON_ATTR_IP_ADDRESS = "IpAddress";

using Yx::IOnSiteCompService;

// Sends `reply` only on success; on failure it is ignored, so callers may pass an object that was
// never filled. The flag picks the status for errors: the scanner routes pass false and get an
// internal server error, while orientation, compensation and applying pass true and get a bad
// request.
void answer(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> error, const Json::Value& reply,
            bool errorIsBadRequest)
{
    if (!error)
        request.sendResponse(Reqhub::StatusCode::OK, reply);
    else if (errorIsBadRequest)
        request.sendResponse(Reqhub::BadRequestError(std::move(error)));
    else
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
}

} // namespace

namespace OnSiteCompScannerHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<IOnSiteCompService>(request, "A61F3C08-9B2D-4E75-8C40-D3E7F1A5B296");
    if (!service)
        return;
    Json::Value info(Json::objectValue);
    auto error = service->getScannerInfo(info);
    answer(request, std::move(error), info, false);
}

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<IOnSiteCompService>(request, "2C84E5B1-7F3A-4D06-9E28-B5A1C7D3F049");
    if (!service)
        return;
    // A body that is no object has no members.
    if (!Yx::JsonTypes::hasMember(body, JSON_ATTR_IP_ADDRESS)) {
        request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(JSON_ATTR_IP_ADDRESS)));
        return;
    }
    const Json::Value& address = Yx::JsonTypes::member(body, JSON_ATTR_IP_ADDRESS);
    // Missing and mistyped addresses get different errors: {} is answered as a missing element,
    // {"IpAddress": 5} as an invalid value. The check also keeps asString() from converting the
    // number 5 to text.
    if (!address.isString()) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(JSON_ATTR_IP_ADDRESS)));
        return;
    }
    auto progress = Yx::progressToRequest(request);
    auto error = service->connectScanner(RV_1_1::String(address.asString(), 0), progress);
    answer(request, std::move(error), Json::Value(Json::objectValue), false);
}

void del(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<IOnSiteCompService>(request, "D7E09A42-4C6B-4F13-B8D5-0A2F6E9C3B71");
    if (!service)
        return;
    answer(request, service->disconnectScanner(), Json::Value(Json::objectValue), false);
}

} // namespace OnSiteCompScannerHandler

namespace OnSiteCompOrientHandler {

void post(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<IOnSiteCompService>(request, "5E3B8F17-A02C-4D69-9F41-C6D8B2E07A35");
    if (!service)
        return;
    auto progress = Yx::progressToRequest(request);
    answer(request, service->orientateScanner(progress), Json::Value(Json::objectValue), true);
}

} // namespace OnSiteCompOrientHandler

namespace OnSiteCompHandler {

void post(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<IOnSiteCompService>(request, "B39D2E64-1F8A-4C07-A5E2-7D0C4B9F6E18");
    if (!service)
        return;
    auto progress = Yx::progressToRequest(request);
    // Compensation is the one call here that also takes a cancel object, which is made from the
    // request like the progress.
    std::shared_ptr<Yx::ICancelInfo> cancel = Yx::cancelWithRequest(request);
    Json::Value result(Json::objectValue);
    // `result` is filled by this call, so the call has to stand before answer() and not among its
    // arguments, where the order of evaluation isn't fixed.
    auto error = service->startOnSiteCompensation(result, progress, cancel);
    answer(request, std::move(error), result, true);
}

} // namespace OnSiteCompHandler

namespace ApplyOnSiteCompHandler {

void post(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<IOnSiteCompService>(request, "F4A7C1D9-6B3E-4A82-8D05-E9B2F7C4A063");
    if (!service)
        return;
    auto progress = Yx::progressToRequest(request);
    answer(request, service->transferParameter(progress), Json::Value(Json::objectValue), true);
}

} // namespace ApplyOnSiteCompHandler

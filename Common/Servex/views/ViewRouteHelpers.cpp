/*
 * Holds the steps that view requests repeat. The two readers return null to mean carry on, or a
 * finished HTTP error that the caller still has to send, and hand their value back through a
 * reference parameter. answerViewJson works differently: it sends the response itself on both of
 * its paths.
 */
#include "Servex/views/ViewRouteHelpers.h"

#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/views/ViewService.h"
#include "Zeduvo/JsonTypes.h"

namespace viewroutes {

namespace {
const std::string VIEW_ALL_CONFIG = "ViewAllConfig";
}

HttpErrorPtr badRequest(Yx::ErrorPtr cause)
{
    return std::make_unique<Reqhub::BadRequestError>(std::move(cause));
}

HttpErrorPtr internalError(Yx::ErrorPtr cause)
{
    return std::make_unique<Reqhub::InternalServerError>(std::move(cause));
}

HttpErrorPtr viewUuidFromRoute(Yx::JsonRequestCallback& request, const char* missingSiteId, Yx::Uuid& uuid)
{
    // Kept in a named local, because the iterator below points into it.
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("uuid");
    if (it == parameters.end())
        return internalError(makeUnexpectedError(missingSiteId));
    if (!uuid.fromStr(it->second))
        return std::make_unique<Reqhub::NotFoundError>();
    return nullptr;
}

HttpErrorPtr readViewAllConfig(const Json::Value& body, std::unique_ptr<Yx::ViewAllParameters>& parameters)
{
    // Cleared first, so that a missing key or a refused value leaves no settings from an earlier
    // use.
    parameters.reset();
    if (!Yx::JsonTypes::hasMember(body, VIEW_ALL_CONFIG))
        return nullptr;
    const Json::Value& config = Yx::JsonTypes::member(body, VIEW_ALL_CONFIG);
    if (!Yx::JsonTypes::isObjectOrNull(config))
        return badRequest(makeInvalidValueError(VIEW_ALL_CONFIG));
    // A null value gets here too and gives a settings object with nothing set, not a null pointer.
    parameters = std::make_unique<Yx::ViewAllParameters>(config);
    return nullptr;
}

void answerViewJson(Yx::JsonRequestCallback& request, const Yx::IViewService& service, const Yx::Uuid& view)
{
    Json::Value json;
    if (Yx::ErrorPtr error = service.getViewObject(view, json)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, json);
}

} // namespace viewroutes

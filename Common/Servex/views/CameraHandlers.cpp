/*
 * Serves four camera routes through one shared sequence, runCameraRoute, which answers every
 * request itself. The handlers differ only in the site identifier they pass and in what they do to
 * the view: three hand over a small lambda calling one method of the view service, and the fourth
 * hands over its JSON body instead. The view identifier is read before the service is fetched, and
 * the view's JSON is produced only after the change has succeeded.
 */
#include "Servex/views/CameraHandlers.h"

#include <functional>
#include <memory>

#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/views/ViewRouteHelpers.h"
#include "Servex/views/ViewService.h"

using namespace viewroutes;

namespace {

using CameraOperation = std::function<Yx::ErrorPtr(const Yx::IViewService&, const Yx::Uuid&)>;

// Ties viewUuidFromRoute to one site identifier, so all camera routes report a bad view identifier
// under the same site.
HttpErrorPtr getViewUuidFromRoute(Yx::JsonRequestCallback& request, Yx::Uuid& uuid)
{
    return viewUuidFromRoute(request, "f1938afa-ddc5-4315-994c-d319834caba8", uuid);
}

// The steps every camera route takes: the view from the route, the service,
// the operation, and the view's JSON after the change.
void runCameraRoute(Yx::JsonRequestCallback& request, const char* serviceSiteId, const Json::Value* viewAllBody,
                    const CameraOperation& operation)
{
    Yx::Uuid view;
    if (HttpErrorPtr error = getViewUuidFromRoute(request, view)) {
        request.sendResponse(*error);
        return;
    }
    auto service = getServiceOrAnswer<Yx::IViewService>(request, serviceSiteId);
    // The request has already been answered when the service is null, so a second reply must not
    // be sent here.
    if (!service)
        return;
    std::unique_ptr<Yx::ViewAllParameters> parameters;
    if (viewAllBody) {
        if (HttpErrorPtr error = readViewAllConfig(*viewAllBody, parameters)) {
            request.sendResponse(*error);
            return;
        }
    }
    // The body pointer alone chooses the branch. A route without a body must pass a callable
    // operation, because calling an empty std::function throws; a route with a body may pass
    // nullptr.
    Yx::ErrorPtr error = viewAllBody ? service->viewAll(view, parameters.get()) : operation(*service, view);
    if (error) {
        // A view that is gone, or no 3D view, is no resource of these routes.
        if (isError<Yx::UnknownResourceError>(error))
            request.sendResponse(Reqhub::NotFoundError());
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    answerViewJson(request, *service, view);
}

} // namespace

namespace FlyToPointHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value&)
{
    runCameraRoute(request, "6B708BBB-337C-4F2B-9BA0-DEEE69F72E40", nullptr,
                   [](const Yx::IViewService& s, const Yx::Uuid& v) { return s.flyToPoint(v); });
}
} // namespace FlyToPointHandler

namespace RotationPointHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value&)
{
    runCameraRoute(request, "22B3660B-8B74-4D82-8080-4687768A8BB9", nullptr,
                   [](const Yx::IViewService& s, const Yx::Uuid& v) { return s.setRotationPoint(v); });
}
} // namespace RotationPointHandler

namespace CameraViewAllHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    // The address of a reference is never null, so this route goes through readViewAllConfig even
    // for an empty body.
    runCameraRoute(request, "CC949D44-66DA-4348-88E1-AB0BC90BA686", &body, nullptr);
}
} // namespace CameraViewAllHandler

namespace ActivateLastCameraPositionHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value&)
{
    runCameraRoute(request, "204A2A58-8C0D-4220-92AF-FB008057E4CD", nullptr,
                   [](const Yx::IViewService& s, const Yx::Uuid& v) { return s.activateLastCameraPosition(v); });
}
} // namespace ActivateLastCameraPositionHandler

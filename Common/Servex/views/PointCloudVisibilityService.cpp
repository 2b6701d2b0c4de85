/*
 * Reads and changes the visibility of the project point cloud layer and the scans layer in the
 * active lead 3D view, and exposes this as a GET and a POST route. Each service call has two
 * stages: prepareLayers finds the layer numbers under the model lock, then withLeadView runs a
 * piece of work on the UI thread with the confirmed viewer. The PointCloudLayers value carries the
 * result of the first stage into the second. The handlers only translate between JSON and the
 * service and turn its errors into replies.
 */
#include "Servex/views/PointCloudVisibilityService.h"

#include <functional>
#include <string>

#include "Host/model/ProjectObjects.h"
#include "Host/view/Layers.h"
#include "Host/view/Ri3d.h"
#include "Host/view/Viewers.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/views/UiCall.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

namespace {

const char* const KEY_VISIBLE = "Visible";

// What the preparation found in the open project.
struct PointCloudLayers {
    // The pointers are borrowed, not owned, and are set only when prepareLayers succeeds.
    ModelContext* context = nullptr;
    LayerManager* manager = nullptr;
    int first = -1;  // the project point cloud layer
    int second = -1; // the scans layer
};

// Looks the two layers up under the model lock of the current context.
ErrorPtr prepareLayers(PointCloudLayers& out)
{
    ModelContext* context = getModelContext(Models::CURRENT);
    if (!context)
        return makeNotAllowedError();
    // Released when this function returns, so the later call to the UI thread is made without
    // holding the model lock.
    AllocMain lock(true, context);
    LayerManager* manager = context->getLayerManager();
    if (!manager)
        return makeUnexpectedError("51E0C273-4212-4E7C-97EE-B0E1FFA12406");
    const RV_1_1::String first = ObjNames::key(ObjNames::PROJECT_POINT_CLOUD);
    const RV_1_1::String second = ObjNames::key(ObjNames::SCANS);
    // One of the two layers is enough to go on; the lookup fails only when both are missing, and
    // the error then names both.
    if (!manager->layerExists(first) && !manager->layerExists(second))
        return std::make_unique<UnknownResourceError>(first.stringUTF8() + ", " + second.stringUTF8());
    out.context = context;
    out.manager = manager;
    out.first = manager->getID(first);
    out.second = manager->getID(second);
    return nullptr;
}

// True when the 3D view shows a part of the project (an object below the
// project's root), false when it shows the whole project.
bool showsPartOfProject(Base3dViewer& viewer)
{
    if (viewer.getKind() != ViewerKind::VIEW3D && viewer.getKind() != ViewerKind::CORRESPONDENCE)
        return false;
    Ri3d::OglViewer* ogl = viewer.getOglViewer();
    Ri3d::_3Root* root = ogl ? ogl->getRoot() : nullptr;
    RV_1_1::SmartPtr<Object> shown = root ? root->getShownObject() : nullptr;
    if (!shown)
        return false;
    // Climbs to the topmost ancestor. For a scan inside a folder below the root, top ends at the
    // root and differs from the scan, giving true. For the root itself the loop does not move,
    // giving false. A chain that ends in something other than a RootObject also gives false.
    const Object* top = shown.get();
    while (top->getParent())
        top = top->getParent();
    return top != shown.get() && dynamic_cast<const RootObject*>(top) != nullptr;
}

// One layer speaks for both: the scans layer when a part of the project is shown, otherwise the
// project layer. If that layer is missing, its number is negative and the cloud counts as hidden,
// even when the other layer is visible.
bool shownState(Base3dViewer& viewer, VisibilityManager& visibility, const PointCloudLayers& layers)
{
    const int id = showsPartOfProject(viewer) ? layers.second : layers.first;
    return id >= 0 && visibility.getVisibility(id, *layers.manager);
}

using LeadViewWork = std::function<void(Base3dViewer& viewer, VisibilityManager& visibility)>;

// Runs `work` on the UI thread with the active lead 3D view (kind 5 or 7),
// confirmed in the viewer registry there, so that the view cannot close
// while it is used.
ErrorPtr withLeadView(const LeadViewWork& work)
{
    static const UiCallSites sites{"A1FF48C2-2747-4654-95A4-1F7708F95593", "0C3F655B-C679-4BAA-879B-8EFC6701D1DE",
                                   "B00439A9-9947-47D3-9BF2-3F2AFF2FDFD7"};
    return callOnUiThread(
        [&]() -> ErrorPtr {
            BaseViewer* lead = BaseViewer::getActiveLeadViewer();
            // The registry is asked before the cast, because dynamic_cast has to read the object
            // and must not touch a viewer that has already closed.
            auto* viewer = BaseViewer::isKnownViewer(lead) ? dynamic_cast<Base3dViewer*>(lead) : nullptr;
            if (!viewer
                || (viewer->getKind() != ViewerKind::VIEW3D && viewer->getKind() != ViewerKind::CORRESPONDENCE))
                return makeNotAllowedError();
            VisibilityManager* visibility = viewer->getVisibilityManager();
            if (!visibility)
                return makeUnexpectedError("82812DF0-13BF-42A2-8B4B-89647263AC25");
            work(*viewer, *visibility);
            return nullptr;
        },
        sites);
}

} // namespace

// Writes the caller's variable only on success. The lambda may capture locals by reference because
// withLeadView returns its result after the work has run.
std::unique_ptr<IError> PcVisibilityService::getVisibility(bool& visible)
{
    PointCloudLayers layers;
    if (ErrorPtr error = prepareLayers(layers))
        return error;
    bool shown = false;
    if (ErrorPtr error = withLeadView([&](Base3dViewer& viewer, VisibilityManager& visibility) {
            shown = shownState(viewer, visibility, layers);
        }))
        return error;
    visible = shown;
    return nullptr;
}

// Compares and changes the state within one UI call, so no other UI work comes between the two.
// Only the layer chosen by shownState is compared: if the whole project is shown and its layer is
// already visible, a call with true changes nothing, even when the scans layer is hidden.
std::unique_ptr<IError> PcVisibilityService::setVisibility(bool visible)
{
    PointCloudLayers layers;
    if (ErrorPtr error = prepareLayers(layers))
        return error;
    bool changed = false;
    if (ErrorPtr error = withLeadView([&](Base3dViewer& viewer, VisibilityManager& visibility) {
            if (shownState(viewer, visibility, layers) == visible)
                return;
            // Both layers follow; a missing one (-1) is left alone by the manager.
            visibility.setVisibility(layers.first, visible, *layers.manager);
            visibility.setVisibility(layers.second, visible, *layers.manager);
            int64_t flags = 1;
            viewer.requestUpdate(flags);
            changed = true;
        }))
        return error;
    // A request for the state already shown ends without an error and does not mark the project
    // modified.
    if (changed)
        layers.context->setModified(true);
    return nullptr;
}

// Takes the same path as a real read or change, with work that does nothing, so the answer follows
// the same conditions. The reason for a failure is dropped.
bool PcVisibilityService::isVisibilityAvailable()
{
    PointCloudLayers layers;
    if (prepareLayers(layers))
        return false;
    return withLeadView([](Base3dViewer&, VisibilityManager&) {}) == nullptr;
}

} // namespace Yx

namespace PcVisibilityHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IPcVisibilityService>(request, "52CE3760-BB13-4B05-988D-9C430068AF56");
    if (!service)
        return;
    bool visible = false;
    if (std::unique_ptr<Yx::IError> error = service->getVisibility(visible)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    // The bare boolean, not wrapped in an object.
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(visible));
}

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::IPcVisibilityService>(request, "71146639-CDE1-410A-8E5B-847EE592380B");
    if (!service)
        return;
    // A missing member and a member of the wrong type are both 400, but carry different errors.
    // Both are settled before the service changes anything.
    if (!Yx::JsonTypes::hasMember(body, Yx::KEY_VISIBLE)) {
        request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(Yx::KEY_VISIBLE)));
        return;
    }
    const Json::Value& visible = Yx::JsonTypes::member(body, Yx::KEY_VISIBLE);
    if (!visible.isBool()) {
        request.sendResponse(Reqhub::BadRequestError(std::make_unique<Yx::InvalidValueError>()));
        return;
    }
    // The service's error is passed on inside a 500 reply, whatever its kind.
    if (std::unique_ptr<Yx::IError> error = service->setVisibility(visible.asBool())) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace PcVisibilityHandler

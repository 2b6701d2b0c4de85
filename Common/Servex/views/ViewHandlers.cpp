/*
 * Answers the JSON requests on the application's views: listing, creating, reading, changing,
 * activating and deleting them, toggling their colours, and reading the selection mode. Each entry
 * point first obtains the view service; when that fails the reply has already gone out and the
 * entry point just returns. Creation dispatches on the body's view type to one creator, which
 * checks its keys, opens the view, applies the remaining keys to it and answers the view's JSON.
 * Creators hand a failure back as an HttpErrorPtr for the dispatcher to send, and a null result
 * means they have already replied, so a request gets one reply either way.
 */
#include "Servex/views/ViewHandlers.h"

#include <memory>
#include <string>

#include "Host/model/Attributes.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/FunctorThread.h"
#include "Host/view/Viewers.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/views/VRService.h"
#include "Servex/views/ViewRouteHelpers.h"
#include "Servex/views/ViewService.h"
#include "Zeduvo/JsonTypes.h"

using namespace viewroutes;
using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

namespace {

// Keys of the request bodies, except SelectionMode, which is a reply key. A creator uses the same
// constant to read a key and to strip it in restOf, which takes the constants by address.
const std::string OBJECT_UUID = "ObjectUuid";
const std::string ENABLE_VR = "EnableVr";
const std::string VIEW_ALL_CONFIG = "ViewAllConfig";
const std::string CLUSTER_UUID = "ClusterUuid";
const std::string SHOW_MANIPULATORS = "ShowManipulators";
const std::string SCAN_UUID = "ScanUuid";
const std::string SCAN_LEFT_UUID = "ScanLeftUuid";
const std::string SCAN_RIGHT_UUID = "ScanRightUuid";
const std::string FIND_CORRESPONDENCES_ON_OPEN = "FindCorrespondencesOnOpen";
const std::string SELECTION_MODE = "SelectionMode";

// Values of the class member in a view's own JSON, as getViewObject fills it. They are separate
// from the view type texts a client sends when it creates a view.
const char* const CLASS_VIEW3D = "View3d";
const char* const CLASS_TREE_VIEW = "TreeView";

using Service = std::shared_ptr<Yx::IViewService>;

HttpErrorPtr getViewUuidFromViewRoute(Yx::JsonRequestCallback& request, Yx::Uuid& uuid)
{
    return viewUuidFromRoute(request, "3C3AD2BB-7C4C-4BDB-A0AE-FC8BEBE4DC76", uuid);
}

// An identifier under `key`: absent is fine unless required; anything but
// the text of an identifier is refused.
HttpErrorPtr readUuid(const Json::Value& body, const std::string& key, bool required, Yx::Uuid& uuid, bool& present)
{
    // Set before the value is checked, so it tells only that the key is there. When the key is
    // absent, uuid keeps what the caller put in it.
    present = hasMember(body, key);
    if (!present)
        return required ? badRequest(makeMissingElementError(key.c_str())) : nullptr;
    const Json::Value& value = member(body, key);
    // The type is tested first because asString would turn a number into text and throw on an
    // array or object.
    if (!value.isString() || !uuid.fromStr(value.asString()))
        return badRequest(makeInvalidValueError(key));
    return nullptr;
}

// An optional bool under `key`.
HttpErrorPtr readBool(const Json::Value& body, const std::string& key, bool& value)
{
    // An absent key leaves the caller's default standing, for example true for ShowManipulators
    // and false for EnableVr.
    if (!hasMember(body, key))
        return nullptr;
    const Json::Value& found = member(body, key);
    // Strict on purpose of the type: 1 or "true" is refused, although asBool would convert the
    // number.
    if (!found.isBool())
        return badRequest(makeInvalidValueError(key));
    value = found.asBool();
    return nullptr;
}

// A creation error: an identifier that names nothing usable is the request's
// fault, anything else the application's.
HttpErrorPtr creationError(Yx::ErrorPtr error)
{
    if (isError<Yx::UnknownResourceError>(error))
        return badRequest(std::move(error));
    return internalError(std::move(error));
}

// The body without the view type and the keys a creator consumed.
Json::Value restOf(const Json::Value& body, std::initializer_list<const std::string*> consumed)
{
    // Works on a copy, as the body is const. Removing a key the body lacks does nothing, so
    // creators can list their optional keys too. A body with the view type, ScanUuid and one
    // further key, with ScanUuid consumed, leaves just that further key.
    Json::Value rest = body;
    rest.removeMember(Yx::BaseViewer::JSON_ATTR_VIEW_TYPE);
    for (const std::string* key : consumed)
        rest.removeMember(*key);
    return rest;
}

// Applies the rest of the body to a new view; a view that refuses it is closed again.
Yx::ErrorPtr applyRest(const Service& service, const Yx::Uuid& view, const Json::Value& rest, bool functorGuard)
{
    // Declared outside the branches so that the guard's scope ends before a refused view is
    // closed: the guard covers the update alone, not the deletion below.
    Yx::ErrorPtr error;
    if (functorGuard) {
        Yx::FunctorThreadSync guard(false);
        error = service->updateViewObject(view, rest);
    } else {
        error = service->updateViewObject(view, rest);
    }
    // The result of the deletion is dropped; the caller gets the update's error, which is the one
    // that explains the failure.
    if (error)
        service->deleteViewObject(view);
    return error;
}

// Answers the view's JSON; a failed read answers `readFailure` with the error.
HttpErrorPtr replyWithView(Yx::JsonRequestCallback& request, const Service& service, const Yx::Uuid& view,
                           HttpErrorPtr (*readFailure)(Yx::ErrorPtr))
{
    Json::Value json;
    // Nothing has been sent when the read fails, so the caller can still answer the returned
    // error. The view itself stays open.
    if (Yx::ErrorPtr error = service->getViewObject(view, json))
        return readFailure(std::move(error));
    request.sendResponse(Reqhub::StatusCode::OK, json);
    return nullptr;
}

// Whether `view` is an open 3D view ("View3d").
bool isOpen3dView(const Service& service, const Yx::Uuid& view)
{
    Json::Value json;
    // A null error means the read succeeded; only then is the class looked at, so an identifier of
    // a closed view simply gives false.
    return !service->getViewObject(view, json) && member(json, Yx::AttrContainer::JSON_ATTR_CLASS) == CLASS_VIEW3D;
}

// The active lead view when VR may take it over: a 3D view.
bool reusableLeadView(const Service& service, Yx::Uuid& view)
{
    Json::Value lead;
    // A returned error means there is no lead view to take over, which is no failure here: the
    // caller opens a new view instead.
    if (service->getActiveLeadViewObject(lead))
        return false;
    const Json::Value& uuid = member(lead, Yx::BaseViewer::JSON_ATTR_UUID);
    Yx::Uuid candidate;
    // Parsed into a local first, so that view is written only when all three checks pass. On false
    // the caller's identifier is untouched and the creation call can fill it.
    if (!uuid.isString() || !candidate.fromStr(uuid.asString()) || !isOpen3dView(service, candidate))
        return false;
    view = candidate;
    return true;
}

// Opens a 3D view, of one object if ObjectUuid is given, and starts VR on it if asked. All keys
// are read and checked before anything is opened, so a malformed body leaves no view behind.
HttpErrorPtr post3dView(const Json::Value& body, const Service& service, Yx::JsonRequestCallback& request)
{
    Yx::Uuid object;
    bool hasObject = false;
    if (HttpErrorPtr error = readUuid(body, OBJECT_UUID, false, object, hasObject))
        return error;
    bool enableVr = false;
    if (HttpErrorPtr error = readBool(body, ENABLE_VR, enableVr))
        return error;
    std::unique_ptr<Yx::ViewAllParameters> viewAll;
    if (HttpErrorPtr error = readViewAllConfig(body, viewAll))
        return error;

    // VR takes the active lead view over when it is a 3D view; that view
    // then gets neither the rest of the body nor a view-all.
    Yx::Uuid view;
    // The lead view is looked up only when VR is wanted; without EnableVr a new view is opened
    // each time. On reuse ObjectUuid and ViewAllConfig have been checked but have no further
    // effect.
    const bool reused = enableVr && reusableLeadView(service, view);
    if (!reused) {
        // An explicit configuration switches off the view-all on opening, because the configured
        // one follows further down. Without ViewAllConfig viewAll is null and the flag is true.
        const bool viewAllOnOpen = !viewAll;
        // The typed null pointer selects the overload that takes an object pointer instead of an
        // identifier. Both overloads write the new view's identifier to view.
        Yx::ErrorPtr error = hasObject ? service->create3dView(object, view, viewAllOnOpen)
                                       : service->create3dView(RV_1_1::SmartPtr<Yx::Object>(), view, viewAllOnOpen);
        if (error)
            return creationError(std::move(error));
        // These keys are used up here; whatever is left goes to updateViewObject as properties of
        // the view. EnableVr is dropped as well when it was true.
        Json::Value rest = restOf(body, {&OBJECT_UUID, &VIEW_ALL_CONFIG});
        if (enableVr)
            rest.removeMember(ENABLE_VR);
        if (Yx::ErrorPtr updateError = applyRest(service, view, rest, true))
            return internalError(std::move(updateError));
        // Comes after the update, so the configured view-all works on the view with the body's
        // properties already applied.
        if (viewAll)
            service->viewAll(view, viewAll.get());
    }
    // Last step, since startVR finds the viewer by its identifier and refuses one that is not an
    // open 3D view. It also refuses while another VR session is active; that refusal is answered
    // as an internal error.
    if (enableVr) {
        auto vr = Yx::ServiceLocator::getService<Yx::IVRService>();
        if (!vr)
            return internalError(makeUnexpectedError("e6c40edd-538a-49f6-8703-4753d4213225"));
        if (Yx::ErrorPtr error = vr->startVR(view))
            return internalError(std::move(error));
    }
    return replyWithView(request, service, view, internalError);
}

// Opens the correspondence view of the cluster named by ClusterUuid, the one required key here. As
// with 3D views, all keys are checked before the view is created.
HttpErrorPtr postCorrespondenceView(const Json::Value& body, const Service& service, Yx::JsonRequestCallback& request)
{
    Yx::Uuid cluster;
    bool present = false;
    if (HttpErrorPtr error = readUuid(body, CLUSTER_UUID, true, cluster, present))
        return error;
    std::unique_ptr<Yx::ViewAllParameters> viewAll;
    if (HttpErrorPtr error = readViewAllConfig(body, viewAll))
        return error;
    bool showManipulators = true;
    if (HttpErrorPtr error = readBool(body, SHOW_MANIPULATORS, showManipulators))
        return error;

    Yx::Uuid view;
    // The third argument asks for a view-all on opening and is true only without ViewAllConfig.
    // The manipulators flag goes into the creation itself, which is why restOf strips it below.
    if (Yx::ErrorPtr error = service->createCorrespondenceView(cluster, view, !viewAll, showManipulators))
        return creationError(std::move(error));
    const Json::Value rest = restOf(body, {&CLUSTER_UUID, &SHOW_MANIPULATORS, &VIEW_ALL_CONFIG});
    if (Yx::ErrorPtr error = applyRest(service, view, rest, true))
        return internalError(std::move(error));
    if (viewAll)
        service->viewAll(view, viewAll.get());
    return replyWithView(request, service, view, internalError);
}

using ScanViewCreation = Yx::ErrorPtr (Yx::IViewService::*)(const Yx::Uuid&, Yx::Uuid&) const;

// Planar and quick views: one scan, no view-all.
HttpErrorPtr postScanView(const Json::Value& body, const Service& service, Yx::JsonRequestCallback& request,
                          ScanViewCreation create)
{
    Yx::Uuid scan;
    bool present = false;
    if (HttpErrorPtr error = readUuid(body, SCAN_UUID, true, scan, present))
        return error;
    Yx::Uuid view;
    // create points to a member function of the service. The parentheses are needed because a call
    // binds tighter than the .* operator.
    if (Yx::ErrorPtr error = ((*service).*create)(scan, view))
        return creationError(std::move(error));
    // No FunctorThreadSync is held during this update, unlike for 3D and correspondence views.
    if (Yx::ErrorPtr error = applyRest(service, view, restOf(body, {&SCAN_UUID}), false))
        return internalError(std::move(error));
    return replyWithView(request, service, view, internalError);
}

HttpErrorPtr postPlanarView(const Json::Value& body, const Service& service, Yx::JsonRequestCallback& request)
{
    return postScanView(body, service, request, &Yx::IViewService::createPlanarView);
}

HttpErrorPtr postQuickView(const Json::Value& body, const Service& service, Yx::JsonRequestCallback& request)
{
    return postScanView(body, service, request, &Yx::IViewService::createQuickView);
}

// Opens two views side by side and answers an array of two view objects, left first. Both scans
// are optional.
HttpErrorPtr postSplitView(const Json::Value& body, const Service& service, Yx::JsonRequestCallback& request)
{
    Yx::Uuid leftScan, rightScan;
    bool hasLeft = false, hasRight = false;
    if (HttpErrorPtr error = readUuid(body, SCAN_LEFT_UUID, false, leftScan, hasLeft))
        return error;
    if (HttpErrorPtr error = readUuid(body, SCAN_RIGHT_UUID, false, rightScan, hasRight))
        return error;
    bool findCorrespondences = true;
    if (HttpErrorPtr error = readBool(body, FIND_CORRESPONDENCES_ON_OPEN, findCorrespondences))
        return error;

    Yx::Uuid left, right;
    // One named scan is enough for the first overload; the side that was not named is passed as a
    // default-constructed identifier. With neither, the overload without scans is used.
    Yx::ErrorPtr error =
        hasLeft || hasRight
            ? service->createSplitView(leftScan, rightScan, left, right, findCorrespondences)
            : service->createSplitView(left, right, nullptr, nullptr, findCorrespondences);
    if (error)
        return creationError(std::move(error));

    const Json::Value rest = restOf(body, {&SCAN_RIGHT_UUID, &SCAN_LEFT_UUID, &FIND_CORRESPONDENCES_ON_OPEN});
    // Both sides get the same remaining keys. The right side is updated only if the left one
    // accepted them.
    Yx::ErrorPtr updateError = service->updateViewObject(left, rest);
    if (!updateError)
        updateError = service->updateViewObject(right, rest);
    // Either refusal closes both views, even if the left one was already updated, so that no half
    // of a pair stays open. This is why applyRest, which closes a single view, is not used.
    if (updateError) {
        service->deleteViewObject(left);
        service->deleteViewObject(right);
        return badRequest(std::move(updateError));
    }
    Json::Value pair(Json::arrayValue);
    for (const Yx::Uuid& side : {left, right}) {
        Json::Value json;
        // The reply is sent after the loop, so a side that cannot be read still leads to one error
        // reply and not to a partial array.
        if (Yx::ErrorPtr readError = service->getViewObject(side, json))
            return badRequest(std::move(readError));
        pair.append(json);
    }
    request.sendResponse(Reqhub::StatusCode::OK, pair);
    return nullptr;
}

// Shows the tree view and then looks for it among the open views, as showTreeView is not used to
// obtain an identifier. The first view whose class is TreeView is taken; a view that cannot be
// read is skipped.
HttpErrorPtr postTreeView(const Json::Value& body, const Service& service, Yx::JsonRequestCallback& request)
{
    Yx::Uuid tree;
    bool found = false;
    try {
        service->showTreeView();
        for (const Yx::Uuid& view : service->getViews()) {
            Json::Value json(Json::objectValue);
            if (!service->getViewObject(view, json) &&
                member(json, Yx::AttrContainer::JSON_ATTR_CLASS) == Json::Value(CLASS_TREE_VIEW)) {
                tree = view;
                found = true;
                break;
            }
        }
    } catch (Yx::UiCallError& unreachable) {
        // An unreachable UI thread arrives as an exception and is turned into the error result
        // creators must return. Other exceptions pass through.
        return internalError(unreachable.takeError());
    }
    if (!found)
        return internalError(makeUnexpectedError("F79D6BB7-948C-4836-9C23-24B3CB9B1194"));
    // The tree view consumes no keys of its own, so only the view type is stripped from the body.
    if (Yx::ErrorPtr error = applyRest(service, tree, restOf(body, {}), false))
        return internalError(std::move(error));
    return replyWithView(request, service, tree, internalError);
}

// Answers a failed get, delete or activate: a view that is gone is the
// request's fault.
void sendViewError(Yx::JsonRequestCallback& request, Yx::ErrorPtr error)
{
    if (isError<Yx::UnknownResourceError>(error))
        request.sendResponse(Reqhub::BadRequestError(std::move(error)));
    else
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
}

// The identifier of the route's view and the view service, or the reply
// that tells why there is none.
Service routeViewAndService(Yx::JsonRequestCallback& request, const char* serviceSiteId, Yx::Uuid& view)
{
    // A null result means the reply has already been sent, either here for a bad identifier or by
    // the service lookup. Callers must then return without answering again.
    if (HttpErrorPtr error = getViewUuidFromViewRoute(request, view)) {
        request.sendResponse(*error);
        return nullptr;
    }
    return getServiceOrAnswer<Yx::IViewService>(request, serviceSiteId);
}

// Activate and delete: the operation on the route's view, answered with an empty object.
void runEmptyReplyOperation(Yx::JsonRequestCallback& request, const char* serviceSiteId,
                            Yx::ErrorPtr (*operation)(const Yx::IViewService&, const Yx::Uuid&))
{
    Yx::Uuid view;
    auto service = routeViewAndService(request, serviceSiteId, view);
    if (!service)
        return;
    // The operation is a plain function pointer, so the lambdas passed in cannot capture anything;
    // all they need comes in as arguments.
    if (Yx::ErrorPtr error = operation(*service, view)) {
        sendViewError(request, std::move(error));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

// Maps the numeric selection mode to the text of the reply, for example 2 to "Subtract". A number
// outside 0 to 3 gives "Undefined" and not an error, so the reply has a text in every case.
const char* selectionModeText(int mode)
{
    switch (mode) {
    case 0: return "New";
    case 1: return "Add";
    case 2: return "Subtract";
    case 3: return "Intersect";
    default: return "Undefined";
    }
}

} // namespace

namespace ViewsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IViewService>(request, "c66a1bb7-5abc-47bd-934e-d662da394f76");
    if (!service)
        return;
    std::vector<Yx::Uuid> views;
    try {
        // Takes the identifiers first and reads the views one by one afterwards, so a view can
        // close between the two steps.
        views = service->getViews();
    } catch (Yx::UiCallError& unreachable) {
        request.sendResponse(Reqhub::InternalServerError(unreachable.takeError()));
        return;
    }
    // Created as an array, so that with no open views the reply is an empty list and not null.
    Json::Value list(Json::arrayValue);
    for (const Yx::Uuid& view : views) {
        Json::Value json(Json::objectValue);
        // A view closed in the meantime is left out.
        if (!service->getViewObject(view, json))
            list.append(std::move(json));
    }
    request.sendResponse(Reqhub::StatusCode::OK, list);
}

// Checks the view type, then hands the whole body to the matching creator. The creator sends the
// success reply; only its errors are sent from here.
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::IViewService>(request, "11EE9F1F-DF6E-4F3B-A282-9D90678E05BC");
    if (!service)
        return;
    const std::string& typeKey = Yx::BaseViewer::JSON_ATTR_VIEW_TYPE;
    if (!hasMember(body, typeKey)) {
        request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(typeKey.c_str())));
        return;
    }
    const Json::Value& type = member(body, typeKey);
    if (!type.isString()) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(typeKey)));
        return;
    }
    using Creator = HttpErrorPtr (*)(const Json::Value&, const Service&, Yx::JsonRequestCallback&);
    // A new view type needs an entry here and a creator that keeps the same contract: reply and
    // return null, or return an error without replying. The texts are matched exactly, including
    // case.
    const std::pair<const std::string*, Creator> creators[] = {
        {&Yx::BaseViewer::JSON_VALUE_VIEW3D, post3dView},
        {&Yx::BaseViewer::JSON_VALUE_CORRESPONDENCE_VIEW, postCorrespondenceView},
        {&Yx::BaseViewer::JSON_VALUE_PLANAR_VIEW, postPlanarView},
        {&Yx::BaseViewer::JSON_VALUE_QUICK_VIEW, postQuickView},
        {&Yx::BaseViewer::JSON_VALUE_SPLIT_VIEW, postSplitView},
        {&Yx::BaseViewer::JSON_VALUE_TREE_VIEW, postTreeView},
    };
    const std::string text = type.asString();
    for (const auto& [value, create] : creators) {
        if (text == *value) {
            if (HttpErrorPtr error = create(body, service, request))
                request.sendResponse(*error);
            return;
        }
    }
    // A text that matches no entry is answered just like a type that is not a string.
    request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(typeKey)));
}

} // namespace ViewsHandler

namespace GlobalViewSettingsHandler {

void get(Yx::JsonRequestCallback& request)
{
    // The service is not used further; the lookup only makes the request fail when there is no
    // view service. The mode itself comes from the current model context.
    if (!getServiceOrAnswer<Yx::IViewService>(request, "AC997BF4-372D-40DB-8154-7822B2F086B0"))
        return;
    Yx::ModelContext* context = getModelContext(Yx::Models::CURRENT);
    if (!context) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("CAF63A2A-9F1F-4A94-8916-8BD90CEB1D41")));
        return;
    }
    Json::Value reply(Json::objectValue);
    reply[SELECTION_MODE] = selectionModeText(static_cast<int>(context->getSelectionMode()));
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace GlobalViewSettingsHandler

namespace ViewActivateHandler {

void post(Yx::JsonRequestCallback& request)
{
    runEmptyReplyOperation(request, "38FBC08B-ED72-4CEC-8B37-C232E8A6293B",
                           [](const Yx::IViewService& s, const Yx::Uuid& v) { return s.activateView(v); });
}

} // namespace ViewActivateHandler

namespace ActiveLeadViewHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IViewService>(request, "711AC936-CE3B-4FF2-AD7D-7FC514D1CE02");
    if (!service)
        return;
    Json::Value json(Json::objectValue);
    // Any error counts as having no active lead view: the client gets "not found" and the error's
    // details are dropped.
    if (service->getActiveLeadViewObject(json)) {
        request.sendResponse(Reqhub::NotFoundError());
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, json);
}

} // namespace ActiveLeadViewHandler

namespace ViewObjectHandler {

void get(Yx::JsonRequestCallback& request)
{
    Yx::Uuid view;
    auto service = routeViewAndService(request, "4C493CB8-3298-456F-BD33-78B65490101A", view);
    if (!service)
        return;
    Json::Value json;
    if (Yx::ErrorPtr error = service->getViewObject(view, json)) {
        sendViewError(request, std::move(error));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, json);
}

// Passes the body on unchanged, whereas creation strips the view type and the consumed keys first.
void put(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    Yx::Uuid view;
    auto service = routeViewAndService(request, "183435fa-9a55-472e-935a-4470c856fc66", view);
    if (!service)
        return;
    if (Yx::ErrorPtr error = service->updateViewObject(view, body)) {
        // sendViewError does not fit here, because it would answer an invalid value as an internal
        // error. In an update such a value comes from the client's body.
        if (isError<Yx::UnknownResourceError>(error) || isError<Yx::InvalidValueError>(error))
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    // The change is made; a view that cannot be read back (closed at once)
    // is still reported, not answered as a null view.
    answerViewJson(request, *service, view);
}

void del(Yx::JsonRequestCallback& request)
{
    runEmptyReplyOperation(request, "13c93033-9b46-4d82-a118-52ee777ab3f8",
                           [](const Yx::IViewService& s, const Yx::Uuid& v) { return s.deleteViewObject(v); });
}

} // namespace ViewObjectHandler

namespace ToggleColorHandler {

// Toggles the colour mode of the route's view and answers the view's JSON as read after the
// change. The request body is ignored.
void post(Yx::JsonRequestCallback& request, const Json::Value&)
{
    // The service is looked up before the route's identifier is read.
    auto service = getServiceOrAnswer<Yx::IViewService>(request, "740b53d2-bf1a-498f-acc0-32efdbc6588b");
    if (!service)
        return;
    Yx::Uuid view;
    if (HttpErrorPtr error = getViewUuidFromViewRoute(request, view)) {
        request.sendResponse(*error);
        return;
    }
    if (Yx::ErrorPtr error = service->toggleColorMode(view)) {
        // A view that does not support the toggle also counts as the request's fault, next to an
        // unknown view and an invalid value.
        if (isError<Yx::InvalidValueError>(error) || isError<Yx::UnknownResourceError>(error) ||
            isError<Yx::UnsupportedError>(error))
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    answerViewJson(request, *service, view);
}

} // namespace ToggleColorHandler

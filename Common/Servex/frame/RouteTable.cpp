/*
 * Holds the application's HTTP and WebSocket routes as one table and hands them to the routing
 * service at startup. Small builder functions turn each line of the table into a RouteRow whose
 * kind always agrees with the type of handler stored in it. routeTable() builds the rows on first
 * use and keeps them, and setupServexRoutes() walks them, using the kind to pick the matching
 * createRoute overload. The routing service must be available before that walk, and so must the
 * channel service if the WebSocket route is to exist.
 */
#include "Servex/frame/RouteTable.h"

#include <memory>

#include "Reqhub/EchoHandler.h"
#include "Servex/cloud/CloudImportHandler.h"
#include "Servex/cloud/TesselLoginHandler.h"
#include "Servex/cloud/TesselUploadHandlers.h"
#include "Servex/devices/OnSiteCompHandlers.h"
#include "Servex/devices/ScannersHandler.h"
#include "Servex/devices/WebAPIHandler.h"
#include "Servex/frame/AppLists.h"
#include "Servex/frame/ChannelService.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/JobHandlers.h"
#include "Servex/frame/LogHandler.h"
#include "Servex/frame/NotificationHandlers.h"
#include "Servex/processing/RegistrationHandlers.h"
#include "Servex/frame/Setup.h"
#include "Servex/frame/StatusBarService.h"
#include "Servex/frame/UiModuleService.h"
#include "Servex/projects/CommandHandler.h"
#include "Servex/projects/FileDialogHandler.h"
#include "Servex/projects/ImageHelper.h"
#include "Servex/projects/ImportService.h"
#include "Servex/projects/ObjectHandler.h"
#include "Servex/projects/PreviewImageHandler.h"
#include "Servex/projects/ProjectLifecycleHandlers.h"
#include "Servex/projects/ProjectQueryHandlers.h"
#include "Servex/projects/ProjectTransferHandlers.h"
#include "Servex/projects/RevisionsHandler.h"
#include "Servex/projects/SelectionHandler.h"
#include "Servex/shell/ApplicationHandler.h"
#include "Servex/shell/AppsHandler.h"
#include "Servex/shell/HtmlToPdfService.h"
#include "Servex/shell/HtmlWindowHandler.h"
#include "Servex/shell/LanguagesHandler.h"
#include "Servex/shell/NewsService.h"
#include "Servex/views/CameraHandlers.h"
#include "Servex/views/ViewHandlers.h"
#include "Servex/shell/SettingsHandler.h"
#include "Servex/processing/MeshService.h"
#include "Servex/processing/PPCService.h"
#include "Servex/shell/ShellHandlers.h"
#include "Servex/views/ScanMapHandler.h"
#include "Servex/views/ExtentHandler.h"
#include "Servex/views/PointCloudVisibilityService.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

namespace {

using M = Reqhub::RequestMethod;
using K = RouteRow::Kind;
// Short names for the last column of the table. The flag belongs to a method and template
// together, not to the template alone: GET on /kv/v1/settings is registered with NO_LOG while PUT
// and DELETE on the same path use LOG.
constexpr LoggingFlag LOG = LOGGING_ON;
constexpr LoggingFlag NO_LOG = LOGGING_OFF;

// Row for a handler that takes the request as a RawHandler, with no JSON layer chosen for it. The
// app list is taken by reference but kept as a pointer, so the argument must outlive the table. A
// temporary list would compile here and leave the row with a dangling pointer.
RouteRow raw(M method, const wchar_t* path, Reqhub::RawHandler handler, const AppList& apps, LoggingFlag logging)
{
    // K::Raw and the RawHandler must be set together. The registration loop reads the variant with
    // std::get by type, which throws std::bad_variant_access when the kind names a different
    // alternative from the one stored. Building rows only through these helpers keeps the pair
    // consistent.
    return {method, path, K::Raw, &apps, logging, std::move(handler)};
}

// Row for a handler that gets no parsed body. The choice between this and body() follows the
// handler's signature, not the HTTP method: POST /kv/v1/project/close is a json row, while DELETE
// /kv/v1/settings is a body row.
RouteRow json(M method, const wchar_t* path, JsonHandler handler, const AppList& apps, LoggingFlag logging)
{
    // The kind is stored beside the handler because the loop switches on it, and the switch then
    // fixes the static type that selects the createRoute overload.
    return {method, path, K::Json, &apps, logging, std::move(handler)};
}

// Row for a handler that receives its request body as parsed JSON. By the rules of
// RestrictedRouter::parseJsonBody an empty body becomes null and an array is as acceptable as an
// object, so such a handler has to cope with more than objects. A bare number such as 5 is
// refused.
RouteRow body(M method, const wchar_t* path, JsonBodyHandler handler, const AppList& apps, LoggingFlag logging)
{
    // K::JsonBody leads to the JsonBodyHandler overload, which is how the router comes to know
    // that this method and template take a JSON body. Marking the row K::Json instead would make
    // the std::get in the loop throw.
    return {method, path, K::JsonBody, &apps, logging, std::move(handler)};
}

// Row for a WebSocket endpoint. It takes no handler because the factory depends on the channel
// service, which is looked up only at registration, whereas the table can be built without any
// service present.
RouteRow websocket(const wchar_t* path, const AppList& apps)
{
    // GET is the method of a WebSocket opening handshake, but here it only fills the field:
    // neither the method nor the logging flag of this row is passed to createRoute. The
    // std::monostate marks the handler as empty, so no std::get for a handler type may be applied
    // to this row.
    return {M::GET, path, K::WebSocket, &apps, NO_LOG, std::monostate{}};
}

// Builds all rows by value; the braced list is copied into the vector, so the handlers have to be
// copyable. Row order does not settle overlaps in RestrictedRouter, which takes the first match by
// template text. For /kv/v1/views/settings both that literal and /kv/v1/views/{uuid} match, and
// the literal wins because 's' (0x73) sorts before '{' (0x7B). The winning template also decides
// the methods: PUT /kv/v1/projects/search finds the search template, which has only GET, and does
// not fall through to /kv/v1/projects/{path}.
std::vector<RouteRow> buildTable()
{
    // A reference and not a copy, since the builders store the address of what they are given.
    // Through the reference that is the address of the shared list itself, which stays valid after
    // this function returns; a local copy would be gone by the time the rows are registered.
    const AppList& all = ALL_APPS;
    // Used by the four registrations rows. In an application missing from the list,
    // RestrictedRouter still registers such method routes but answers them with 403, so a client
    // can tell them from an unknown path.
    const AppList& noBriskGather = ALL_APPS_NO_BRISK_AND_GATHER;
    // method, template, handler, apps, logging; in registration order.
    return {
        raw(M::GET,     L"/kv/v1/echo",                  EchoHandler::processAll,       all, LOG),
        raw(M::HEAD,    L"/kv/v1/echo",                  EchoHandler::processAll,       all, LOG),
        raw(M::POST,    L"/kv/v1/echo",                  EchoHandler::processAll,       all, LOG),
        raw(M::PUT,     L"/kv/v1/echo",                  EchoHandler::processAll,       all, LOG),
        raw(M::PATCH,   L"/kv/v1/echo",                  EchoHandler::processAll,       all, LOG),
        raw(M::DELETE,  L"/kv/v1/echo",                  EchoHandler::processAll,       all, LOG),
        raw(M::OPTIONS, L"/kv/v1/echo",                  EchoHandler::processAll,       all, LOG),
        body(M::POST,   L"/kv/v1/command",               CommandHandler::post,          all, NO_LOG),
        body(M::POST,   L"/kv/v1/project/open",          ProjectOpenHandler::post,      all, LOG),
        body(M::POST,   L"/kv/v1/revisions/open",        RevisionsHandler::post,        all, LOG),
        json(M::POST,   L"/kv/v1/project/close",         ProjectCloseHandler::post,     all, LOG),
        body(M::POST,   L"/kv/v1/project/save",          ProjectSaveHandler::post,      all, LOG),
        body(M::POST,   L"/kv/v1/project/create",        ProjectCreateHandler::post,    all, LOG),
        body(M::POST,   L"/kv/v1/dialogs/file",          FileDialogHandler::post,       all, LOG),
        json(M::GET,    L"/kv/v1/objects",               ObjectListHandler::get,        all, NO_LOG),
        body(M::POST,   L"/kv/v1/objects",               ObjectListHandler::post,       all, LOG),
        json(M::GET,    L"/kv/v1/objects/{uuid}",        ObjectHandler::get,            all, LOG),
        body(M::PUT,    L"/kv/v1/objects/{uuid}",        ObjectHandler::put,            all, LOG),
        body(M::DELETE, L"/kv/v1/objects/{uuid}",        ObjectHandler::del,            all, LOG),
        json(M::POST,   L"/kv/v1/selections/clear",      SelectionHandler::post,        all, LOG),
        body(M::GET,   L"/tessel/import/start",          CloudImportHandler::processAll, all, LOG),
        body(M::POST,  L"/tessel/import/login",          CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/projects",       CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/is-project-manager", CloudImportHandler::processAll, all, LOG),
        body(M::POST,  L"/tessel/import/select-project", CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/categories",     CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/tags",           CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/classes",        CloudImportHandler::processAll, all, LOG),
        body(M::POST,  L"/tessel/import/select-filters", CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/objects-to-create", CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/objects-to-update", CloudImportHandler::processAll, all, LOG),
        body(M::POST,  L"/tessel/import/select-objects", CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/created-objects", CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/updated-objects", CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/import-errors",  CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/import-failures", CloudImportHandler::processAll, all, LOG),
        body(M::POST,  L"/tessel/import/locate",         CloudImportHandler::processAll, all, LOG),
        body(M::GET,   L"/tessel/import/save-report",    CloudImportHandler::processAll, all, LOG),
        body(M::POST,   L"/kv/v1/tessel/login",          TesselLoginHandler::login,     all, LOG),
        body(M::POST,   L"/kv/v1/tessel/logout",         TesselLoginHandler::logout,    all, LOG),
        body(M::GET,    L"/kv/v1/tessel/whoami",         TesselLoginHandler::whoAmI,    all, LOG),
        body(M::GET,    L"/kv/v1/tessel/projects",       TesselProjectListHandler::get, all, LOG),
        body(M::POST,   L"/kv/v1/tessel/upload/points",  TesselUploadPointsHandler::post, all, LOG),
        json(M::GET,    L"/kv/v1/views",                 ViewsHandler::get,             all, LOG),
        body(M::POST,   L"/kv/v1/views",                 ViewsHandler::post,            all, LOG),
        json(M::GET,    L"/kv/v1/views/settings",        GlobalViewSettingsHandler::get, all, NO_LOG),
        json(M::POST,   L"/kv/v1/views/{uuid}/activate", ViewActivateHandler::post,     all, LOG),
        json(M::GET,    L"/kv/v1/views/active-lead",     ActiveLeadViewHandler::get,    all, NO_LOG),
        json(M::GET,    L"/kv/v1/views/{uuid}",          ViewObjectHandler::get,        all, LOG),
        body(M::PUT,    L"/kv/v1/views/{uuid}",          ViewObjectHandler::put,        all, LOG),
        json(M::DELETE, L"/kv/v1/views/{uuid}",          ViewObjectHandler::del,        all, LOG),
        body(M::POST,   L"/kv/v1/views/{uuid}/camera/flytopoint",         FlyToPointHandler::post,    all, LOG),
        body(M::POST,   L"/kv/v1/views/{uuid}/camera/rotationpoint",      RotationPointHandler::post, all, LOG),
        body(M::POST,   L"/kv/v1/views/{uuid}/camera/viewall",            CameraViewAllHandler::post, all, LOG),
        body(M::POST,   L"/kv/v1/views/{uuid}/camera/lastcameraposition", ActivateLastCameraPositionHandler::post, all, LOG),
        body(M::POST,   L"/kv/v1/views/{uuid}/togglecolor",               ToggleColorHandler::post,   all, LOG),
        json(M::GET,    L"/kv/v1/registrations/{uuid}/pointstatistics", RegistrationTensionPointStatisticsHandler::get, noBriskGather, LOG),
        json(M::GET,    L"/kv/v1/registrations/{uuid}/targetstatistics", RegistrationTensionTargetStatisticsHandler::get, noBriskGather, LOG),
        body(M::POST,   L"/kv/v1/registrations/{uuid}/lockrecursive", RegistrationLockHandler::post, noBriskGather, LOG),
        body(M::POST,   L"/kv/v1/registrations/correspondences/force", TargetCorrespondenceHandler::post, noBriskGather, LOG),
        json(M::GET,    L"/kv/v1/notifications",         NotificationsHandler::get,     all, NO_LOG),
        json(M::GET,    L"/kv/v1/notifications/{id}",    NotificationObjectHandler::get, all, LOG),
        raw(M::GET,     L"/kv/v1/scans/{uuid}/previewimage", PreviewImageHandler::get,  all, NO_LOG),
        json(M::GET,    L"/kv/v1/images/file/{filepath}", ImageFileHandler::get,        all, NO_LOG),
        raw(M::GET,     L"/kv/v1/images/{uuid}",         ImageHandler::get,             all, LOG),
        body(M::POST,   L"/kv/v1/scans/{uuid}/unload",   UnloadScanHandler::post,       all, LOG),
        body(M::POST,   L"/kv/v1/maps",                  ScanMapListHandler::post,      all, LOG),
        json(M::GET,    L"/kv/v1/maps/{uuid}",           ScanMapObjectHandler::get,     all, NO_LOG),
        json(M::PUT,    L"/kv/v1/maps/{uuid}",           ScanMapObjectHandler::put,     all, LOG),
        json(M::DELETE, L"/kv/v1/maps/{uuid}",           ScanMapObjectHandler::del,     all, LOG),
        raw(M::GET,     L"/kv/v1/maps/{uuid}/{z}/{y}/{x}", ScanMapTileHandler::get,     all, LOG),
        body(M::POST,   L"/kv/v1/projects",              ProjectListHandler::post,      all, LOG),
        json(M::GET,    L"/kv/v1/projects/search",       ProjectSearchHandler::get,     all, NO_LOG),
        json(M::GET,    L"/kv/v1/projects/current",      CurrentProjectHandler::get,    all, NO_LOG),
        json(M::GET,    L"/kv/v1/projects/recent",       RecentProjectsHandler::get,    all, NO_LOG),
        json(M::GET,    L"/kv/v1/projects/is-loaded",    IsProjectLoadedHandler::get,   all, NO_LOG),
        json(M::GET,    L"/kv/v1/projects/is-read-only", IsProjectReadOnlyHandler::get, all, NO_LOG),
        body(M::PUT,    L"/kv/v1/projects/{path}",       ProjectHandler::put,           all, NO_LOG),
        json(M::GET,    L"/kv/v1/projects/{path}/previewimage", ProjectPreviewImageHandler::get, all, NO_LOG),
        body(M::POST,   L"/kv/v1/projects/{path}/previewimage", ProjectPreviewImageHandler::post, all, NO_LOG),
        json(M::GET,    L"/kv/v1/settings",              SettingsHandler::get,          all, NO_LOG),
        body(M::PUT,    L"/kv/v1/settings",              SettingsHandler::put,          all, LOG),
        body(M::DELETE, L"/kv/v1/settings",              SettingsHandler::del,          all, LOG),
        json(M::POST,   L"/kv/v1/globalreset",           GlobalResetHandler::post,      all, LOG),
        json(M::GET,    L"/kv/v1/apps",                  AppsHandler::get,              all, LOG),
        json(M::GET,    L"/kv/v1/apps/{app}/icon",       IconHandler::get,              all, NO_LOG),
        json(M::GET,    L"/kv/v1/apps/{app}/tasks/{task}/icon", IconHandler::get,       all, NO_LOG),
        body(M::POST,   L"/kv/v1/open",                  OpenHandler::post,             all, LOG),
        body(M::POST,   L"/kv/v1/import",                ImportHandler::post,           all, LOG),
        body(M::POST,   L"/kv/v1/dialogs/color",         ColorPickerHandler::post,      all, LOG),
        json(M::POST,   L"/kv/v1/help",                  HelpHandler::post,             all, LOG),
        json(M::GET,    L"/kv/v1/view3dprojectpointcloudextent", View3dProjectPointCloudExtentHandler::get, all, NO_LOG),
        json(M::GET,    L"/kv/v1/projectpointcloud",     PPCHandler::get,               all, LOG),
        body(M::POST,   L"/kv/v1/projectpointcloud",     PPCHandler::post,              all, LOG),
        json(M::GET,    L"/kv/v1/application",           ApplicationHandler::get,       all, NO_LOG),
        body(M::POST,   L"/kv/v1/meshes",                CreateMeshHandler::post,       all, LOG),
        body(M::POST,   L"/kv/v1/meshes/{uuid}/export",  ExportMeshHandler::post,       all, LOG),
        json(M::POST,   L"/kv/v1/onsitecompensation/orientate", OnSiteCompOrientHandler::post, all, LOG),
        json(M::POST,   L"/kv/v1/onsitecompensation/start", OnSiteCompHandler::post,    all, LOG),
        json(M::GET,    L"/kv/v1/onsitecompensation/scanner", OnSiteCompScannerHandler::get, all, LOG),
        body(M::POST,   L"/kv/v1/onsitecompensation/scanner", OnSiteCompScannerHandler::post, all, LOG),
        json(M::DELETE, L"/kv/v1/onsitecompensation/scanner", OnSiteCompScannerHandler::del, all, LOG),
        json(M::POST,   L"/kv/v1/onsitecompensation/applycompensation", ApplyOnSiteCompHandler::post, all, LOG),
        json(M::GET,    L"/kv/v1/scanners/{ip}",         ScannersHandler::get,          all, LOG),
        json(M::GET,    L"/kv/v1/jobs",                  JobsHandler::get,              all, NO_LOG),
        body(M::POST,   L"/kv/v1/jobs",                  JobsHandler::post,             all, LOG),
        json(M::GET,    L"/kv/v1/jobs/{uuid}",           JobDetailsHandler::get,        all, LOG),
        json(M::DELETE, L"/kv/v1/jobs/{uuid}",           JobDetailsHandler::del,        all, LOG),
        body(M::POST,   L"/kv/v1/htmltopdf",             HtmlToPdfHandler::post,        all, LOG),
        raw(M::GET,     L"/kv/v1/serverstats",           ServerStatsHandler::get,       DEVELOPER_ONLY, LOG),
        body(M::POST,   L"/kv/v1/webapi",                WebAPIHandler::post,           KAVEN_ONLY, LOG),
        json(M::DELETE, L"/kv/v1/webapi",                WebAPIHandler::del,            KAVEN_ONLY, LOG),
        json(M::GET,    L"/kv/v1/languages",             LanguagesHandler::get,         all, LOG),
        body(M::POST,   L"/kv/v1/log",                   LogHandler::post,              all, NO_LOG),
        json(M::GET,    L"/kv/v1/news",                  NewsHandler::get,              all, LOG),
        json(M::DELETE, L"/kv/v1/news/{uuid}",           SingleNewsHandler::del,        all, LOG),
        json(M::POST,   L"/kv/v1/htmlwindow/init",       HtmlWindowHandler::Initialize::post, all, LOG),
        body(M::POST,   L"/kv/v1/htmlwindow",            HtmlWindowHandler::post,       all, LOG),
        body(M::PATCH,  L"/kv/v1/htmlwindow/{uuid}",     HtmlWindowHandler::patch,      all, LOG),
        json(M::GET,    L"/kv/v1/htmlwindow",            HtmlWindowHandler::WindowList::get, all, LOG),
        json(M::GET,    L"/kv/v1/htmlwindow/{uuid}",     HtmlWindowHandler::get,        all, LOG),
        json(M::DELETE, L"/kv/v1/htmlwindow/{uuid}",     HtmlWindowHandler::del,        all, LOG),
        json(M::POST,   L"/kv/v1/htmlwindow/{uuid}/bringtofront", HtmlWindowHandler::BringToFront::post, all, LOG),
        body(M::POST,   L"/kv/v1/logglyoptchoice",       LogglyOptChoiceHandler::post,  all, LOG),
        websocket(      L"/kv/v1/channel/{id}",                                         all),
        json(M::GET,    L"/kv/v1/modules",               UiModulesHandler::get,         all, LOG),
        body(M::POST,   L"/kv/v1/ppc_visibility",        PcVisibilityHandler::post,     all, LOG),
        json(M::GET,    L"/kv/v1/ppc_visibility",        PcVisibilityHandler::get,      all, LOG),
        body(M::PUT,    L"/kv/v1/statusbar",             StatusBarHandler::put,         all, LOG),
        body(M::POST,   L"/kv/v1/statusbar",             StatusBarHandler::post,        all, LOG),
        json(M::DELETE, L"/kv/v1/statusbar",             StatusBarHandler::clear,       all, LOG),
    };
}

// Creates one channel handler per connection, all on the channel service
// found when the route was registered.
Reqhub::WebsocketHandlerFactory channelHandlerFactory(std::shared_ptr<IChannelService> channels)
{
    // The lambda holds its own shared_ptr, so the channel service lives at least as long as the
    // router keeps the factory. Each call makes a new handler owned by the caller, while the
    // service behind the handlers is the same one for every connection.
    return [channels]() -> std::unique_ptr<Reqhub::WebsocketHandler> {
        return std::make_unique<ChannelHandler>(channels);
    };
}

} // namespace

// Gives read-only access to the one shared table. The reference stays valid until static objects
// are destroyed at program exit, so callers can keep it without copying the rows.
const std::vector<RouteRow>& routeTable()
{
    // A function-local static is initialised exactly once, on the first call, even when several
    // threads arrive together. It also delays the work until the table is asked for, rather than
    // running it among the static initialisers of other source files.
    static const std::vector<RouteRow> table = buildTable();
    return table;
}

// Registers every row with the routing service. Services must be in place before the call, because
// each is looked up once here and a service added later does not bring its routes in. Rows are
// read through const references, so handlers are copied out and the table stays intact.
void setupServexRoutes()
{
    auto routing = ServiceLocator::getService<IKavenRoutingService>();
    // Without a routing service nothing is registered, and the void return means the caller gets
    // no sign of it.
    if (!routing)
        return;
    // Results are not looked at: the table has no conflicting rows, and a
    // refused row (a route not available in this app) is meant to be absent.
    for (const auto& row : routeTable()) {
        const RV_1_1::String path(row.pathTemplate);
        // There is no default branch, so a new Kind needs its own case here; otherwise its rows
        // would be passed over and their paths stay unregistered.
        switch (row.kind) {
        case K::Raw:
            routing->createRoute(row.method, path, std::get<Reqhub::RawHandler>(row.handler), *row.apps, row.logging);
            break;
        case K::Json:
            routing->createRoute(row.method, path, std::get<JsonHandler>(row.handler), *row.apps, row.logging);
            break;
        case K::JsonBody:
            routing->createRoute(row.method, path, std::get<JsonBodyHandler>(row.handler), *row.apps, row.logging);
            break;
        // This overload takes a narrow template string and a factory instead of a method and
        // handler, hence the stringAnsi() conversion. Unlike a method route, a factory route that
        // the app list excludes is not registered by RestrictedRouter at all, so it does not
        // answer 403.
        case K::WebSocket:
            // Without a channel service the route could serve nothing; it is left out.
            if (auto channels = ServiceLocator::getService<IChannelService>())
                routing->createRoute(path.stringAnsi(), channelHandlerFactory(channels), *row.apps);
            break;
        }
    }
}

} // namespace Yx

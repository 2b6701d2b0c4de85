// End-to-end tests of the host's start-up path: services, route table,
// per-app gating and tear-down, over the real server.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Host/services/HtmlWindowService.h"
#include "Host/services/ScanDataRepositoryService.h"
#include "Host/services/TiledScanMapService.h"
#include "Servex/frame/AppLists.h"
#include "Servex/frame/ChannelService.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/JobService.h"
#include "Servex/frame/NotificationService.h"
#include "Servex/frame/RouteTable.h"
#include "Servex/frame/Setup.h"
#include "Host/log/Log.h"
#include "Servex/frame/RoutingService.h"
#include "Servex/frame/StatusBarService.h"
#include "Servex/frame/UiModuleService.h"
#include "Servex/projects/ProjectsService.h"
#include "Servex/shell/AppsService.h"
#include "Servex/shell/HtmlToPdfService.h"
#include "Servex/projects/ImportService.h"
#include "Servex/shell/NewsService.h"
#include "Servex/views/VRService.h"
#include "Servex/views/ViewService.h"
#include "Servex/shell/SettingsService.h"
#include "Servex/views/PointCloudVisibilityService.h"
#include "Servex/devices/OnSiteCompService.h"
#include "Servex/processing/MeshService.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

using testsupport::ServexHost;
using testsupport::httpRequest;
using Yx::ServiceLocator;

namespace {

// Gives one flag per interface, in a fixed order, so that a failed comparison shows by its
// position which service is missing. A service added to the set-up needs its own line here to be
// covered.
std::vector<bool> builtServicesFound()
{
    return {
        ServiceLocator::getService<Yx::IKavenRoutingService>() != nullptr,
        ServiceLocator::getService<Yx::IViewService>() != nullptr,
        ServiceLocator::getService<Yx::INotificationService>() != nullptr,
        ServiceLocator::getService<Yx::IHttpService>() != nullptr,
        ServiceLocator::getService<Yx::IProjectsService>() != nullptr,
        ServiceLocator::getService<Yx::ISettingsService>() != nullptr,
        ServiceLocator::getService<Yx::IAppsService>() != nullptr,
        ServiceLocator::getService<Yx::IImportService>() != nullptr,
        ServiceLocator::getService<Yx::IMeshService>() != nullptr,
        ServiceLocator::getService<Yx::IOnSiteCompService>() != nullptr,
        ServiceLocator::getService<Yx::IJobService>() != nullptr,
        ServiceLocator::getService<Yx::IHtmlToPdfService>() != nullptr,
        ServiceLocator::getService<Yx::ITiledScanMapService>() != nullptr,
        ServiceLocator::getService<Yx::IScanDataRepositoryService>() != nullptr,
        ServiceLocator::getService<Yx::INewsService>() != nullptr,
        ServiceLocator::getService<Yx::IVRService>() != nullptr,
        ServiceLocator::getService<Yx::IHtmlWindowService>() != nullptr,
        ServiceLocator::getService<IChannelService>() != nullptr,
        ServiceLocator::getService<Yx::IUiModuleService>() != nullptr,
        ServiceLocator::getService<Yx::IPcVisibilityService>() != nullptr,
        ServiceLocator::getService<Yx::IStatusBarService>() != nullptr,
    };
}

} // namespace

TEST(Startup, ServicesResolveAfterSetUpAndStayAfterTearDown)
{
    ServexHost host;
    // The second call only supplies the length, so the expected vector of trues grows with the
    // list and no count has to be kept in step.
    EXPECT_EQ(builtServicesFound(), std::vector<bool>(builtServicesFound().size(), true));
    // The routing service is registered under its first interface only.
    EXPECT_EQ(ServiceLocator::getService<Yx::IWebAPIRoutingService>(), nullptr);

    // Tearing down the library is not the end of the host: the services must stay registered and,
    // as the request below shows, the server must still answer.
    host.tearDownLibrary();
    EXPECT_EQ(builtServicesFound(), std::vector<bool>(builtServicesFound().size(), true));
    EXPECT_EQ(httpRequest("GET", host.url("/kv/v1/jobs")).status, 200);
}

TEST(Startup, JobSetUpWithoutJobServiceDoesNothing)
{
    // The locator is shared by the whole process, so whatever an earlier test left in it is
    // removed first. No host is created in this test.
    ServiceLocator::clear();
    Yx::setupServexJobs();
    // Taking the jobs down must also be harmless when the job service was never there.
    Yx::unregisterServexJobs();
    Yx::setupServexRoutes(); // no routing service: nothing happens
    // None of the three calls may have registered anything, not even as a side effect of looking
    // for a service.
    EXPECT_TRUE(ServiceLocator::services.empty());
}

// The rows that are built, as the route table must hold them. A row that
// goes missing or changes is caught here.
TEST(RouteTable, HoldsTheBuiltRowsInOrder)
{
    using K = Yx::RouteRow::Kind;
    using M = Reqhub::RequestMethod;
    // One expected row. `apps` points to the list itself and is compared by address, so a
    // different list with the same names would fail. `logging` is the row's enum value as a plain
    // number.
    struct Expected {
        M method;
        std::wstring path;
        K kind;
        const Yx::AppList* apps;
        int logging;
    };
    // Short names for the two lists used by most rows; the remaining rows name their list
    // directly.
    const auto* all = &Yx::ALL_APPS;
    const auto* noBriskGather = &Yx::ALL_APPS_NO_BRISK_AND_GATHER;
    // Compared with the real table index by index, so a new route has to be entered here at the
    // same position. A row inserted in only one of the two already fails the size check. Fixed
    // paths such as views/settings stand before the pattern views/{uuid} that would also fit them.
    const std::vector<Expected> expected = {
        {M::GET, L"/kv/v1/echo", K::Raw, all, 1},
        {M::HEAD, L"/kv/v1/echo", K::Raw, all, 1},
        {M::POST, L"/kv/v1/echo", K::Raw, all, 1},
        {M::PUT, L"/kv/v1/echo", K::Raw, all, 1},
        {M::PATCH, L"/kv/v1/echo", K::Raw, all, 1},
        {M::DELETE, L"/kv/v1/echo", K::Raw, all, 1},
        {M::OPTIONS, L"/kv/v1/echo", K::Raw, all, 1},
        {M::POST, L"/kv/v1/command", K::JsonBody, all, 0},
        {M::POST, L"/kv/v1/project/open", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/revisions/open", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/project/close", K::Json, all, 1},
        {M::POST, L"/kv/v1/project/save", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/project/create", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/dialogs/file", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/objects", K::Json, all, 0},
        {M::POST, L"/kv/v1/objects", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/objects/{uuid}", K::Json, all, 1},
        {M::PUT, L"/kv/v1/objects/{uuid}", K::JsonBody, all, 1},
        {M::DELETE, L"/kv/v1/objects/{uuid}", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/selections/clear", K::Json, all, 1},
        {M::GET, L"/tessel/import/start", K::JsonBody, all, 1},
        {M::POST, L"/tessel/import/login", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/projects", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/is-project-manager", K::JsonBody, all, 1},
        {M::POST, L"/tessel/import/select-project", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/categories", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/tags", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/classes", K::JsonBody, all, 1},
        {M::POST, L"/tessel/import/select-filters", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/objects-to-create", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/objects-to-update", K::JsonBody, all, 1},
        {M::POST, L"/tessel/import/select-objects", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/created-objects", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/updated-objects", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/import-errors", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/import-failures", K::JsonBody, all, 1},
        {M::POST, L"/tessel/import/locate", K::JsonBody, all, 1},
        {M::GET, L"/tessel/import/save-report", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/tessel/login", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/tessel/logout", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/tessel/whoami", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/tessel/projects", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/tessel/upload/points", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/views", K::Json, all, 1},
        {M::POST, L"/kv/v1/views", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/views/settings", K::Json, all, 0},
        {M::POST, L"/kv/v1/views/{uuid}/activate", K::Json, all, 1},
        {M::GET, L"/kv/v1/views/active-lead", K::Json, all, 0},
        {M::GET, L"/kv/v1/views/{uuid}", K::Json, all, 1},
        {M::PUT, L"/kv/v1/views/{uuid}", K::JsonBody, all, 1},
        {M::DELETE, L"/kv/v1/views/{uuid}", K::Json, all, 1},
        {M::POST, L"/kv/v1/views/{uuid}/camera/flytopoint", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/views/{uuid}/camera/rotationpoint", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/views/{uuid}/camera/viewall", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/views/{uuid}/camera/lastcameraposition", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/views/{uuid}/togglecolor", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/registrations/{uuid}/pointstatistics", K::Json, noBriskGather, 1},
        {M::GET, L"/kv/v1/registrations/{uuid}/targetstatistics", K::Json, noBriskGather, 1},
        {M::POST, L"/kv/v1/registrations/{uuid}/lockrecursive", K::JsonBody, noBriskGather, 1},
        {M::POST, L"/kv/v1/registrations/correspondences/force", K::JsonBody, noBriskGather, 1},
        {M::GET, L"/kv/v1/notifications", K::Json, all, 0},
        {M::GET, L"/kv/v1/notifications/{id}", K::Json, all, 1},
        {M::GET, L"/kv/v1/scans/{uuid}/previewimage", K::Raw, all, 0},
        {M::GET, L"/kv/v1/images/file/{filepath}", K::Json, all, 0},
        {M::GET, L"/kv/v1/images/{uuid}", K::Raw, all, 1},
        {M::POST, L"/kv/v1/scans/{uuid}/unload", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/maps", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/maps/{uuid}", K::Json, all, 0},
        {M::PUT, L"/kv/v1/maps/{uuid}", K::Json, all, 1},
        {M::DELETE, L"/kv/v1/maps/{uuid}", K::Json, all, 1},
        {M::GET, L"/kv/v1/maps/{uuid}/{z}/{y}/{x}", K::Raw, all, 1},
        {M::POST, L"/kv/v1/projects", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/projects/search", K::Json, all, 0},
        {M::GET, L"/kv/v1/projects/current", K::Json, all, 0},
        {M::GET, L"/kv/v1/projects/recent", K::Json, all, 0},
        {M::GET, L"/kv/v1/projects/is-loaded", K::Json, all, 0},
        {M::GET, L"/kv/v1/projects/is-read-only", K::Json, all, 0},
        {M::PUT, L"/kv/v1/projects/{path}", K::JsonBody, all, 0},
        {M::GET, L"/kv/v1/projects/{path}/previewimage", K::Json, all, 0},
        {M::POST, L"/kv/v1/projects/{path}/previewimage", K::JsonBody, all, 0},
        {M::GET, L"/kv/v1/settings", K::Json, all, 0},
        {M::PUT, L"/kv/v1/settings", K::JsonBody, all, 1},
        {M::DELETE, L"/kv/v1/settings", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/globalreset", K::Json, all, 1},
        {M::GET, L"/kv/v1/apps", K::Json, all, 1},
        {M::GET, L"/kv/v1/apps/{app}/icon", K::Json, all, 0},
        {M::GET, L"/kv/v1/apps/{app}/tasks/{task}/icon", K::Json, all, 0},
        {M::POST, L"/kv/v1/open", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/import", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/dialogs/color", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/help", K::Json, all, 1},
        {M::GET, L"/kv/v1/view3dprojectpointcloudextent", K::Json, all, 0},
        {M::GET, L"/kv/v1/projectpointcloud", K::Json, all, 1},
        {M::POST, L"/kv/v1/projectpointcloud", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/application", K::Json, all, 0},
        {M::POST, L"/kv/v1/meshes", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/meshes/{uuid}/export", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/onsitecompensation/orientate", K::Json, all, 1},
        {M::POST, L"/kv/v1/onsitecompensation/start", K::Json, all, 1},
        {M::GET, L"/kv/v1/onsitecompensation/scanner", K::Json, all, 1},
        {M::POST, L"/kv/v1/onsitecompensation/scanner", K::JsonBody, all, 1},
        {M::DELETE, L"/kv/v1/onsitecompensation/scanner", K::Json, all, 1},
        {M::POST, L"/kv/v1/onsitecompensation/applycompensation", K::Json, all, 1},
        {M::GET, L"/kv/v1/scanners/{ip}", K::Json, all, 1},
        {M::GET, L"/kv/v1/jobs", K::Json, all, 0},
        {M::POST, L"/kv/v1/jobs", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/jobs/{uuid}", K::Json, all, 1},
        {M::DELETE, L"/kv/v1/jobs/{uuid}", K::Json, all, 1},
        {M::POST, L"/kv/v1/htmltopdf", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/serverstats", K::Raw, &Yx::DEVELOPER_ONLY, 1},
        {M::POST, L"/kv/v1/webapi", K::JsonBody, &Yx::KAVEN_ONLY, 1},
        {M::DELETE, L"/kv/v1/webapi", K::Json, &Yx::KAVEN_ONLY, 1},
        {M::GET, L"/kv/v1/languages", K::Json, all, 1},
        {M::POST, L"/kv/v1/log", K::JsonBody, all, 0},
        {M::GET, L"/kv/v1/news", K::Json, all, 1},
        {M::DELETE, L"/kv/v1/news/{uuid}", K::Json, all, 1},
        {M::POST, L"/kv/v1/htmlwindow/init", K::Json, all, 1},
        {M::POST, L"/kv/v1/htmlwindow", K::JsonBody, all, 1},
        {M::PATCH, L"/kv/v1/htmlwindow/{uuid}", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/htmlwindow", K::Json, all, 1},
        {M::GET, L"/kv/v1/htmlwindow/{uuid}", K::Json, all, 1},
        {M::DELETE, L"/kv/v1/htmlwindow/{uuid}", K::Json, all, 1},
        {M::POST, L"/kv/v1/htmlwindow/{uuid}/bringtofront", K::Json, all, 1},
        {M::POST, L"/kv/v1/logglyoptchoice", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/channel/{id}", K::WebSocket, all, 0},
        {M::GET, L"/kv/v1/modules", K::Json, all, 1},
        {M::POST, L"/kv/v1/ppc_visibility", K::JsonBody, all, 1},
        {M::GET, L"/kv/v1/ppc_visibility", K::Json, all, 1},
        {M::PUT, L"/kv/v1/statusbar", K::JsonBody, all, 1},
        {M::POST, L"/kv/v1/statusbar", K::JsonBody, all, 1},
        {M::DELETE, L"/kv/v1/statusbar", K::Json, all, 1},
    };
    const auto& table = Yx::routeTable();
    // Must be fatal, since the loop runs over the table's size and uses the same index for
    // `expected`.
    ASSERT_EQ(table.size(), expected.size());
    for (size_t i = 0; i < table.size(); ++i) {
        // Adds the row's index to each failure message, because the checks below do not name the
        // row.
        SCOPED_TRACE(i);
        EXPECT_EQ(std::wstring(table[i].pathTemplate), expected[i].path);
        EXPECT_EQ(table[i].kind, expected[i].kind);
        EXPECT_EQ(table[i].apps, expected[i].apps);
        // A WebSocket row is not matched by method or logging, so the GET and 0 in its expected
        // entry are only there to fill the fields.
        if (expected[i].kind != K::WebSocket) {
            EXPECT_EQ(table[i].method, expected[i].method);
            EXPECT_EQ(static_cast<int>(table[i].logging), expected[i].logging);
        }
    }

    // Every row is registered in the router of the running host.
    ServexHost host({"YxKaven", {}, {}});
    // From here on the test leaves the static table and asks the router that the host's start-up
    // has filled.
    auto router = ServiceLocator::getService<Yx::IKavenRoutingService>()->getRouter();
    for (const auto& row : table) {
        const std::string tmpl = RV_1_1::String(row.pathTemplate).stringAnsi();
        // Turns a template into a path that fits it by replacing each placeholder with "p1":
        // "/kv/v1/maps/{uuid}/{z}/{y}/{x}" becomes "/kv/v1/maps/p1/p1/p1/p1". The pattern takes
        // lower-case names only, so a placeholder with a capital, a digit or an underscore would
        // stay as it is.
        const std::string path = std::regex_replace(tmpl, std::regex("\\{[a-z]+\\}"), "p1");
        SCOPED_TRACE(tmpl);
        const Reqhub::Route* route = nullptr;
        if (row.kind == K::WebSocket) {
            // The type of the last argument selects the overload: a factory looks among the
            // WebSocket routes, a handler list among the ordinary ones.
            Reqhub::WebsocketHandlerFactory factory;
            ASSERT_TRUE(router->findRoute(path, route, factory));
            // The route could be found with an empty factory, which could not create a handler, so
            // the factory itself is checked too.
            EXPECT_TRUE(static_cast<bool>(factory));
        } else {
            // The list covers the methods registered for the path. Several rows can share one
            // path, as GET, PUT and DELETE do on "/kv/v1/views/{uuid}", so the row's own method
            // has to be searched for.
            Reqhub::MethodHandlerList handlers;
            ASSERT_TRUE(router->findRoute(path, route, handlers));
            bool found = false;
            for (const auto& h : handlers)
                found = found || h.first == row.method;
            EXPECT_TRUE(found);
        }
        ASSERT_NE(route, nullptr);
        // Finding some route is not enough. "/kv/v1/views/settings" also fits
        // "/kv/v1/views/{uuid}", and comparing the templates shows that the row's own route was
        // reached.
        EXPECT_EQ(route->getTemplate(), tmpl);
    }
}

// Availability per running application.
TEST(RouteTable, GatingMatrix)
{
    // One running application and the answers it must get from three routes: one limited to
    // developers, one open to the listed apps, and one that is a WebSocket.
    struct Case {
        std::string app;
        long stats;   // GET /kv/v1/serverstats
        long jobs;    // GET /kv/v1/jobs
        int channel;  // WebSocket handshake on the channel route
    };
    // The last row shows that ALL_APPS is itself a list: an unknown application is refused even
    // there. An ordinary route refuses with 403, while the channel route answers the handshake
    // with 404, as if it did not exist.
    const std::vector<Case> cases = {
        {"KAVEN", 403, 200, 101},
        {"KAVEN Brisk", 403, 200, 101},
        {"YxKaven", 200, 200, 101},
        {"yxkaven", 200, 200, 101}, // names compare without regard to case
        {"Some Other App", 403, 403, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        // The host is made inside the loop, because the application name is fixed when it is
        // created. It is gone again before the next case starts its own.
        ServexHost host({c.app, {}, {}});
        auto stats = httpRequest("GET", host.url("/kv/v1/serverstats"));
        EXPECT_EQ(stats.status, c.stats);
        // The refusal is compared as raw text, so its indentation and final line break are part of
        // what is checked. An allowed request only has to return an object, since the figures
        // vary.
        if (c.stats == 403)
            EXPECT_EQ(stats.body, "{\n   \"Type\" : \"RestrictedError\"\n}\n");
        else
            EXPECT_TRUE(stats.json().isObject());
        EXPECT_EQ(httpRequest("GET", host.url("/kv/v1/jobs")).status, c.jobs);

        testsupport::WsClient ws;
        // The return value is not checked, because the last case is meant to fail here. The
        // handshake status tells the outcomes apart: 101 means that the connection was switched to
        // WebSocket.
        ws.connect(host.port(), "/kv/v1/channel/a");
        EXPECT_EQ(ws.handshakeStatus(), c.channel);
        // Closed while the host is still alive, since the host is destroyed at the end of the same
        // pass.
        ws.close();
    }
}

TEST(RouteTable, EchoAnswersEveryMethodAndIsLogged)
{
    ServexHost host;
    // HEAD is left out and tested on its own below, because a reply to HEAD carries no body to
    // compare with "ping".
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        SCOPED_TRACE(method);
        // The query plays no part in the echoed body; it is there for the log check below.
        auto r = httpRequest(method, host.url("/kv/v1/echo?x=1"), "ping", {"Content-Type: text/plain"});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ping");
    }
    EXPECT_EQ(httpRequest("HEAD", host.url("/kv/v1/echo")).status, 200);

    bool logged = false;
    // The log holds entries for the other requests as well, so it is searched for one of them, the
    // PATCH. The text has the path without the query, which is found in the attached record. The
    // record is tested before it is used, as an entry may have none.
    for (const auto& e : host.runtime().memoryLog()->entries())
        logged = logged || (e.text == "PATCH /kv/v1/echo" && e.level == 2 && e.record
                            && e.record->toJson()["query"].asString() == "x=1");
    EXPECT_TRUE(logged);
}

TEST(RouteTable, ChannelsRelayThroughTheHost)
{
    ServexHost host;
    // Both clients must name the same channel, "room", to hear each other.
    testsupport::WsClient a, b;
    ASSERT_TRUE(a.connect(host.port(), "/kv/v1/channel/room"));
    ASSERT_TRUE(b.connect(host.port(), "/kv/v1/channel/room"));
    // A member joins its channel just after its handshake; wait until both
    // have joined (b's frame reaches a) before a sends, then drain what b sent.
    bool joined = false;
    // At most 30 rounds, each waiting up to 100 ms for a frame, so the test gives up after about
    // three seconds instead of hanging.
    for (int i = 0; i < 30 && !joined; ++i) {
        // Sent anew in each round, because a frame sent before `a` has joined may never reach it.
        ASSERT_TRUE(b.sendText("ready"));
        joined = a.receive(std::chrono::milliseconds(100)).has_value();
    }
    // Without this stop, a failed join would show up later as a lost "hello" and point to the
    // wrong cause.
    ASSERT_TRUE(joined);
    // Several "ready" frames may have piled up during the rounds. The loop discards them until 100
    // ms pass without one; a leftover would otherwise be taken for an echo in the last check.
    while (a.receive(std::chrono::milliseconds(100))) {
    }
    ASSERT_TRUE(a.sendText("hello"));
    auto got = b.receive();
    // Fatal, because the next line reads the frame, and there is none if the wait ran out.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "hello");
    // The sender must not get its own message back. Silence can only be shown by waiting, so this
    // check takes the full 200 ms when it succeeds.
    EXPECT_FALSE(a.receive(std::chrono::milliseconds(200)));
}

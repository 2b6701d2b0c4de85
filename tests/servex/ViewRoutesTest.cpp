// End-to-end tests of the view routes over the real server: listing,
// creation of every kind, reading, changing, activating and closing views.

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Host/app/AppInterface.h"
#include "Host/app/SettingsObjects.h"
#include "Host/app/ViewCreation.h"
#include "JobNotificationRoutesFixture.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/views/CameraHandlers.h"
#include "Servex/views/ViewHandlers.h"
#include "Servex/views/VRService.h"
#include "Servex/views/ViewService.h"
#include "Zeduvo/ServiceLocator.h"
#include "ViewRoutesFixture.h"

namespace {

using viewtest::ViewRoutesTest;

// Keeps the listing's order, so comparing the result checks order and number as well as the
// classes.
std::vector<std::string> classesOf(const Json::Value& views)
{
    std::vector<std::string> classes;
    for (const auto& v : views)
        classes.push_back(v["Class"].asString());
    return classes;
}

// Changes the tree viewer's state directly through the fixture and reads the listing after each
// change, with a 3D view open as the entry that must stay.
TEST_F(ViewRoutesTest, ListingShowsTheTreeViewOnlyWhileItIsShownAndHasAWindow)
{
    using Classes = std::vector<std::string>;
    EXPECT_EQ(classesOf(expect(200, "GET", "/kv/v1/views")), Classes{"TreeView"});
    Json::Value view = open(R"({"ViewType": "View3d"})");
    EXPECT_EQ(classesOf(expect(200, "GET", "/kv/v1/views")), (Classes{"TreeView", "View3d"}));

    Yx::BaseTreeViewer* tree = Yx::ViewFixture::treeView();
    ASSERT_NE(tree, nullptr);
    Yx::ViewFixture::setTreeShownStates(tree, false, true);
    EXPECT_EQ(classesOf(expect(200, "GET", "/kv/v1/views")), (Classes{"TreeView", "View3d"})) << "floating counts";
    Yx::ViewFixture::setTreeShownStates(tree, false, false);
    EXPECT_EQ(classesOf(expect(200, "GET", "/kv/v1/views")), Classes{"View3d"});
    // The tree is shown again first, so that the missing window handle is the one reason left for
    // it to drop out of the listing.
    Yx::ViewFixture::setTreeShownStates(tree, true, false);
    Yx::ViewFixture::setHandle(tree, nullptr);
    EXPECT_EQ(classesOf(expect(200, "GET", "/kv/v1/views")), Classes{"View3d"}) << "no window: not listed";

    expect(200, "DELETE", "/kv/v1/views/" + view["Uuid"].asString());
    // With the tree unlisted and the 3D view closed, the answer must be an empty array; a JSON
    // null would not compare equal.
    EXPECT_EQ(expect(200, "GET", "/kv/v1/views"), Json::Value(Json::arrayValue));
}

// Opens the views one after another without closing them, and the later checks by listing index
// rely on that.
TEST_F(ViewRoutesTest, EveryKindOpensByBodyAndObjectIdentifier)
{
    struct Case {
        std::string body;
        const char* viewClass;
        std::string shown; // the shown object's uuid, "" for none
    };
    // A 3D view opened without an ObjectUuid shows the project root.
    const std::string root = root_->getUuid().str();
    const std::vector<Case> cases = {
        {R"({"ViewType": "View3d"})", "View3d", root},
        {R"({"ViewType": "View3d", "ObjectUuid": ")" + scanId(1) + R"(", "Title": "Scan two"})", "View3d",
         scanId(1)},
        {R"({"ViewType": "CorrespondenceView", "ClusterUuid": ")" + clusterId() + R"("})", "CorrespondenceView",
         clusterId()},
        {R"({"ViewType": "PlanarView", "ScanUuid": ")" + scanId(0) + R"("})", "PlanarView", scanId(0)},
        {R"({"ViewType": "QuickView", "ScanUuid": ")" + scanId(2) + R"("})", "QuickView", scanId(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Json::Value view = open(c.body);
        EXPECT_EQ(view["Class"], c.viewClass);
        EXPECT_EQ(view["ObjectUuid"].asString(), c.shown);
        // Reading the view by its id must give exactly the JSON that the creation answered.
        EXPECT_EQ(expect(200, "GET", "/kv/v1/views/" + view["Uuid"].asString()), view);
    }
    // Index 2 is the second case: the tree view is at 0, the untitled 3D view at 1 and the titled
    // one at 2.
    EXPECT_EQ(expect(200, "GET", "/kv/v1/views/" + expect(200, "GET", "/kv/v1/views")[2]["Uuid"].asString())["Title"],
              "Scan two")
        << "the rest of the body is applied to the new view";

    // A split view answers both sides, left first.
    const double appTolerance = readAttrValue<double>(Yx::AppInterface::staticGetRegSettings()->getAttribute(12));
    // The application's tolerance was read just before this request, so that the comparison
    // further down can show a change made by opening the split view.
    Json::Value pair = expect(200, "POST", "/kv/v1/views",
                              R"({"ViewType": "SplitView", "ScanLeftUuid": ")" + scanId(0) + R"(", "ScanRightUuid": ")" +
                                  scanId(1) + R"(", "FindCorrespondencesOnOpen": false})");
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0]["Class"], "SplitView");
    EXPECT_EQ(pair[0]["ObjectUuid"], scanId(0));
    EXPECT_EQ(pair[1]["ObjectUuid"], scanId(1));
    auto* manager = host_->runtime().app().getCorrespondenceSplitviewManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->getFindCorrespondencesOnOpen());
    EXPECT_TRUE(manager->getIgnoreCheckForceCorrespondences());
    // The manager's attribute 12 must read 0.2 whatever the application's value is. The next two
    // checks show that it lives in a separate settings object and that the application's value was
    // not touched.
    EXPECT_DOUBLE_EQ(readAttrValue<double>(manager->getRegSettings()->getAttribute(12)), 0.2) << "its own copy";
    EXPECT_NE(manager->getRegSettings(), Yx::AppInterface::staticGetRegSettings());
    EXPECT_EQ(readAttrValue<double>(Yx::AppInterface::staticGetRegSettings()->getAttribute(12)), appTolerance)
        << "the application's settings stay as they were";

    // The tree view: hidden, then shown again by opening it.
    Yx::ViewFixture::setTreeShownStates(Yx::ViewFixture::treeView(), false, false);
    Json::Value tree = open(R"({"ViewType": "TreeView"})");
    EXPECT_EQ(tree["Class"], "TreeView");
    // The tree view is back at index 0 although it was shown after all the other views were
    // opened.
    EXPECT_EQ(expect(200, "GET", "/kv/v1/views")[0]["Class"], "TreeView");
}

// Sends each bad body and compares status, cause type and cause name, then checks once at the end
// that no view is left over from the whole table.
TEST_F(ViewRoutesTest, CreationRefusals)
{
    struct Case {
        std::string body;
        long status;
        const char* causeType;
        // The field's name for missing and invalid values, but the identifier itself for
        // UnknownResourceError.
        std::string causeName;
    };
    // Well formed but belonging to no object, so it gets past parsing and fails at the lookup,
    // whereas "nope" is already refused as a value.
    const std::string unknown = Yx::Uuid::generate().str();
    // An empty body and a non-object body both count as a missing ViewType, and "view3d" shows
    // that the kind is matched by letter case. An existing id of the wrong kind, such as a scan's
    // given as ClusterUuid, is answered like an unknown one. The last two rows answer 500 instead
    // of 400: their bad fields belong to the part of the body that is applied to the new view.
    const std::vector<Case> cases = {
        {"", 400, "MissingElementError", "ViewType"},
        {"[1]", 400, "MissingElementError", "ViewType"},
        {R"({"ViewType": 3})", 400, "InvalidValueError", "ViewType"},
        {R"({"ViewType": "view3d"})", 400, "InvalidValueError", "ViewType"},
        {R"({"ViewType": "View3d", "ObjectUuid": "nope"})", 400, "InvalidValueError", "ObjectUuid"},
        {R"({"ViewType": "View3d", "ObjectUuid": ")" + unknown + R"("})", 400, "UnknownResourceError", unknown},
        {R"({"ViewType": "View3d", "EnableVr": "yes"})", 400, "InvalidValueError", "EnableVr"},
        {R"({"ViewType": "View3d", "ViewAllConfig": [1, 2]})", 400, "InvalidValueError", "ViewAllConfig"},
        {R"({"ViewType": "View3d", "ViewAllConfig": "x"})", 400, "InvalidValueError", "ViewAllConfig"},
        {R"({"ViewType": "CorrespondenceView"})", 400, "MissingElementError", "ClusterUuid"},
        {R"({"ViewType": "CorrespondenceView", "ClusterUuid": ")" + scanId(0) + R"("})", 400,
         "UnknownResourceError", scanId(0)},
        {R"({"ViewType": "CorrespondenceView", "ClusterUuid": ")" + clusterId() + R"(", "ShowManipulators": 1})",
         400, "InvalidValueError", "ShowManipulators"},
        {R"({"ViewType": "QuickView"})", 400, "MissingElementError", "ScanUuid"},
        {R"({"ViewType": "PlanarView", "ScanUuid": ")" + clusterId() + R"("})", 400, "UnknownResourceError",
         clusterId()},
        {R"({"ViewType": "SplitView", "FindCorrespondencesOnOpen": 1})", 400, "InvalidValueError",
         "FindCorrespondencesOnOpen"},
        {R"({"ViewType": "SplitView", "ScanRightUuid": ")" + unknown + R"("})", 400, "UnknownResourceError", unknown},
        {R"({"ViewType": "QuickView", "ScanUuid": ")" + scanId(0) + R"(", "Title": 5})", 500, "InvalidValueError",
         "Title"},
        {R"({"ViewType": "View3d", "Uuid": ")" + unknown + R"("})", 500, "InvalidValueError", "Uuid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Json::Value error = expect(c.status, "POST", "/kv/v1/views", c.body);
        EXPECT_EQ(error["Cause"]["Type"], c.causeType);
        EXPECT_EQ(error["Cause"]["Name"], c.causeName);
    }
    // The one view left is the tree view.
    EXPECT_EQ(viewCount(), 1u) << "nothing is left open by a refused creation";
}

// Runs the same bodies under two separate causes of refusal; a planar view must still open under
// both.
TEST_F(ViewRoutesTest, ViewLimitAndPermissionRefuseEveryKindButThePlanarView)
{
    Yx::AppInterface& app = host_->runtime().app();
    // Each of these bodies is complete, so a refusal can't come from the body checks. A split view
    // needs no scan ids, as both of its sides are optional.
    const std::vector<std::string> refused = {
        R"({"ViewType": "View3d"})",
        R"({"ViewType": "CorrespondenceView", "ClusterUuid": ")" + clusterId() + R"("})",
        R"({"ViewType": "QuickView", "ScanUuid": ")" + scanId(0) + R"("})",
        R"({"ViewType": "SplitView"})",
    };
    const std::string planar = R"({"ViewType": "PlanarView", "ScanUuid": ")" + scanId(0) + R"("})";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "limit" : "permission");
        if (round == 0) {
            // Opened before the limit drops to 1, so the limit is already reached when the first
            // body is sent.
            open(R"({"ViewType": "View3d"})");
            app.setViewLimit(1);
        } else {
            // Raises the limit again, so that in this round the missing permission alone can
            // refuse.
            app.setViewLimit(32);
            app.setViewCreationAllowed(false);
        }
        // Read anew in each round, because the views opened in the first round stay open during
        // the second.
        const size_t before = viewCount();
        for (const std::string& body : refused) {
            SCOPED_TRACE(body);
            EXPECT_EQ(expect(500, "POST", "/kv/v1/views", body)["Cause"]["Type"], "NotAllowedError");
        }
        EXPECT_EQ(viewCount(), before);
        EXPECT_EQ(open(planar)["Class"], "PlanarView");
    }
}

// Lets the left side be created and the right side fail, then checks that both the left view and
// the split view manager are gone.
TEST_F(ViewRoutesTest, ASplitViewWhoseSecondSideFailsLeavesNothingOpen)
{
    Yx::ViewFixture::failCreation(Yx::ViewFixture::Creation::SplitRight);
    Json::Value error = expect(500, "POST", "/kv/v1/views",
                               R"({"ViewType": "SplitView", "ScanLeftUuid": ")" + scanId(0) + R"("})");
    EXPECT_EQ(error["Cause"]["Id"], "85F9BBE7-CB49-4A1A-AB25-B8CFE699D38A");
    EXPECT_EQ(viewCount(), 1u) << "the left side is closed again";
    EXPECT_EQ(host_->runtime().app().getCorrespondenceSplitviewManager(), nullptr);

    // The injected failure stays on until it is switched off. The split view that then opens shows
    // that the failed attempt left nothing behind that blocks a new one.
    Yx::ViewFixture::failCreation(Yx::ViewFixture::Creation::SplitRight, false);
    EXPECT_EQ(expect(200, "POST", "/kv/v1/views", R"({"ViewType": "SplitView"})").size(), 2u);
}

// Follows two 3D views, a and b, through one sequence in which each step depends on the state left
// by the one before, so the order of the requests matters.
TEST_F(ViewRoutesTest, ReadChangeActivateAndCloseAView)
{
    const std::string a = open(R"({"ViewType": "View3d"})")["Uuid"].asString();
    const std::string b = open(R"({"ViewType": "View3d"})")["Uuid"].asString();
    // The view opened last is the active lead until another one is activated.
    EXPECT_EQ(expect(200, "GET", "/kv/v1/views/active-lead")["Uuid"], b);
    expect(200, "POST", "/kv/v1/views/" + a + "/activate");
    EXPECT_EQ(expect(200, "GET", "/kv/v1/views/active-lead")["Uuid"], a);
    // This pointer belongs to view a and must not be used after the DELETE below.
    Yx::BaseViewer* lead = Yx::BaseViewer::getActiveLeadViewer();
    // A lead that exists but is not usable is answered like no lead at all. It is made usable
    // again because the following requests work on the same view.
    Yx::ViewFixture::setUsable(lead, false);
    expect(404, "GET", "/kv/v1/views/active-lead");
    Yx::ViewFixture::setUsable(lead, true);

    Json::Value changed = expect(200, "PUT", "/kv/v1/views/" + a, R"({"Title": "Renamed"})");
    EXPECT_EQ(changed["Title"], "Renamed");
    EXPECT_EQ(expect(200, "GET", "/kv/v1/views/" + a)["Title"], "Renamed");
    EXPECT_EQ(expect(400, "PUT", "/kv/v1/views/" + a, R"({"Title": 1})")["Cause"]["Name"], "Title");
    EXPECT_EQ(expect(400, "PUT", "/kv/v1/views/" + a, R"({"Class": "TreeView"})")["Cause"]["Name"], "Class");

    // The lead closes: it is no longer the active lead view.
    expect(200, "DELETE", "/kv/v1/views/" + a);
    // View b is still open but does not move up to lead. The 404 carries no Cause, unlike the
    // errors for unknown views below.
    Json::Value gone = expect(404, "GET", "/kv/v1/views/active-lead");
    EXPECT_FALSE(gone.isMember("Cause"));
    // Two kinds of bad id are told apart: the well-formed id of the closed view gives 400 with a
    // cause naming it, while text that is no uuid gives a plain 404.
    for (const char* method : {"GET", "DELETE", "PUT"}) {
        SCOPED_TRACE(method);
        Json::Value error = expect(400, method, "/kv/v1/views/" + a, "{}");
        EXPECT_EQ(error["Cause"]["Type"], "UnknownResourceError");
        EXPECT_EQ(error["Cause"]["Name"], a);
        EXPECT_FALSE(expect(404, method, "/kv/v1/views/not-a-uuid", "{}").isMember("Cause"));
    }
    EXPECT_EQ(expect(400, "POST", "/kv/v1/views/" + a + "/activate")["Cause"]["Type"], "UnknownResourceError");
}

// Covers the DELETE route's different outcomes: hiding the tree view, failing to hide a viewer
// that is no tree, and failing to close a 3D view.
TEST_F(ViewRoutesTest, TheTreeViewIsHiddenNotClosed)
{
    const std::string tree = expect(200, "GET", "/kv/v1/views")[0]["Uuid"].asString();
    // The second round deletes a tree view that is already hidden, which must succeed as well.
    for (int i = 0; i < 2; ++i)
        expect(200, "DELETE", "/kv/v1/views/" + tree);
    EXPECT_EQ(viewCount(), 0u);
    EXPECT_EQ(expect(200, "GET", "/kv/v1/views/" + tree)["Class"], "TreeView") << "still there";
    // Opening the tree view shows the existing one again, so the uuid is unchanged.
    EXPECT_EQ(open(R"({"ViewType": "TreeView"})")["Uuid"], tree);
    EXPECT_EQ(viewCount(), 1u);

    // A category-1 viewer that is no tree viewer cannot be hidden; a close the host refuses is reported.
    Yx::ViewFixture::ViewerDesc desc;
    // Category 1 sends the viewer down the hiding path, and the Base class then makes hiding
    // impossible; both settings are needed to reach this error.
    desc.viewerClass = Yx::ViewFixture::ViewerClass::Base;
    desc.category = 1;
    desc.kind = 1;
    Yx::BaseViewer* odd = Yx::ViewFixture::makeViewer(desc);
    EXPECT_EQ(expect(500, "DELETE", "/kv/v1/views/" + odd->getUuid().str())["Cause"]["Id"],
              "eeb260bc-f5ba-49aa-b6ef-fd5a6b75be4b");
    Json::Value view = open(R"({"ViewType": "View3d"})");
    // The failure is set on the real viewer behind the JSON, so the DELETE gets as far as the
    // host's close and must report that it failed.
    Yx::ViewFixture::failDestroy(viewer3d(view), 7);
    EXPECT_EQ(expect(500, "DELETE", "/kv/v1/views/" + view["Uuid"].asString())["Cause"]["Id"],
              "3DCCCC8A-D311-4E40-BC09-BA824FEAC837");
}

// The change itself goes through and the view disappears before the route can read it back for the
// reply.
TEST_F(ViewRoutesTest, APutWhoseReadBackFailsIsReported)
{
    Json::Value view = open(R"({"ViewType": "View3d"})");
    Yx::BaseViewer* viewer = viewer3d(view);
    // The update closes the view after the change is made.
    Yx::ViewFixture::setUpdateHook(viewer, [](Yx::BaseViewer& v, const Json::Value&) -> Yx::ErrorPtr {
        Yx::BaseViewer::destroyWindowFrame(&v);
        return nullptr;
    });
    Json::Value error = expect(500, "PUT", "/kv/v1/views/" + view["Uuid"].asString(), R"({"Title": "x"})");
    // The same cause type as for an id that was unknown from the start, but with status 500
    // instead of 400, since the view existed when the request came in.
    EXPECT_EQ(error["Cause"]["Type"], "UnknownResourceError");
}

TEST_F(ViewRoutesTest, GlobalSettingsAnswerTheSelectionMode)
{
    // Modes 0 to 3 have names; 7 stands for a value outside them and must be answered as text too,
    // not as an error.
    const std::vector<std::pair<int, const char*>> modes = {
        {0, "New"}, {1, "Add"}, {2, "Subtract"}, {3, "Intersect"}, {7, "Undefined"}};
    for (const auto& [mode, text] : modes) {
        context_->setSelectionMode(mode);
        EXPECT_EQ(expect(200, "GET", "/kv/v1/views/settings")["SelectionMode"], text);
    }
    // The mode is read from the open project, so the route has nothing to answer from once it is
    // closed. The fixture's context_ is not used after this point.
    ASSERT_EQ(host_->runtime().app().closeProject(), 0);
    EXPECT_EQ(expect(500, "GET", "/kv/v1/views/settings")["Cause"]["Id"], "CAF63A2A-9F1F-4A94-8916-8BD90CEB1D41");
}

// Takes away first the queue and then the application, putting each back before going on, so that
// every failure has a single cause.
TEST_F(ViewRoutesTest, WithoutApplicationOrUiQueueTheRoutesAnswer500)
{
    Yx::AppInterface& app = host_->runtime().app();
    // Kept so that the same queue can be put back; the requests further down need it.
    auto queue = app.getDelayedOperations();
    app.setDelayedOperations(nullptr);
    Json::Value noQueue = expect(500, "GET", "/kv/v1/views");
    EXPECT_EQ(noQueue["Cause"]["Type"], "UnexpectedError");
    app.setDelayedOperations(queue);

    host_->runtime().models().setAppInterface(nullptr);
    Json::Value noApp = expect(500, "GET", "/kv/v1/views");
    EXPECT_EQ(expect(500, "POST", "/kv/v1/views", R"({"ViewType": "View3d"})")["Cause"]["Id"],
              "D8FD88E5-1420-473E-A3A6-DE547D5E03D3");
    // Must be restored before viewCount, which sends a request that would otherwise answer 500 as
    // well.
    host_->runtime().models().setAppInterface(&app);
    EXPECT_NE(noApp["Cause"]["Id"], noQueue["Cause"]["Id"]) << "each failure names its own site";
    // Just the tree view: the POST sent without an application opened nothing.
    EXPECT_EQ(viewCount(), 1u);
}


// Checks what reaches the application through the calls that the fixture records, including the
// defaults filled in for fields the body leaves out.
TEST_F(ViewRoutesTest, TheApplicationGetsTheCreationArguments)
{
    // Arguments of the latest recorded call with that name, or a JSON null when there was none, so
    // a missing call fails the comparison instead of reading past an empty list.
    auto lastCall = [](const std::string& name) {
        const auto calls = Yx::ViewFixture::calls(name);
        return calls.empty() ? Json::Value() : calls.back().args;
    };
    open(R"({"ViewType": "View3d"})");
    EXPECT_EQ(lastCall("create3dView")["ViewAllOnOpen"], true);
    open(R"({"ViewType": "View3d", "ViewAllConfig": {}})");
    // The view is fitted on opening when ViewAllConfig is absent. Giving the field turns that off,
    // even as an empty object here or as null further down.
    EXPECT_EQ(lastCall("create3dView")["ViewAllOnOpen"], false);
    EXPECT_TRUE(lastCall("create3dView")["Second"].isNull());

    // Left without its closing brace on purpose: each use adds its own ending, either just the
    // brace or more fields and the brace.
    const std::string cluster = R"({"ViewType": "CorrespondenceView", "ClusterUuid": ")" + clusterId() + "\"";
    EXPECT_EQ(open(cluster + "}")["ShowManipulators"], true);
    EXPECT_EQ(lastCall("createCorrespondenceView")["ViewAllOnOpen"], true);
    EXPECT_EQ(open(cluster + R"(, "ShowManipulators": false, "ViewAllConfig": null})")["ShowManipulators"], false);
    EXPECT_EQ(lastCall("createCorrespondenceView")["ViewAllOnOpen"], false);

    // One side given: the other is an empty side.
    open(R"({"ViewType": "SplitView", "ScanLeftUuid": ")" + scanId(2) + R"("})");
    Json::Value split = lastCall("createSplitView");
    EXPECT_EQ(split["Left"], scanId(2));
    EXPECT_TRUE(split["Right"].isNull());
    EXPECT_EQ(split["FindCorrespondencesOnOpen"], true);
    EXPECT_DOUBLE_EQ(split["Tolerance"].asDouble(), 0.2);

    // With a split view open, a new one takes its place: the view limit is not asked.
    host_->runtime().app().setViewLimit(0);
    // Forgets the calls of the earlier openings, so that an empty record below speaks for this one
    // request. The limit of 0 would refuse the view if it were checked.
    Yx::ViewFixture::clearCalls();
    EXPECT_EQ(expect(200, "POST", "/kv/v1/views", R"({"ViewType": "SplitView"})").size(), 2u);
    EXPECT_TRUE(Yx::ViewFixture::calls("checkViewLimit").empty());
}


TEST_F(ViewRoutesTest, WithoutTheViewServiceEachRouteNamesItsOwnSite)
{
    // The view has to be opened before the service is unregistered, because creating one needs
    // that service.
    const std::string view = "/kv/v1/views/" + open(R"({"ViewType": "View3d"})")["Uuid"].asString();
    ASSERT_TRUE(Yx::ServiceLocator::unregisterService<Yx::IViewService>());
    // Method, path and the cause id expected from that route. The ids are compared as text, so
    // their upper and lower case must match the handlers' spelling.
    const std::vector<std::tuple<const char*, std::string, const char*>> routes = {
        {"GET", "/kv/v1/views", "c66a1bb7-5abc-47bd-934e-d662da394f76"},
        {"POST", "/kv/v1/views", "11EE9F1F-DF6E-4F3B-A282-9D90678E05BC"},
        {"GET", "/kv/v1/views/settings", "AC997BF4-372D-40DB-8154-7822B2F086B0"},
        {"POST", view + "/activate", "38FBC08B-ED72-4CEC-8B37-C232E8A6293B"},
        {"GET", "/kv/v1/views/active-lead", "711AC936-CE3B-4FF2-AD7D-7FC514D1CE02"},
        {"GET", view, "4C493CB8-3298-456F-BD33-78B65490101A"},
        {"PUT", view, "183435fa-9a55-472e-935a-4470c856fc66"},
        {"DELETE", view, "13c93033-9b46-4d82-a118-52ee777ab3f8"},
        {"POST", view + "/camera/flytopoint", "6B708BBB-337C-4F2B-9BA0-DEEE69F72E40"},
        {"POST", view + "/camera/rotationpoint", "22B3660B-8B74-4D82-8080-4687768A8BB9"},
        {"POST", view + "/camera/viewall", "CC949D44-66DA-4348-88E1-AB0BC90BA686"},
        {"POST", view + "/camera/lastcameraposition", "204A2A58-8C0D-4220-92AF-FB008057E4CD"},
        {"POST", view + "/togglecolor", "740b53d2-bf1a-498f-acc0-32efdbc6588b"},
        // The toggle looks the service up before it reads the route; the camera routes after.
        {"POST", "/kv/v1/views/x/togglecolor", "740b53d2-bf1a-498f-acc0-32efdbc6588b"},
    };
    for (const auto& [method, path, site] : routes) {
        SCOPED_TRACE(std::string(method) + " " + path);
        EXPECT_EQ(expect(500, method, path, "{}")["Cause"]["Id"], site);
    }
    // "x" is no uuid, and this camera route finds that out first: a plain 404, where the toggle
    // above gave 500 for the same id.
    EXPECT_FALSE(expect(404, "POST", "/kv/v1/views/x/camera/viewall").isMember("Cause"));
}

TEST_F(ViewRoutesTest, AVrRequestWithoutTheVrServiceLeavesTheNewViewOpen)
{
    ASSERT_TRUE(Yx::ServiceLocator::unregisterService<Yx::IVRService>());
    EXPECT_EQ(expect(500, "POST", "/kv/v1/views", R"({"ViewType": "View3d", "EnableVr": true})")["Cause"]["Id"],
              "e6c40edd-538a-49f6-8703-4753d4213225");
    // The tree view and the new 3D view: here the created view is kept, unlike after the refusals
    // in CreationRefusals.
    EXPECT_EQ(viewCount(), 2u);
}


// A route without its "uuid" parameter (a table mistake) is the handler family's own unexpected failure.
TEST_F(ViewRoutesTest, AMissingRouteParameterIsAnUnexpectedFailureOfItsFamily)
{
    // The handlers are called directly as function pointers, since a request through the server
    // would arrive with its route parameter filled in. View handlers share one cause id and camera
    // handlers another.
    const std::vector<std::pair<void (*)(Yx::JsonRequestCallback&, const Json::Value&), const char*>> handlers = {
        {ViewObjectHandler::put, "3C3AD2BB-7C4C-4BDB-A0AE-FC8BEBE4DC76"},
        {ToggleColorHandler::post, "3C3AD2BB-7C4C-4BDB-A0AE-FC8BEBE4DC76"},
        {CameraViewAllHandler::post, "f1938afa-ddc5-4315-994c-d319834caba8"},
        {FlyToPointHandler::post, "f1938afa-ddc5-4315-994c-d319834caba8"},
    };
    for (const auto& [handler, site] : handlers) {
        // A new recorder for each handler, so that the reply count starts from zero and shows
        // exactly one answer per call.
        jobtest::RecordingRequest raw;
        Yx::JsonRequestCallback request(raw);
        handler(request, Json::Value());
        EXPECT_EQ(raw.status, 500);
        EXPECT_EQ(raw.replies, 1);
        EXPECT_EQ(raw.json()["Cause"]["Id"], site);
    }
}

} // namespace

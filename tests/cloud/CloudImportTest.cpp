// The cloud import over the real server with the cloud peer: the workflow
// from start to report, its refusals, the project list, filters, changes,
// reports and locate.

#include <fstream>
#include <set>
#include <thread>

#include "Host/base/ShellOpen.h"
#include "Servex/cloud/TesselLoginService.h"
#include "Zeduvo/ServiceLocator.h"
#include "cloud/CloudImportFixture.h"

namespace importtest {

namespace {

// Anything but an object, such as a failure array or null, gives an empty set, so a comparison
// fails in a readable way instead of throwing inside the JSON library.
std::set<std::string> keys(const Json::Value& object)
{
    std::set<std::string> out;
    if (object.isObject())
        for (const auto& k : object.getMemberNames())
            out.insert(k);
    return out;
}

// Every identifier below the class keys of a report.
std::set<std::string> ids(const Json::Value& report)
{
    // Reports nest as class, then identifier. {"Transform": {A: ..}, "Object": {B: ..}} gives {A,
    // B}, so the class an object was filed under is lost here.
    std::set<std::string> out;
    for (const auto& cls : keys(report))
        for (const auto& id : keys(report[cls]))
            out.insert(id);
    return out;
}

// A failure is an array with the outermost exception first and its causes after it. An object, the
// form of a success, gives an empty string.
std::string type(const testsupport::HttpResponse& r)
{
    const Json::Value json = r.json();
    return json.isArray() && !json.empty() ? json[0]["Type"].asString() : "";
}

} // namespace

// Covers one import from start to report, checks the objects before and after the project is
// closed and reopened, then imports the same cloud project again to show that little is left to
// do.
TEST_F(CloudImportTest, ImportsToTheReportAndTheObjectsSurviveSaveAndReopen)
{
    EXPECT_EQ(toProjectSelected(), "ProjectSelected");
    auto classesReply = route("classes");
    auto classes = classesReply.json();
    ASSERT_TRUE(classes.isObject()) << classesReply.body;
    // The object and transform classes are never offered as filters.
    EXPECT_EQ(classes["ClassesOwn"].size(), 1u) << classes; // ClippingBox
    // ClippingBox, PtSetObject and Widget: the five classes of the peer less Object and Transform.
    EXPECT_EQ(classes["ClassesAll"].size(), 3u) << classes;
    auto tags = route("tags").json();
    // The list opens with an entry that fillPeer() never added, so the peer's one tag sits at
    // index 1.
    EXPECT_EQ(tags["TagsOwn"][0].asString(), "");
    EXPECT_EQ(tags["TagsOwn"][1].asString(), "checked");
    // Survey is own and Design is shared, so both count here.
    EXPECT_EQ(route("categories").json()["CategoriesAll"].size(), 2u);

    EXPECT_EQ(state(route("select-filters", filters())), "FiltersSelected");
    const Json::Value toCreate = route("objects-to-create").json();
    // Transforms are created but not listed; scans are never created.
    EXPECT_EQ(ids(toCreate), (std::set<std::string>{BOX, NOTE, ORPHAN, WIDGET, TAGGED})) << toCreate;
    // None of the cloud identifiers exists in the fresh sample, so there is nothing to compare
    // with yet.
    EXPECT_EQ(keys(route("objects-to-update").json()).size(), 0u);

    // The tagged note is left out.
    EXPECT_EQ(state(route("select-objects", deselect({TAGGED, "12345678-0000-4000-8000-000000000000"}))),
              "ReportCreated");
    // The deselected identifier that belongs to no object did not stop the import. Of the ten
    // cloud objects, TAGGED was left out, NEW_SCAN is never created and two fail, which leaves
    // these six.
    const Json::Value created = route("created-objects").json();
    EXPECT_EQ(ids(created), (std::set<std::string>{FRAME, BOX, NOTE, CHILD, LATE, MULTI})) << created;
    const Json::Value failures = route("import-failures").json();
    // Failures are keyed directly by identifier, without a class level, hence keys() and not
    // ids(). Both objects were still on offer in objects-to-create; the problem shows only when
    // they are made.
    ASSERT_EQ(keys(failures), (std::set<std::string>{ORPHAN, WIDGET})) << failures;
    EXPECT_EQ(failures[ORPHAN][0]["Type"].asString(), "FindParentException");
    EXPECT_EQ(failures[WIDGET][0]["Type"].asString(), "UnknownObjectException");
    // Stays empty although two objects failed, because those are reported under import-failures.
    EXPECT_EQ(route("import-errors").json(), Json::Value(Json::objectValue));

    // Runs once on the imported objects and once after reopening, so whatever it reads must also
    // survive the save. The trace tells which of the two runs failed.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const Json::Value frame = objectJson(FRAME);
        EXPECT_EQ(frame["Class"].asString(), "Transform");
        EXPECT_EQ(frame["FolderType"].asString(), "ClippingBoxFolder"); // it holds a clipping box
        // Index 3 is the x offset, the 1 from matrix(1, 2, 3).
        EXPECT_EQ(frame["TransformationLocal"][3].asDouble(), 1.0);
        const Json::Value box = objectJson(BOX);
        EXPECT_EQ(box["Class"].asString(), "ClippingBox");
        EXPECT_EQ(box["ParentUuid"].asString(), FRAME);
        EXPECT_EQ(box["Size"][2].asDouble(), 3.0);
        EXPECT_FALSE(box["KeepInside"].asBool());
        // Placed below the frame: 1 + 0.5 along x in the project.
        EXPECT_DOUBLE_EQ(box["TransformationGlobal"][3].asDouble(), 1.5);
        EXPECT_EQ(objectJson(NOTE)["Class"].asString(), "Object");
        // A child that orders before its parent is created after it.
        EXPECT_EQ(objectJson(CHILD)["ParentUuid"].asString(), LATE);
        // LATE is moved by 10 along x and CHILD by 1 along z only, so x stays 10.
        EXPECT_DOUBLE_EQ(objectJson(CHILD)["TransformationGlobal"][3].asDouble(), 10.0);
        // The peer serves this one as a Transform named "MultipleClippingBox 1", yet the host
        // keeps it as a container of clipping boxes.
        const Json::Value multi = objectJson(MULTI);
        EXPECT_EQ(multi["Class"].asString(), "ClippingBoxContainer");
        EXPECT_EQ(multi["ContainerType"].asInt(), 8);
        EXPECT_TRUE(multi["ContainerVisible"].asBool());
        // Two failed, one is a scan and one was deselected; none may leave a trace, in memory or
        // on disk.
        for (const char* absent : {ORPHAN, WIDGET, NEW_SCAN, TAGGED})
            EXPECT_EQ(call("GET", "/kv/v1/objects/" + std::string(absent)).status, 404) << absent;
    };
    check("imported");

    Json::Value save;
    save["ShowDialog"] = false;
    save["Message"] = "imported";
    ASSERT_EQ(call("POST", "/kv/v1/project/save", save).status, 200);
    // Closing drops the objects in memory, so the second check reads what the save wrote into the
    // project directory.
    ASSERT_EQ(call("POST", "/kv/v1/project/close").status, 200);
    Json::Value open;
    open["FilePath"] = projectDir_.string();
    ASSERT_EQ(call("POST", "/kv/v1/project/open", open).status, 200);
    check("reopened");

    // A second import of the same cloud objects: the cloud forms still differ
    // from the local ones in what the host does not keep (categories, the
    // container's class), but applying them leaves no lasting change.
    EXPECT_EQ(toProjectSelected(), "ProjectSelected");
    EXPECT_EQ(state(route("select-filters", filters())), "FiltersSelected");
    // A deselection holds for one import only: TAGGED is on offer again, next to the two that
    // could not be made.
    EXPECT_EQ(ids(route("objects-to-create").json()), (std::set<std::string>{ORPHAN, WIDGET, TAGGED}));
    EXPECT_EQ(state(route("select-objects", deselect())), "ReportCreated");
    // Objects were offered for update and applied, but the report lists those that really changed,
    // which are none.
    EXPECT_EQ(route("updated-objects").json(), Json::Value(Json::objectValue));
    EXPECT_EQ(ids(route("created-objects").json()), (std::set<std::string>{TAGGED}));
}

// Calls each route that a state does not allow and expects the same exception type, then takes the
// next regular step to show that the refusals moved nothing.
TEST_F(CloudImportTest, EachRouteIsRefusedOutsideItsStates)
{
    // The state reached, then the routes allowed there; every other route
    // is refused with the state untouched.
    const std::vector<std::string> all = {"login",          "projects",          "is-project-manager",
                                          "select-project", "categories",        "tags",
                                          "classes",        "select-filters",    "objects-to-create",
                                          "objects-to-update", "select-objects", "created-objects",
                                          "updated-objects", "import-errors",    "import-failures",
                                          "locate",         "save-report"};
    // Routes in the allowed set are skipped, not called, because some of them, such as login,
    // would move the import on in the middle of a row.
    struct Row {
        std::string state;
        std::set<std::string> allowed;
    };
    // Void has to come first: it is the state of the fresh host, and the later rows leave an
    // import under way.
    const std::vector<Row> rows = {
        {"Void", {}},
        {"Started", {"login"}},
        {"Tessel.LoggedIn", {"projects", "is-project-manager", "select-project"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        if (row.state != "Void") {
            ASSERT_EQ(state(route("start")), "Started");
        }
        if (row.state == "Tessel.LoggedIn") {
            ASSERT_EQ(state(route("login")), "Tessel.LoggedIn");
        }
        for (const auto& ending : all) {
            if (row.allowed.count(ending))
                continue;
            // Each route gets a body it could work with, so that the state is what causes the
            // refusal and not a missing member.
            Json::Value body = ending == "select-project" ? project()
                : ending == "select-filters"            ? filters()
                : ending == "select-objects"            ? deselect()
                                                        : Json::Value(Json::objectValue);
            if (ending == "locate")
                body["Uuid"] = FRAME;
            const auto r = route(ending, body);
            EXPECT_EQ(r.status, 500) << ending << " " << r.body;
            EXPECT_EQ(type(r), "MethodNotAllowedException") << ending << " " << r.body;
        }
        // The state is as it was: the next step of the row still works.
        if (row.state == "Started") {
            EXPECT_EQ(state(route("login")), "Tessel.LoggedIn");
        }
        if (row.state == "Tessel.LoggedIn") {
            // Also prepares the check after the loop, which selects filters and so needs the
            // import in this state.
            EXPECT_EQ(state(route("select-project", project())), "ProjectSelected");
        }
    }
    // In the filters-selected state the report routes are still refused.
    ASSERT_EQ(state(route("select-filters", filters())), "FiltersSelected");
    for (const char* ending : {"created-objects", "updated-objects", "import-errors", "import-failures", "save-report"})
        EXPECT_EQ(type(route(ending)), "MethodNotAllowedException") << ending;
    // A contrast to the refusals above: in the same state this route answers.
    EXPECT_EQ(route("objects-to-create").status, 200);
    // An unknown ending below the import answers {}.
    EXPECT_EQ(call("GET", "/tessel/import/nothing").status, 404);
}

// Separates two ways of leaving an import: a new start, which discards its results, and a
// transition refused halfway, which aborts it and leaves no import behind.
TEST_F(CloudImportTest, StartClearsTheImportAndARefusedTransitionEndsIt)
{
    ASSERT_EQ(toReport(), "ReportCreated");
    // Makes sure the first import had results, as otherwise the refusal after the restart would
    // prove little.
    EXPECT_FALSE(ids(route("created-objects").json()).empty());
    // Start again: everything of the first import is gone.
    EXPECT_EQ(state(route("start")), "Started");
    EXPECT_EQ(type(route("created-objects")), "MethodNotAllowedException");
    ASSERT_EQ(state(route("login")), "Tessel.LoggedIn");
    ASSERT_EQ(state(route("select-project", project())), "ProjectSelected");
    ASSERT_EQ(state(route("select-filters", filters())), "FiltersSelected");
    // Everything exists now: nothing to create but what could not be.
    EXPECT_EQ(ids(route("objects-to-create").json()), (std::set<std::string>{ORPHAN, WIDGET}));

    // A second filter selection computes again, then is refused: the import ends.
    const auto refused = route("select-filters", filters());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(type(refused), "StateChangeException") << refused.body;
    // This flag tells a client that the import is over. A MethodNotAllowedException, by contrast,
    // leaves the import where it was.
    EXPECT_TRUE(refused.json()[0]["Aborted"].asBool());
    EXPECT_EQ(type(route("login")), "MethodNotAllowedException"); // in "Void" now
    // After an abort a new start is the way on, and it needs no new session with the cloud.
    EXPECT_EQ(state(route("start")), "Started");
}

// Takes away first the login service and then the project, and checks that the failing step does
// not move the import forward.
TEST_F(CloudImportTest, StartWithoutProjectAndLoginWithoutSessionLeaveTheState)
{
    // Keeps the service alive while it is unregistered, so that the same one, with its session,
    // can be put back.
    auto loginService = Yx::ServiceLocator::getService<Yx::ITesselLoginService>();
    ASSERT_TRUE(loginService);
    // Until the service is registered again the checks are non-fatal, so a failing one cannot skip
    // that step.
    Yx::ServiceLocator::unregisterService<Yx::ITesselLoginService>();
    EXPECT_EQ(state(route("start")), "Started");
    const auto login = route("login");
    EXPECT_EQ(login.status, 500);
    EXPECT_EQ(type(login), "LegacyException");
    EXPECT_EQ(type(route("projects")), "MethodNotAllowedException"); // still "Started"
    Yx::ServiceLocator::registerService<Yx::ITesselLoginService>(loginService);
    // The same import carries on: the failed login cost nothing but the attempt.
    EXPECT_EQ(state(route("login")), "Tessel.LoggedIn");

    // The replacement host has no project open, so its import begins anew and start itself must
    // fail.
    startHost(false);
    const auto start = route("start");
    EXPECT_EQ(start.status, 500);
    EXPECT_EQ(start.json()[0]["Code"].asInt(), 3) << start.body;
    // Login is allowed after a successful start, so this refusal shows that the failed start did
    // not reach "Started".
    EXPECT_EQ(type(route("login")), "MethodNotAllowedException");
}

// A cloud project is recommended when its name equals the local project's or when its export
// identifier matches a marker file in the project's Cloud directory.
TEST_F(CloudImportTest, ProjectListMarksTheRecommendedProject)
{
    // The name of the sample project, which the host also gives as LocalProjectName in its report.
    const std::string localName = "Sample";
    // Matches by name alone; no marker below holds its export identifier, so it must be
    // recommended in all three cases.
    Json::Value byName;
    byName["ProjectUuid"] = "20000000-0000-4000-8000-000000000001";
    byName["DisplayName"] = localName;
    byName["ExportUuid"] = "30000000-0000-4000-8000-000000000001";
    byName["State"] = "Published";
    peer_->addProject(byName);
    // Matches by export identifier alone. It has no State and its upload is still "Processing",
    // yet it has to appear in the list.
    Json::Value byExport = byName;
    byExport["ProjectUuid"] = "20000000-0000-4000-8000-000000000002";
    byExport["DisplayName"] = "Exported";
    byExport["ExportUuid"] = "30000000-0000-4000-8000-000000000002";
    byExport.removeMember("State");
    byExport["UploadState"] = "Processing";
    peer_->addProject(byExport);
    // Has neither State nor UploadState, and for that reason is left out of the list.
    Json::Value unusable = byExport;
    unusable["ProjectUuid"] = "20000000-0000-4000-8000-000000000003";
    unusable["DisplayName"] = "Draft";
    unusable.removeMember("UploadState");
    peer_->addProject(unusable);

    ASSERT_EQ(state(route("start")), "Started");
    ASSERT_EQ(state(route("login")), "Tessel.LoggedIn");
    EXPECT_TRUE(route("is-project-manager").json()["IsProjectManager"].asBool());

    struct Case {
        const char* marker;        // the marker file written, "" for none
        const char* otherMarker;   // a second one with another export id, "" for none
        bool exportedRecommended;
    };
    const fs::path cloudDir = projectDir_ / "Cloud";
    // No marker, one marker, then both. In the last case project-last-upload.json ends in 02,
    // which is the exported project, and project.json ends in 09, which matches none. The
    // recommendation therefore shows that the last upload takes precedence.
    for (const Case& c : {Case{"", "", false}, Case{"project.json", "", true},
                          Case{"project-last-upload.json", "project.json", true}}) {
        SCOPED_TRACE(c.marker);
        // Clears the markers of the case before, which would otherwise still count.
        fs::remove_all(cloudDir);
        fs::create_directories(cloudDir);
        if (*c.marker)
            std::ofstream(cloudDir / c.marker) << R"({"ExportUuid": "30000000-0000-4000-8000-000000000002"})";
        if (*c.otherMarker)
            std::ofstream(cloudDir / c.otherMarker) << R"({"ExportUuid": "30000000-0000-4000-8000-000000000009"})";
        // Listing the projects does not change the state, so one login serves all three cases, and
        // the markers are read anew on each call.
        const Json::Value projects = route("projects").json();
        ASSERT_TRUE(projects.isArray()) << projects;
        std::map<std::string, bool> marks;
        for (const auto& p : projects)
            marks[p["DisplayName"].asString()] = p["CustomRecommended"].asBool();
        EXPECT_EQ(marks.size(), 3u) << projects; // the draft is not usable
        EXPECT_TRUE(marks[localName]);
        // Neither its name nor its export identifier matches anything local.
        EXPECT_FALSE(marks["Import project"]);
        EXPECT_EQ(marks["Exported"], c.exportedRecommended);
    }
}

// Follows the filters through to the peer's queries, then checks which objects come back.
TEST_F(CloudImportTest, FiltersReachThePeerAndTheClassFilterKeepsObjectsAndTransforms)
{
    ASSERT_EQ(toProjectSelected(), "ProjectSelected");
    // Drops what the earlier steps asked, so the count below covers the queries of select-filters
    // alone.
    peer_->clearRequests();
    // Class filter with no class: only the object and transform classes are asked.
    ASSERT_EQ(state(route("select-filters", filters(true, {}, true, {"Survey"}, false, {"checked"}))),
              "FiltersSelected");
    const auto queries = peer_->requests("objects");
    // One query per class asked, although the project has five classes.
    ASSERT_EQ(queries.size(), 2u);
    for (const auto& q : queries) {
        Json::Value body;
        ASSERT_TRUE(parse(q.body, body));
        EXPECT_TRUE(body["includeShared"].asBool());
        EXPECT_TRUE(body["projectManagerAccess"].asBool());
        EXPECT_TRUE(body["filterByCategory"].asBool());
        // The tag filter is off, but its list is passed on all the same, as the check of "checked"
        // below shows.
        EXPECT_FALSE(body["filterByTag"].asBool());
        EXPECT_EQ(body["categories"][0].asString(), "Survey");
        EXPECT_EQ(body["tags"][0].asString(), "checked");
    }
    // The order is fixed as well: objects first, then transforms.
    EXPECT_NE(queries[0].path.find("/objects/object/query"), std::string::npos) << queries[0].path;
    EXPECT_NE(queries[1].path.find("/objects/transform/query"), std::string::npos) << queries[1].path;
    // Only the note is of the category among the objects (the frame is a transform: not listed).
    EXPECT_EQ(ids(route("objects-to-create").json()), (std::set<std::string>{NOTE}));
    EXPECT_EQ(state(route("select-objects", deselect())), "ReportCreated");
    // FRAME is created along with the note although it was not listed; the note hangs below it.
    EXPECT_EQ(ids(route("created-objects").json()), (std::set<std::string>{FRAME, NOTE}));
}

// The quick form goes from the login to the report in a single call, without the filter and object
// steps in between.
TEST_F(CloudImportTest, QuickImportRunsToTheReport)
{
    ASSERT_EQ(state(route("start")), "Started");
    ASSERT_EQ(state(route("login")), "Tessel.LoggedIn");
    const auto r = route("select-project", project(true));
    EXPECT_EQ(state(r), "ReportCreated") << r.body;
    // The six objects of the full walk plus TAGGED, since a quick import has no step in which to
    // deselect it.
    EXPECT_EQ(ids(route("created-objects").json()).size(), 7u);

    // A project whose classes cannot be listed: the words a desktop would
    // show come back with the cause, and the import stays logged in.
    ASSERT_EQ(state(route("start")), "Started");
    ASSERT_EQ(state(route("login")), "Tessel.LoggedIn");
    // Makes the peer answer the class listing with status 500, which the quick import runs into.
    peer_->failCall("classes", 500);
    const auto failed = route("select-project", project(true));
    EXPECT_EQ(failed.status, 500);
    // At least two entries are needed: the words for the user come first and the exception that
    // caused them second.
    ASSERT_GE(failed.json().size(), 2u) << failed.body;
    EXPECT_EQ(failed.json()[0]["Info"].asString(), "Something went wrong!");
    EXPECT_NE(failed.json()[0]["Info2"].asString().find("older Tessel server"), std::string::npos);
    EXPECT_EQ(failed.json()[1]["Type"].asString(), "ServerResponseException");
    // Accepted without a new login, so the failed quick import did not move or end the import.
    EXPECT_EQ(state(route("select-project", project())), "ProjectSelected");
}

// Imports once, changes two objects in the cloud and imports again: one change is taken over, the
// other fails without touching the local object.
TEST_F(CloudImportTest, UpdatesAreReportedAndARefusedPlacementIsAFailure)
{
    ASSERT_EQ(toReport(), "ReportCreated");
    // The cloud changes: the frame is renamed, the late parent gets a
    // matrix the host cannot take.
    Json::Value renamed = cloudObject("Transform", FRAME, "Site frame v2", rootUuid());
    // The same matrix as before, so the new name is the change this test is after.
    renamed["TransformationLocal"] = matrix(1, 2, 3);
    peer_->addObject(CLOUD_PROJECT, renamed);
    Json::Value skewed = cloudObject("Transform", LATE, "Parent later", rootUuid());
    skewed["TransformationLocal"] = matrix(10, 0, 0);
    // Index 0 is the first diagonal element. With 2 there the x axis is stretched, while the
    // offset of 10 stays as it was.
    skewed["TransformationLocal"][0] = 2.0; // a scaling
    peer_->addObject(CLOUD_PROJECT, skewed);

    ASSERT_EQ(toProjectSelected(), "ProjectSelected");
    ASSERT_EQ(state(route("select-filters", filters())), "FiltersSelected");
    const Json::Value toUpdate = route("objects-to-update").json();
    // Asks for these two and not for an exact set, because other objects can be on offer too:
    // their cloud form differs in what the host does not keep.
    ASSERT_TRUE(ids(toUpdate).count(FRAME) && ids(toUpdate).count(LATE)) << toUpdate;
    const Json::Value& change = toUpdate["Transform"][FRAME];
    EXPECT_EQ(change["Before"]["Name"].asString(), "Site frame");
    EXPECT_EQ(change["After"]["Name"].asString(), "Site frame v2");
    // Before the update KavenName holds the local name and TesselName the one from the cloud; in
    // the report below KavenName has become the new name.
    EXPECT_EQ(change["KavenName"].asString(), "Site frame");
    EXPECT_EQ(change["TesselName"].asString(), "Site frame v2");

    ASSERT_EQ(state(route("select-objects", deselect())), "ReportCreated");
    const Json::Value updated = route("updated-objects").json();
    // LATE is missing because its update failed; objects whose update changed nothing are not
    // listed either.
    EXPECT_EQ(ids(updated), (std::set<std::string>{FRAME})) << updated;
    EXPECT_EQ(updated["Transform"][FRAME]["KavenName"].asString(), "Site frame v2");
    const Json::Value failures = route("import-failures").json();
    ASSERT_TRUE(failures.isMember(LATE)) << failures;
    EXPECT_EQ(failures[LATE][0]["Type"].asString(), "ReadAttributeException");
    EXPECT_EQ(objectJson(FRAME)["Name"].asString(), "Site frame v2");
    // The identity value is still there and not the 2 from the cloud, so the refused matrix was
    // not applied.
    EXPECT_EQ(objectJson(LATE)["TransformationLocal"][0].asDouble(), 1.0); // left as it was
}

// Replaces the system's opener with one that records, so the test can compare the address and no
// browser starts.
TEST_F(CloudImportTest, LocateOpensTheObjectsAddressWithAnArgumentVector)
{
    struct Recorder : Yx::ShellOpener {
        std::vector<std::string> addresses;
        bool open(const std::filesystem::path&, std::string&) override { return true; }
        bool openAddress(const std::string& address, std::string&) override
        {
            addresses.push_back(address);
            return true;
        }
    };
    // Shared ownership lets the test read the recorded addresses while the host's code uses the
    // same object.
    auto recorder = std::make_shared<Recorder>();
    Yx::ShellOpener::setCurrent(recorder);
    ASSERT_EQ(toProjectSelected(), "ProjectSelected");
    Json::Value body;
    body["Uuid"] = BOX;
    // Refused while a project is merely selected; locate works once the filters are selected.
    EXPECT_EQ(type(route("locate", body)), "MethodNotAllowedException");
    ASSERT_EQ(state(route("select-filters", filters())), "FiltersSelected");
    EXPECT_EQ(route("locate", body).json(), Json::Value(Json::objectValue));
    ASSERT_EQ(recorder->addresses.size(), 1u);
    // The class appears in its route form, so ClippingBox becomes clipping-box, followed by the
    // object's identifier and the cloud project's.
    EXPECT_EQ(recorder->addresses[0], peer_->root() + "?v=op&t=p:default,c:object,m:t&op=op1&op1=t:clipping-box,u:"
                                          + BOX + "&p=" + CLOUD_PROJECT);
    // A local-only object, and an identifier that is none.
    body["Uuid"] = rootUuid();
    const auto unknown = route("locate", body);
    EXPECT_EQ(unknown.json()[0]["Code"].asInt(), 3) << unknown.body;
    body["Uuid"] = "not-a-uuid";
    EXPECT_EQ(type(route("locate", body)), "ReadAttributeException");
    // Still the one address from before: neither the unknown object nor the malformed identifier
    // opened anything.
    EXPECT_EQ(recorder->addresses.size(), 1u);
    // The opener is a process-wide setting, so the recorder has to be taken out before other tests
    // run.
    Yx::ShellOpener::setCurrent(nullptr);
}

// Sends bodies that cannot be read and checks two things: which member is blamed, and that the
// import can go on afterwards.
TEST_F(CloudImportTest, BodiesAreReadInOrderAndRefusalsComeWrapped)
{
    ASSERT_EQ(state(route("start")), "Started");
    ASSERT_EQ(state(route("login")), "Tessel.LoggedIn");
    Json::Value noName(Json::objectValue);
    const auto missing = route("select-project", noName);
    EXPECT_EQ(type(missing), "BadRequestException");
    // The wrapper comes first; the entry after it names the cause, here the missing ProjectName.
    EXPECT_EQ(missing.json()[1]["Type"].asString(), "ReadAttributeException");
    ASSERT_EQ(state(route("select-project", project())), "ProjectSelected");
    // Two mistakes in one body: a flag that is text and a list that is missing. The answer names
    // FilterByTag, so the flags are read before the lists.
    Json::Value body = filters();
    body["FilterByTag"] = "yes";
    body.removeMember("Categories");
    const auto wrong = route("select-filters", body);
    EXPECT_EQ(type(wrong), "BadRequestException");
    EXPECT_EQ(wrong.json()[1]["Info"].asString(), "FilterByTag") << wrong.body;
    // A body that could not be read leaves the state alone, so the corrected one is accepted.
    EXPECT_EQ(state(route("select-filters", filters())), "FiltersSelected");
    Json::Value bad = deselect();
    // Not a valid identifier. A well-formed one that matches no object is accepted, as the first
    // test shows.
    bad["DeselectedObjectsToUpdate"].append("nope");
    EXPECT_EQ(type(route("select-objects", bad)), "BadRequestException");
}

} // namespace importtest

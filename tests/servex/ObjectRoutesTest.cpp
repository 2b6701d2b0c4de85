// End to end: GET/POST /kv/v1/objects and GET/PUT/DELETE /kv/v1/objects/{uuid}
// on the sample project and small trees built over HTTP.

#include <set>

#include "Host/app/AppInterface.h"

#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

// Reads the names from the model itself, not through the list route, in the order the parent keeps
// its children.
std::vector<std::string> childNames(Yx::Object* parent)
{
    std::vector<std::string> out;
    for (const auto& c : parent->getChildren())
        out.push_back(c->getName().stringUTF8());
    return out;
}

} // namespace

// Takes the plain list as the reference, then runs a table of filters against the known tree. The
// expected counts depend on the sample project holding three scans.
TEST_F(ObjectRoutesTest, ListQueries)
{
    create("Folder", "Tab\t \"q\" \\ \x01 \xc3\xa9 \xe2\x98\x83"); // escapes and UTF-8 in the list's text
    // Taken after the oddly named folder exists but before "Sub" is created, which is why the
    // total further down adds one.
    const Json::Value all = list();
    ASSERT_TRUE(all.isArray());
    ASSERT_EQ(all[0]["Class"], "RootObject"); // the root first, then depth first
    EXPECT_TRUE(all[0]["ParentUuid"].isNull());
    // The list writes each object's form as the single read does.
    for (const auto& o : all) {
        EXPECT_EQ(call("GET", "/kv/v1/objects/" + o["Uuid"].asString()).json(), o) << o["Class"].asString();
    }
    const std::string manager = uuidOf("ScanManager");
    const std::string folder = uuidOf("PtSetFolder");
    const std::string picture = uuidOf("Picture");
    // "Sub" goes below the scan folder, so that folder has four direct children: three scans and
    // "Sub". It also gives the filters a parent without children.
    const std::string sub = create("PtSetFolder", "Sub", folder)["Uuid"].asString();

    struct Case {
        std::string query;
        size_t count;
        // An empty set means that the classes of the result are not checked.
        std::set<std::string> classes;
    };
    const size_t total = all.size() + 1;
    // Several filters must hold together for an object to be listed. An ancestor counts as part of
    // its own subtree: the manager, the scan folder, "Sub" and three scans make 6. With the folder
    // as both ancestor and parent, its four direct children remain. An id that is well formed but
    // names nothing gives an empty list, not an error.
    const std::vector<Case> cases = {
        {"", total, {}},
        {"?class=", total, {}},
        {"?class=PtSetObject", 3, {"PtSetObject"}},
        {"?class=PtSetObject,Picture", 4, {"PtSetObject", "Picture"}},
        {"?class=%20PtSetObject", 0, {}},          // a leading blank does not match
        {"?class=Object", 0, {}},                  // a base class does not match derived ones
        {"?class=PtSetObject,", 3, {"PtSetObject"}}, // an empty piece matches nothing
        {"?parentuuid=" + folder, 4, {"PtSetObject", "PtSetFolder"}}, // direct children only
        {"?parentuuid=" + sub, 0, {}},
        {"?ancestoruuid=" + manager, 6, {"ScanManager", "PtSetFolder", "PtSetObject"}},
        {"?ancestoruuid=" + folder + "&parentuuid=" + folder, 4, {"PtSetObject", "PtSetFolder"}},
        {"?ancestoruuid=" + manager + "&parentuuid=" + folder + "&class=PtSetFolder", 1, {"PtSetFolder"}},
        {"?ancestoruuid=" + folder + "&parentuuid=" + picture, 0, {}}, // parent outside the ancestor
        {"?ancestoruuid=" + Yx::Uuid::generate().str(), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = call("GET", "/kv/v1/objects" + c.query);
        ASSERT_EQ(r.status, 200);
        const Json::Value objects = r.json();
        ASSERT_EQ(objects.size(), c.count);
        for (const auto& o : objects)
            if (!c.classes.empty()) {
                EXPECT_TRUE(c.classes.count(o["Class"].asString())) << o["Class"].asString();
            }
    }
    for (const std::string bad : {"parentuuid", "ancestoruuid"}) {
        auto r = call("GET", "/kv/v1/objects?" + bad + "=nope");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["Cause"]["Type"], "InvalidValueError");
        EXPECT_EQ(r.json()["Cause"]["Name"], bad);
    }

    // Listing leaves an unmarked project unmarked, and a marked one marked.
    context()->setModified(false);
    list();
    EXPECT_FALSE(context()->isModified());
    context()->setModified(true);
    list();
    EXPECT_TRUE(context()->isModified());
}

// Runs one project through creation, update and deletion. The order matters: the refused requests
// need the scan and the scan folder in place, so the deletions that succeed come last.
TEST_F(ObjectRoutesTest, CreateReadUpdateDeleteAndTheirErrors)
{
    const std::string folder = uuidOf("PtSetFolder");
    const Json::Value scan = find("PtSetObject");
    const std::string scanUrl = "/kv/v1/objects/" + scan["Uuid"].asString();

    const Json::Value created = create("Folder", "Notes");
    EXPECT_EQ(created["Class"], "Folder");
    // Without "ParentUuid" the class decides the parent: a "Folder" goes below the root, a
    // "PtSetFolder" below the scan manager.
    EXPECT_EQ(created["ParentUuid"], list()[0]["Uuid"]);
    EXPECT_TRUE(context()->isModified());
    EXPECT_EQ(create("PtSetFolder", "Auto")["ParentUuid"].asString(), uuidOf("ScanManager"));

    // Creation: 500 carrying the host's error that names the key.
    struct Bad {
        Json::Value body;
        std::string type, name;
    };
    // Parses the text of a case. The check is EXPECT_TRUE because the ASSERT macros return without
    // a value and so do not compile in a lambda that returns one.
    auto body = [](const std::string& text) {
        Json::Value v;
        EXPECT_TRUE(Yx::StringToJson(text, v));
        return v;
    };
    // The two refused parents differ: an existing "PtSetFolder" cannot hold a "Folder" and counts
    // as an invalid value, while a random id counts as an unknown resource. "PtSetObject" is a
    // real class, but cannot be created through this route.
    const std::vector<Bad> badCreates = {
        {body("{}"), "MissingElementError", "Class"},
        {body(R"({"Class": 5})"), "InvalidValueError", "Class"},
        {body(R"({"Class": "PtSetObject"})"), "InvalidValueError", "Class"},
        {body(R"({"Class": "Folder", "Name": 7})"), "InvalidValueError", "Name"},
        {body(R"({"Class": "Folder", "Colour": "red"})"), "InvalidValueError", "Colour"},
        {body(R"({"Class": "Folder", "Uuid": ")" + folder + R"("})"), "InvalidValueError", "Uuid"},
        {body(R"({"Class": "Folder", "ParentUuid": ")" + folder + R"("})"), "InvalidValueError", "ParentUuid"},
        {body(R"({"Class": "Folder", "ParentUuid": ")" + Yx::Uuid::generate().str() + R"("})"),
         "UnknownResourceError", "ParentUuid"},
    };
    const size_t before = list().size();
    for (const auto& c : badCreates) {
        SCOPED_TRACE(c.body.toStyledString());
        auto r = call("POST", "/kv/v1/objects", c.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.json()["Cause"]["Type"], c.type);
        EXPECT_EQ(r.json()["Cause"]["Name"], c.name);
    }
    EXPECT_EQ(list().size(), before);

    // Update: all or nothing.
    const std::vector<Bad> badUpdates = {
        {body(R"({"Name": 5})"), "InvalidValueError", "Name"},
        {body(R"({"Name": "x", "PointCount": 1})"), "InvalidValueError", "PointCount"},
        {body(R"({"Name": "x", "IsLoaded": false})"), "InvalidValueError", "IsLoaded"},
        {body(R"({"Transformation": [1, 2]})"), "InvalidValueError", "Transformation"},
        {body(R"({"Name": "x", "Colour": 1})"), "InvalidValueError", "Colour"},
    };
    // Several of the bodies pair a valid "Name" with a bad member. If members were applied one by
    // one, the scan would already be called "x" when the bad one is found, and the comparison
    // after this loop would fail.
    for (const auto& c : badUpdates) {
        SCOPED_TRACE(c.body.toStyledString());
        auto r = call("PUT", scanUrl, c.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.json()["Cause"]["Type"], c.type);
        EXPECT_EQ(r.json()["Cause"]["Name"], c.name);
    }
    EXPECT_EQ(call("GET", scanUrl).json(), scan);
    Json::Value change;
    change["Name"] = "Renamed";
    change["Transformation"] = scan["Transformation"];
    // Entries run row by row, so index 3 is the end of the first row, the shift along x. Changing
    // just that keeps the matrix a rigid transformation, which the update requires.
    change["Transformation"][3] = 2.5;
    auto updated = call("PUT", scanUrl, change);
    ASSERT_EQ(updated.status, 200);
    EXPECT_EQ(updated.json()["Name"], "Renamed");
    EXPECT_EQ(updated.json()["Transformation"][3], 2.5);

    // Ids that name nothing are 404, never 400.
    for (const std::string& id : {std::string("not-a-uuid"), Yx::Uuid::generate().str()}) {
        // A malformed id is an error in a query filter, but in the path it merely names no object.
        // The PUT sends a body that has just been accepted, so its status can come from the id
        // alone.
        EXPECT_EQ(call("GET", "/kv/v1/objects/" + id).status, 404);
        EXPECT_EQ(call("PUT", "/kv/v1/objects/" + id, change).status, 404);
        EXPECT_EQ(call("DELETE", "/kv/v1/objects/" + id, object()).status, 404);
    }

    // Deletion and its refusals.
    Json::Value move;
    move["MoveChildrenToFolder"] = folder;
    auto r = call("DELETE", "/kv/v1/objects/" + list()[0]["Uuid"].asString(), object());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["Cause"]["Type"], "NotAllowedError");
    r = call("DELETE", scanUrl, move);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["Cause"]["Type"], "NotAllowedError");
    move["MoveChildrenToFolder"] = 5;
    r = call("DELETE", "/kv/v1/objects/" + folder, move);
    EXPECT_EQ(r.json()["Cause"]["Type"], "InvalidValueError");
    EXPECT_EQ(r.json()["Cause"]["Name"], "MoveChildrenToFolder");
    move["MoveChildrenToFolder"] = Yx::Uuid::generate().str();
    r = call("DELETE", "/kv/v1/objects/" + folder, move);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["Cause"]["Type"], "UnknownResourceError");

    r = call("DELETE", scanUrl, Json::Value());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), object());
    EXPECT_EQ(call("GET", scanUrl).status, 404);
    r = call("DELETE", "/kv/v1/objects/" + folder, object()); // a scan folder without the member: deleted
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(list("?class=PtSetObject").size(), 0u);
    EXPECT_EQ(root()->getNumExceptions(), 0u);
}

// Disbanding deletes a folder after moving its children elsewhere. The test tries a refused
// target, a target that fails during the move and a good one, and the single exception planted
// beforehand must still be the root's only one at the end.
TEST_F(ObjectRoutesTest, DisbandMovesChildrenOrPutsThemBackWhenAMoveFails)
{
    const std::string manager = uuidOf("ScanManager");
    const std::string folder = create("PtSetFolder", "F", manager)["Uuid"].asString();
    std::string target;
    // "T" stands in the middle, so a check made only on reaching it would come after "A" and "B"
    // had moved.
    for (const std::string name : {"A", "B", "T", "D", "E"}) {
        const std::string id = create("PtSetFolder", name, folder)["Uuid"].asString();
        if (name == "T")
            target = id;
    }
    // An exception from before the disband is not the disband's to clear.
    root()->addException(RV_1_1::SmartPtr<Yx::Exception>(new Yx::Exception(L"earlier")));

    // The target is one of the children: refused before anything moves.
    Json::Value body;
    body["MoveChildrenToFolder"] = target;
    auto r = call("DELETE", "/kv/v1/objects/" + folder, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["Cause"]["Type"], "NotAllowedError") << r.body;
    Yx::Uuid folderId;
    ASSERT_TRUE(folderId.fromStr(folder));
    auto f = context()->findObject(folderId);
    ASSERT_TRUE(f);
    const auto children = childNames(f.get());
    EXPECT_EQ(std::set<std::string>(children.begin(), children.end()),
              (std::set<std::string>{"A", "B", "T", "D", "E"}));
    EXPECT_EQ(names(list("?parentuuid=" + target)).size(), 0u);
    EXPECT_EQ(root()->getNumExceptions(), 1u);

    // Into a scan: nothing can move there.
    body["MoveChildrenToFolder"] = uuidOf("PtSetObject");
    r = call("DELETE", "/kv/v1/objects/" + folder, body);
    EXPECT_EQ(r.status, 500);
    // The name sits at the top of the error here, not under "Cause". Reading the folder's first
    // child after the failure also needs the children to be back in the folder.
    EXPECT_EQ(r.json()["Name"], f->getChildren().front()->getName().stringUTF8()); // the first child fails

    // Into a folder elsewhere: every child moves, the folder goes.
    const std::string room = uuidOf("PtSetFolder", Yx::SampleProject::SCAN_FOLDER_NAME);
    body["MoveChildrenToFolder"] = room;
    r = call("DELETE", "/kv/v1/objects/" + folder, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), object());
    EXPECT_EQ(call("GET", "/kv/v1/objects/" + folder).status, 404);
    // The sample's three scans were there already and the five moved folders join them, which
    // makes 8.
    EXPECT_EQ(list("?parentuuid=" + room).size(), 8u);

    // An empty scan folder disbands into nothing but its own deletion.
    const std::string empty = create("PtSetFolder", "Empty", manager)["Uuid"].asString();
    r = call("DELETE", "/kv/v1/objects/" + empty, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(call("GET", "/kv/v1/objects/" + empty).status, 404);
    EXPECT_EQ(root()->getNumExceptions(), 1u);
}

// Makes changes of several kinds over HTTP, saves, closes and reopens, then compares the lists
// entry by entry. That covers the order of the objects as well as their content.
TEST_F(ObjectRoutesTest, ChangesAreInTheProjectAfterSaveAndReopen)
{
    const std::string notes = create("Folder", "Notes")["Uuid"].asString();
    create("Folder", "Inner", notes);
    const Json::Value scan = find("PtSetObject");
    Json::Value change;
    change["Name"] = "Renamed scan";
    change["Transformation"] = scan["Transformation"];
    // Index 7 is the shift along y. The value -1.25 is exact in binary, so storing it cannot round
    // it.
    change["Transformation"][7] = -1.25;
    ASSERT_EQ(call("PUT", "/kv/v1/objects/" + scan["Uuid"].asString(), change).status, 200);
    ASSERT_EQ(call("DELETE", "/kv/v1/objects/" + uuidOf("Picture"), object()).status, 200);
    const Json::Value before = list();

    EXPECT_EQ(command("SaveProject", "Execute")["Executed"], true);
    EXPECT_FALSE(context()->isModified());
    auto entry = Yx::ScanDataRepository::getProjectEntryFile(RV_1_1::Directory(projectDir_));
    ASSERT_TRUE(entry);
    ASSERT_EQ(host_->runtime().app().closeProject(), 0);
    ASSERT_EQ(host_->runtime().app().openProject(entry->getPath()), 0);

    const Json::Value after = list();
    ASSERT_EQ(after.size(), before.size());
    for (Json::ArrayIndex i = 0; i < after.size(); ++i) {
        // Works on copies, because "IsLoaded" is removed before the comparison: a scan may be
        // loaded in one list and not in the other.
        Json::Value a = after[i], b = before[i];
        a.removeMember("IsLoaded");
        b.removeMember("IsLoaded");
        EXPECT_EQ(a, b) << i;
    }
    EXPECT_EQ(find("Folder", "Inner")["ParentUuid"], notes);
    EXPECT_EQ(list("?class=Picture").size(), 0u);
}

} // namespace objecttests

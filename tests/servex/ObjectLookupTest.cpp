// End to end: objects are found by uuid, and listed by class in tree order,
// exactly as the tree holds them after creates, refused changes, deletes,
// moves, and a save and reopen. The trees are large
// enough that the class lists are answered from the root's index.

#include <map>
#include <set>

#include "Host/app/AppInterface.h"

#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

class ObjectLookupTest : public ObjectRoutesTest {
protected:
    // Every listed object is found by its uuid, with the form the list
    // shows; each of `gone` is not found, neither as an object nor as a
    // parent or ancestor.
    void expectLookupsMatchTree(const std::set<std::string>& gone)
    {
        const Json::Value all = list();
        std::set<std::string> listed;
        for (const auto& o : all) {
            const std::string id = o["Uuid"].asString();
            listed.insert(id);
            auto r = call("GET", "/kv/v1/objects/" + id);
            ASSERT_EQ(r.status, 200) << o["Name"].asString();
            EXPECT_EQ(r.json(), o);
        }
        for (const auto& id : gone) {
            SCOPED_TRACE(id);
            EXPECT_FALSE(listed.count(id));
            EXPECT_EQ(call("GET", "/kv/v1/objects/" + id).status, 404);
            EXPECT_EQ(list("?ancestoruuid=" + id).size(), 0u);
            EXPECT_EQ(list("?parentuuid=" + id).size(), 0u);
            Json::Value body;
            body["Class"] = "PtSetFolder";
            body["ParentUuid"] = id;
            auto r = call("POST", "/kv/v1/objects", body);
            EXPECT_EQ(r.json()["Cause"]["Type"], "UnknownResourceError") << r.body;
        }
    }

    // The class list, below an ancestor or over the tree, is the full list
    // of that subtree with the other classes left out, in the same order.
    void expectClassListsMatchTree(const std::vector<std::string>& ancestors)
    {
        for (const std::string& ancestor : ancestors) {
            const std::string below = ancestor.empty() ? "" : "ancestoruuid=" + ancestor;
            const Json::Value all = list(below.empty() ? "" : "?" + below);
            for (const std::string classes : {"Folder", "Picture,Folder", "RootObject,Folder", "ScanManager"}) {
                SCOPED_TRACE(below + " class=" + classes);
                std::set<std::string> wanted;
                for (size_t start = 0;;) {
                    const size_t comma = classes.find(',', start);
                    wanted.insert(classes.substr(start, comma - start));
                    if (comma == std::string::npos)
                        break;
                    start = comma + 1;
                }
                Json::Value expected(Json::arrayValue);
                for (const auto& o : all)
                    if (wanted.count(o["Class"].asString()))
                        expected.append(o);
                EXPECT_EQ(list("?" + below + (below.empty() ? "" : "&") + "class=" + classes), expected);
            }
        }
    }

    // Many scan folders (so that folders are a small part of the tree) and
    // folders whose tree order differs from the order they were made in.
    void buildTree()
    {
        const std::string manager = uuidOf("ScanManager");
        for (int i = 0; i < 4; ++i) {
            const std::string group = create("PtSetFolder", "Group " + std::to_string(i), manager)["Uuid"].asString();
            for (int j = 0; j < 60; ++j)
                create("PtSetFolder", "Scan folder " + std::to_string(j), group);
        }
        folders_["A"] = create("Folder", "A")["Uuid"].asString();
        folders_["B"] = create("Folder", "B")["Uuid"].asString();
        folders_["A1"] = create("Folder", "A1", folders_["A"])["Uuid"].asString();
        folders_["B1"] = create("Folder", "B1", folders_["B"])["Uuid"].asString();
        folders_["A2"] = create("Folder", "A2", folders_["A"])["Uuid"].asString();
        folders_["A11"] = create("Folder", "A11", folders_["A1"])["Uuid"].asString();
    }

    std::vector<std::string> ancestors() { return {"", folders_["A"], folders_["A1"], folders_["B"]}; }

    std::map<std::string, std::string> folders_;
};

} // namespace

TEST_F(ObjectLookupTest, AfterCreatesDeletesAndMoves)
{
    buildTree();
    expectLookupsMatchTree({});
    expectClassListsMatchTree(ancestors());

    // A deleted subtree takes its objects' uuids with it.
    const std::string a1 = folders_["A1"], a11 = folders_["A11"];
    ASSERT_EQ(call("DELETE", "/kv/v1/objects/" + a1, object()).status, 200);
    folders_.erase("A1");
    expectLookupsMatchTree({a1, a11});
    expectClassListsMatchTree(ancestors());

    // A refused disband leaves the children where they are.
    const std::string manager = uuidOf("ScanManager");
    const std::string folder = create("PtSetFolder", "Disbanded", manager)["Uuid"].asString();
    const std::string first = create("PtSetFolder", "First", folder)["Uuid"].asString();
    const std::string second = create("PtSetFolder", "Second", folder)["Uuid"].asString();
    const std::string into = create("PtSetFolder", "Into", manager)["Uuid"].asString();
    const std::string inner = create("PtSetFolder", "Inner", second)["Uuid"].asString();
    Json::Value body;
    body["MoveChildrenToFolder"] = inner; // into the folder's own subtree
    ASSERT_EQ(call("DELETE", "/kv/v1/objects/" + folder, body).status, 400);
    EXPECT_EQ(names(list("?parentuuid=" + folder)), (std::set<std::string>{"First", "Second"}));
    // A disband that moves every child: they are found below their new parent.
    body["MoveChildrenToFolder"] = into;
    ASSERT_EQ(call("DELETE", "/kv/v1/objects/" + folder, body).status, 200);
    EXPECT_EQ(names(list("?parentuuid=" + into)), (std::set<std::string>{"First", "Second"}));
    EXPECT_EQ(names(list("?ancestoruuid=" + into + "&class=PtSetFolder")),
              (std::set<std::string>{"Into", "First", "Second", "Inner"}));
    EXPECT_EQ(call("GET", "/kv/v1/objects/" + inner).json()["ParentUuid"], second);
    expectLookupsMatchTree({folder, a1, a11});

    // A refused create adds nothing.
    const size_t count = list().size();
    Json::Value refused;
    refused["Class"] = "Folder";
    refused["ParentUuid"] = folders_["A"];
    refused["PointCount"] = 1;
    EXPECT_NE(call("POST", "/kv/v1/objects", refused).status, 200);
    EXPECT_EQ(list().size(), count);
    EXPECT_EQ(list("?parentuuid=" + folders_["A"]).size(), 1u);

    // A folder moved below another one is listed there, in tree order.
    const std::string b1 = folders_["B1"];
    Yx::Uuid id;
    ASSERT_TRUE(id.fromStr(b1));
    {
        Yx::AllocMain lock(true, context());
        auto object = context()->findObject(id);
        ASSERT_TRUE(object);
        Yx::Uuid target;
        ASSERT_TRUE(target.fromStr(folders_["A"]));
        context()->findObject(target)->addChild(object);
    }
    EXPECT_EQ(call("GET", "/kv/v1/objects/" + b1).json()["ParentUuid"], folders_["A"]);
    EXPECT_EQ(list("?parentuuid=" + folders_["B"]).size(), 0u);
    expectClassListsMatchTree(ancestors());
}

TEST_F(ObjectLookupTest, AfterSaveAndReopen)
{
    buildTree();
    const std::string a2 = folders_["A2"];
    ASSERT_EQ(call("DELETE", "/kv/v1/objects/" + a2, object()).status, 200);
    folders_.erase("A2");
    EXPECT_EQ(command("SaveProject", "Execute")["Executed"], true);
    const Json::Value before = list();
    auto entry = Yx::ScanDataRepository::getProjectEntryFile(RV_1_1::Directory(projectDir_));
    ASSERT_TRUE(entry);
    ASSERT_EQ(host_->runtime().app().closeProject(), 0);
    EXPECT_EQ(call("GET", "/kv/v1/objects/" + folders_["A"]).status / 100, 4); // closed: nothing is found
    ASSERT_EQ(host_->runtime().app().openProject(entry->getPath()), 0);

    EXPECT_EQ(list().size(), before.size());
    expectLookupsMatchTree({a2});
    expectClassListsMatchTree(ancestors());
    // The reopened tree takes new objects as before.
    const std::string more = create("Folder", "More", folders_["B1"])["Uuid"].asString();
    EXPECT_EQ(call("GET", "/kv/v1/objects/" + more).json()["ParentUuid"], folders_["B1"]);
    expectClassListsMatchTree(ancestors());
}

} // namespace objecttests

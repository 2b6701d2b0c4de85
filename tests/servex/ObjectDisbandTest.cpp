// End to end: DELETE /kv/v1/objects/{folder} with "MoveChildrenToFolder"
// never deletes a child with its folder.

#include <set>

#include "Host/model/ObjectCommands.h"

#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

// Replaces the tree's move command for one test, and puts it back after.
class MoveCommandOverride {
public:
    // The registration is static and outlives the test, so both calls use the same key, 3. The
    // destructor also runs when a failed ASSERT leaves the test early, which keeps the replacement
    // from reaching later tests.
    explicit MoveCommandOverride(Yx::ObjectCommand command) { Yx::Attr::registerCommand(3, std::move(command)); }
    ~MoveCommandOverride() { Yx::Attr::registerCommand(3, Yx::moveObjectCommand()); }
};

class ObjectDisbandTest : public ObjectRoutesTest {
protected:
    // Gives the direct children only, not deeper descendants. Being a set, it counts children with
    // equal names once, so tests that compare sizes need distinct names.
    std::set<std::string> namesBelow(const std::string& parent)
    {
        std::set<std::string> out;
        for (const auto& o : list("?parentuuid=" + parent))
            if (o["Uuid"].asString() != parent)
                out.insert(o["Name"].asString());
        return out;
    }
    testsupport::HttpResponse disband(const std::string& folder, const std::string& target)
    {
        Json::Value body;
        body["MoveChildrenToFolder"] = target;
        return call("DELETE", "/kv/v1/objects/" + folder, body);
    }
};

TEST_F(ObjectDisbandTest, IntoItselfOrBelowIsRefusedAndKeepsEveryScan)
{
    const std::string room = uuidOf("PtSetFolder", Yx::SampleProject::SCAN_FOLDER_NAME);
    const std::string inner = create("PtSetFolder", "Inner", room)["Uuid"].asString();
    const std::string deeper = create("PtSetFolder", "Deeper", inner)["Uuid"].asString();
    const std::set<std::string> before = namesBelow(room);
    ASSERT_EQ(list("?class=PtSetObject").size(), 3u);
    // Creating the two folders is a change of its own. Clearing the flag here means that
    // isModified below speaks for the refused disbands alone.
    context()->setModified(false);

    // The folder itself, its child and its grandchild: each target would be deleted together with
    // the folder, and the moved children with it.
    for (const std::string& target : {room, inner, deeper}) {
        const auto r = disband(room, target);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["Cause"]["Type"], "NotAllowedError") << r.body;
        EXPECT_EQ(call("GET", "/kv/v1/objects/" + room).status, 200);
        EXPECT_EQ(namesBelow(room), before);
        EXPECT_EQ(namesBelow(inner), std::set<std::string>{"Deeper"});
    }
    EXPECT_EQ(list("?class=PtSetObject").size(), 3u);
    EXPECT_FALSE(context()->isModified());
    EXPECT_EQ(root()->getNumExceptions(), 0u);

    // The saved project still holds its scans.
    EXPECT_EQ(command("SaveProject", "Execute")["Executed"], true);
    // Copied before startHost, which points projectDir_ at a new directory. TearDown then removes
    // only the new one, so this test deletes the saved project itself.
    const fs::path saved = projectDir_;
    startHost(false);
    Json::Value open;
    open["FilePath"] = saved.string();
    ASSERT_EQ(call("POST", "/kv/v1/project/open", open).status, 200);
    EXPECT_EQ(list("?class=PtSetObject").size(), 3u);
    // The host goes first, so that the project is no longer open when its directory is deleted.
    host_.reset();
    fs::remove_all(saved);
}

// A move that fails, or one that answers success and leaves the child where
// it was, stops the disband: what moved goes back and nothing is deleted.
TEST_F(ObjectDisbandTest, AChildThatDoesNotLeaveStopsTheDisband)
{
    const std::string manager = uuidOf("ScanManager");
    const std::string room = uuidOf("PtSetFolder", Yx::SampleProject::SCAN_FOLDER_NAME);
    const std::string folder = create("PtSetFolder", "F", manager)["Uuid"].asString();
    for (const char* name : {"A", "B", "C"})
        create("PtSetFolder", name, folder);
    const std::set<std::string> roomBefore = namesBelow(room);

    const Yx::ObjectCommand move = Yx::moveObjectCommand();
    struct Case {
        const char* what;
        Yx::ObjectCommand command;
    };
    // Only B misbehaves; A and C still take the real move. With B in the middle of the three, a
    // child handled before it may already have left and has to be brought back.
    const Case cases[] = {
        {"refused", [move](Yx::Object& object, const RV_1_1::String& arguments) -> Yx::ErrorPtr {
             if (object.getName().stringUTF8() == "B")
                 return std::make_unique<Yx::MoveError>("B");
             return move(object, arguments);
         }},
        {"claimed but not done", [move](Yx::Object& object, const RV_1_1::String& arguments) -> Yx::ErrorPtr {
             // Null means success, yet B stays under its old parent. The disband therefore cannot
             // rely on the command's result and has to see whether the child really left.
             if (object.getName().stringUTF8() == "B")
                 return nullptr;
             return move(object, arguments);
         }},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the real move is registered again before the next
        // case and before the final disband.
        MoveCommandOverride override(c.command);
        const auto r = disband(folder, room);
        EXPECT_EQ(r.status, 500) << c.what << ": " << r.body;
        // The MoveError is the reply itself and names the child that stayed, unlike the refused
        // target in the test above, whose error sits under "Cause" with status 400.
        EXPECT_EQ(r.json()["Type"], "MoveError") << c.what;
        EXPECT_EQ(r.json()["Name"], "B") << c.what;
        EXPECT_FALSE(r.json().isMember("Cause")) << c.what << ": " << r.body;
        EXPECT_EQ(call("GET", "/kv/v1/objects/" + folder).status, 200) << c.what;
        // All three children are back in the folder and the target holds what it held before, so a
        // half-finished disband leaves no trace in either place.
        EXPECT_EQ(namesBelow(folder), (std::set<std::string>{"A", "B", "C"})) << c.what;
        EXPECT_EQ(namesBelow(room), roomBefore) << c.what;
    }

    // With the real move, the same disband goes through.
    const auto r = disband(folder, room);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(call("GET", "/kv/v1/objects/" + folder).status, 404);
    // The target gains exactly A, B and C. Adding 3 works because the room has no children with
    // those names beforehand.
    EXPECT_EQ(namesBelow(room).size(), roomBefore.size() + 3);
}

} // namespace

} // namespace objecttests

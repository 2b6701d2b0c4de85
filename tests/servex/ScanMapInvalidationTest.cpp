// End to end: a scan map says "Invalid" once the scans it was drawn from
// moved, got other points, were deleted or moved elsewhere in the tree; a
// rebuild draws them as they are now.

#include <functional>
#include <memory>

#include "Host/model/ObjectCommands.h"
#include "Host/services/TiledScanMapService.h"
#include "Zeduvo/Progress.h"
#include "Zeduvo/ServiceLocator.h"

#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

class ScanMapInvalidationTest : public ObjectRoutesTest {
protected:
    void SetUp() override
    {
        ObjectRoutesTest::SetUp();
        scans.clear();
        room = uuidOf("PtSetFolder", Yx::SampleProject::SCAN_FOLDER_NAME);
        for (const auto& scan : list("?parentuuid=" + room))
            scans.push_back(scan["Uuid"].asString());
        ASSERT_EQ(scans.size(), 3u);
    }

    testsupport::HttpResponse buildMap(const std::string& id)
    {
        Json::Value body;
        body["ObjectUuid"] = id;
        return call("POST", "/kv/v1/maps", body);
    }
    Json::Value map(const std::string& id) { return call("GET", "/kv/v1/maps/" + id).json(); }
    std::string topTile(const std::string& id) { return call("GET", "/kv/v1/maps/" + id + "/0/0/0").body; }

    RV_1_1::SmartPtr<Yx::PtSetObject> scanObject(const std::string& id)
    {
        Yx::Uuid uuid;
        EXPECT_TRUE(uuid.fromStr(id));
        return RV_1_1::dynamicCast<Yx::PtSetObject>(context()->findObject(uuid));
    }
    // The scan's points, each moved along x.
    void shiftPoints(const std::string& id, float dx)
    {
        auto scan = scanObject(id);
        ASSERT_TRUE(scan);
        auto moved = std::make_shared<Yx::ScanPoints>(*scan->points());
        for (auto& p : moved->points)
            p.x += dx;
        Yx::AllocMain lock(true, context());
        scan->setPoints(moved);
    }

    std::string room;
    std::vector<std::string> scans;
};

TEST_F(ScanMapInvalidationTest, ChangesOfAScanInvalidateTheMapsDrawnFromIt)
{
    struct Case {
        const char* what;
        std::function<void()> change;
        bool scanRemains;
    };
    const Case cases[] = {
        {"moved",
         [this] {
             Json::Value change;
             change["Transformation"] = call("GET", "/kv/v1/objects/" + scans[0]).json()["Transformation"];
             change["Transformation"][3] = change["Transformation"][3].asDouble() + 3.0;
             ASSERT_EQ(call("PUT", "/kv/v1/objects/" + scans[0], change).status, 200);
         },
         true},
        {"new points", [this] { shiftPoints(scans[0], 2.0f); }, true},
        {"deleted",
         [this] {
             ASSERT_EQ(call("DELETE", "/kv/v1/objects/" + scans[0], Json::Value(Json::objectValue)).status, 200);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) { // each case on a fresh copy of the project
            TearDown();
            SetUp();
        }
        for (const std::string& id : {room, scans[0], scans[1]})
            ASSERT_EQ(buildMap(id).status, 200);
        const std::string before = topTile(room);
        ASSERT_FALSE(map(room)["Invalid"].asBool());

        c.change();
        EXPECT_TRUE(map(room)["Invalid"].asBool());
        EXPECT_TRUE(map(scans[0])["Invalid"].asBool());
        EXPECT_FALSE(map(scans[1])["Invalid"].asBool()); // drawn from another scan

        // The rebuild draws the scans as they are now.
        const auto rebuilt = call("PUT", "/kv/v1/maps/" + room);
        ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
        EXPECT_FALSE(rebuilt.json()["Invalid"].asBool());
        EXPECT_NE(topTile(room), before);
        EXPECT_EQ(call("PUT", "/kv/v1/maps/" + scans[0]).status, c.scanRemains ? 200 : 404);
    }
}

// A scan moved in the tree leaves the maps of its old folder and joins those
// of the new one: both are invalid.
TEST_F(ScanMapInvalidationTest, AScanMovedToAnotherFolderInvalidatesBothFolders)
{
    const std::string other = create("PtSetFolder", "Elsewhere", uuidOf("ScanManager"))["Uuid"].asString();
    const std::string inner = create("PtSetFolder", "Inner", other)["Uuid"].asString();
    for (const std::string& id : {room, other, scans[1]})
        ASSERT_EQ(buildMap(id).status, 200);

    Yx::Uuid innerId;
    ASSERT_TRUE(innerId.fromStr(inner));
    {
        Yx::AllocMain lock(true, context());
        auto scan = scanObject(scans[0]);
        auto target = context()->findObject(innerId);
        ASSERT_TRUE(scan && target);
        ASSERT_TRUE(Yx::Attr::setValue(scan.get(), Yx::OBJ_ATTR_COMMAND,
                                       Yx::AttrStrings::key(3) + RV_1_1::String(L" ") + target->getReferenceText()
                                           + RV_1_1::String(L" 1"),
                                       nullptr, nullptr));
    }
    EXPECT_TRUE(map(room)["Invalid"].asBool());
    EXPECT_TRUE(map(other)["Invalid"].asBool());
    EXPECT_FALSE(map(scans[1])["Invalid"].asBool());
}

// A scan that changes while its map is being drawn leaves that map invalid.
TEST_F(ScanMapInvalidationTest, AChangeWhileTheMapIsDrawnLeavesItInvalid)
{
    auto service = Yx::ServiceLocator::getService<Yx::ITiledScanMapService>();
    ASSERT_TRUE(service);
    Yx::Uuid roomId;
    ASSERT_TRUE(roomId.fromStr(room));
    auto moved = scanObject(scans[2]);
    bool changed = false;
    // The first progress after a scan was read: the scans are being projected.
    auto progress = std::make_shared<Progress>([&](double value) {
        if (value > 0 && !changed) {
            changed = true;
            Yx::Mat4 t = moved->getTransformation();
            t[7] += 1.0;
            moved->setTransformation(t);
        }
    });
    ASSERT_EQ(service->updateMapOfObject(roomId, progress, nullptr), nullptr);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(map(room)["Invalid"].asBool());
    ASSERT_EQ(call("PUT", "/kv/v1/maps/" + room).status, 200);
    EXPECT_FALSE(map(room)["Invalid"].asBool());
}

} // namespace

} // namespace objecttests

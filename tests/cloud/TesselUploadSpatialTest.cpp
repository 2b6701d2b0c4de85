// Uploads of the spatial sources: the project point cloud, a processed
// scan's spatial file and the 3D selection, decoded by the peer back to the
// same points.

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>

#include "Geometry/octree/Octree.h"
#include "Host/ui/SelectionFixture.h"
#include "cloud/CloudRoutesFixture.h"

namespace {

using cloudtest::CloudRoutesTest;

// A point the test expects, in project coordinates. The intensity stays as the scene gives it; the
// comparison clamps and scales it to the 16-bit reflection.
struct P {
    double x, y, z;
    float intensity;
};

// True when every point of `expected` has a decoded point within `tolerance`
// on every axis and (with `reflections`) the reflection of its intensity,
// one to one in count.
void expectSamePoints(const std::vector<P>& expected, const cloudpeer::CpeData& data, double tolerance,
                      bool reflections = true)
{
    // The search below goes only from expected to decoded points, so this count is what rejects
    // surplus points. A failed ASSERT leaves just this helper, not the calling test.
    ASSERT_EQ(data.points.size(), expected.size());
    // Cells are 0.05 wide. Floor keeps negative values in cells of their own: -0.01 gives -0.2 and
    // so cell -1, where truncation would put it in cell 0. Two cells may share a hash, which adds
    // candidates but no false match, because the real coordinates are compared afterwards.
    auto key = [](double x, double y, double z) {
        return (int64_t(std::floor(x * 20)) * 73856093) ^ (int64_t(std::floor(y * 20)) * 19349663) ^
               (int64_t(std::floor(z * 20)) * 83492791);
    };
    std::unordered_multimap<int64_t, size_t> cells;
    for (size_t i = 0; i < data.points.size(); ++i)
        cells.emplace(key(data.points[i].x, data.points[i].y, data.points[i].z), i);
    size_t missing = 0;
    for (const P& t : expected) {
        bool found = false;
        // A decoded point may lie just across a cell edge: 0.0499 falls in cell 0 and 0.0501 in
        // cell 1. So the cell of the point and its 26 neighbours are searched, which is enough
        // while the tolerance stays below the cell width.
        for (int dx = -1; dx <= 1 && !found; ++dx)
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int dz = -1; dz <= 1 && !found; ++dz) {
                    auto range = cells.equal_range(key(t.x + dx * 0.05, t.y + dy * 0.05, t.z + dz * 0.05));
                    for (auto it = range.first; it != range.second && !found; ++it) {
                        const auto& p = data.points[it->second];
                        // An intensity of 0.5 becomes 32767.5 and rounds to reflection 32768. The
                        // comparison is exact, unlike that of the coordinates.
                        found = std::fabs(p.x - t.x) <= tolerance && std::fabs(p.y - t.y) <= tolerance &&
                                std::fabs(p.z - t.z) <= tolerance &&
                                (!reflections || p.reflection == std::lround(std::clamp(t.intensity, 0.0f, 1.0f) * 65535.0));
                    }
                }
        // Misses are summed so that a bad upload gives one failure with a number, not one per
        // point.
        missing += !found;
    }
    EXPECT_EQ(missing, 0u);
}

class TesselUploadSpatialTest : public CloudRoutesTest {
protected:
    // Sources that name no object pass a null value as uuid. The quantization of 0.002 set here
    // fixes the tolerance of the tests: half a step, 0.001, plus 1e-5 for rounding.
    Json::Value body(const std::string& type, const Json::Value& uuid)
    {
        Json::Value b(Json::objectValue);
        b["SourceType"] = type;
        b["SourceUuid"] = uuid;
        b["ProjectId"] = cloudtest::PROJECT_ID;
        b["Format"]["Format"] = "CPE";
        b["Format"]["Filename"] = "spatial";
        b["Format"]["CPE"]["Quantization"] = 0.002;
        b["Format"]["CPE"]["ColorMode"] = "RGB24";
        b["Format"]["CPE"]["Reflections"] = true;
        b["Format"]["CPE"]["Normals"] = false;
        return b;
    }
    // Expects exactly one uploaded entity. With none it returns empty data, so the caller's count
    // check fails instead of an index running past the end. It uses EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    cloudpeer::CpeData decoded()
    {
        const auto entities = peer().entities();
        EXPECT_EQ(entities.size(), 1u);
        cloudpeer::CpeData data;
        std::string error;
        if (!entities.empty()) {
            EXPECT_TRUE(cloudpeer::decodeCpe(entities[0].data, data, error)) << error;
        }
        return data;
    }
};

TEST_F(TesselUploadSpatialTest, TheProjectPointCloud)
{
    login();
    // The upload refers to the project point cloud without a uuid, so the cloud has to be built
    // first.
    auto built = post("/kv/v1/projectpointcloud", R"({"Settings": {}})");
    ASSERT_EQ(built.status, 200) << built.body;
    auto reply = post("/kv/v1/tessel/upload/points", body("ProjectPointCloud", Json::Value()));
    ASSERT_EQ(reply.status, 200) << reply.body;

    std::vector<P> expected;
    for (const auto& scan : Yx::SampleProject::fromScene(cloudtest::testScene()).scans) {
        // The matrix is stored row by row, with the translation in elements 3, 7 and 11. It takes
        // the scan's own points to project coordinates.
        const auto& m = scan.transformation;
        for (const auto& p : scan.points.points)
            expected.push_back({m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                                m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11], p.intensity});
    }
    const auto data = decoded();
    // Octree files keep no colour; the count is known in advance.
    EXPECT_EQ(data.flags, 4u);
    // The count declared in the data is checked apart from the number of points really decoded,
    // which expectSamePoints compares.
    EXPECT_EQ(data.declaredCount, expected.size());
    expectSamePoints(expected, data, 0.001 + 1e-5);
}

TEST_F(TesselUploadSpatialTest, AProcessedScansSpatialFile)
{
    login();
    // The second listed object is paired with the second scan of the scene, so the test relies on
    // both having the same order.
    const auto scans = get("/kv/v1/objects?class=PtSetObject").json();
    ASSERT_GE(scans.size(), 2u);
    const auto content = Yx::SampleProject::fromScene(cloudtest::testScene());
    // The second scan as processing leaves it: its octree file beside its
    // point file, in the scan's own frame.
    const std::string uuid = scans[1]["Uuid"].asString();
    const auto& scan = content.scans.at(1);
    std::filesystem::path pointFile;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "project" / "Scans"))
        if (entry.path().filename().string().find(uuid) != std::string::npos && entry.path().extension() == ".ply")
            pointFile = entry.path();
    // With an empty path the octree file below would be written as ".qcl" in the working
    // directory.
    ASSERT_FALSE(pointFile.empty());
    // Points and intensities are parallel lists, matched by index.
    Geo::ScanCloud cloud;
    for (const auto& p : scan.points.points) {
        cloud.points.emplace_back(p.x, p.y, p.z);
        cloud.intensity.push_back(p.intensity);
    }
    // The identity pose leaves the points in the scan's frame. The expected points below carry the
    // transformation, so the test passes only if the upload applies it.
    Geo::Octree::writeScanFile(std::filesystem::path(pointFile).replace_extension(".qcl"), cloud, Geo::Pose::Identity());

    auto reply = post("/kv/v1/tessel/upload/points", body("PtSetObject.Spatial", uuid));
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<P> expected;
    const auto& m = scan.transformation;
    for (const auto& p : scan.points.points)
        expected.push_back({m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11], p.intensity});
    expectSamePoints(expected, decoded(), 0.001 + 1e-5);
}

TEST_F(TesselUploadSpatialTest, TheSelectedScansPoints)
{
    login();
    const auto scans = get("/kv/v1/objects?class=PtSetObject").json();
    ASSERT_GE(scans.size(), 2u);
    Yx::Uuid uuid;
    ASSERT_TRUE(Yx::Uuid::parse(scans[1]["Uuid"].asString(), uuid));
    // The selection is made directly in the host's current model context; the request that follows
    // names no object.
    ASSERT_FALSE(Yx::SelectionFixture::selectObjects(host().runtime().models().context(Yx::Models::CURRENT), {uuid}));

    auto reply = post("/kv/v1/tessel/upload/points", body("Selection.3D", Json::Value()));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Only the selected scan's points, in project coordinates.
    const auto content = Yx::SampleProject::fromScene(cloudtest::testScene());
    const auto& scan = content.scans.at(1);
    const auto& m = scan.transformation;
    std::vector<P> expected;
    for (const auto& p : scan.points.points)
        expected.push_back({m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11], p.intensity});
    // Positions and count are compared here, but not reflections.
    expectSamePoints(expected, decoded(), 0.001 + 1e-5, false);
}

} // namespace

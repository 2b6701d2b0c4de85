// End to end: a point cloud in real-world coordinates (millions of metres
// from the file's origin) keeps its centimetres through the import, the
// object and extent routes, and the scan map's geometry and tiles.

#include <cmath>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Host/view/ViewFixture.h"
#include "servex/ObjectRoutesFixture.h"

namespace {

using objecttests::ObjectRoutesTest;
namespace fs = std::filesystem;

// A grid of 5 x 101 points 1 cm apart, its corner at (X0, Y0, Z0): single
// precision has a step of 0.5 m at y = 5,000,000 m and 3 cm at x = 400,000 m.
constexpr double X0 = 400000.0, Y0 = 5000000.0, Z0 = 100.0, STEP = 0.01;
constexpr int COLUMNS = 5, ROWS = 101;

std::string gridPly()
{
    std::ostringstream o;
    o << "ply\nformat ascii 1.0\nelement vertex " << COLUMNS * ROWS
      << "\nproperty double x\nproperty double y\nproperty double z\nend_header\n"
      << std::fixed << std::setprecision(3);
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            o << X0 + c * STEP << " " << Y0 + r * STEP << " " << Z0 << "\n";
    return o.str();
}

class RealWorldCoordinatesTest : public ObjectRoutesTest {
protected:
    void TearDown() override
    {
        Yx::ViewFixture::reset();
        ObjectRoutesTest::TearDown();
    }

    // Imports the grid; the new scan.
    RV_1_1::SmartPtr<Yx::PtSetObject> importGrid()
    {
        const fs::path file = projectDir_.string() + "-grid.ply";
        std::ofstream(file, std::ios::binary) << gridPly();
        Json::Value body;
        body["Path"] = file.string();
        const auto reply = call("POST", "/kv/v1/import", body);
        fs::remove(file);
        EXPECT_EQ(reply.status, 200) << reply.body;
        for (const auto& scan : Yx::collectScans(*context()->root()))
            if (scan->getName().stringUTF8() == file.stem().string())
                return scan;
        return {};
    }

    // Every grid point is found, within 0.1 mm, among the scan's points under
    // its transformation (as the object route reports it).
    void expectGrid(Yx::PtSetObject& scan)
    {
        const Json::Value object = call("GET", "/kv/v1/objects/" + scan.getUuid().str()).json();
        const Json::Value& t = object["Transformation"];
        ASSERT_TRUE(t.isArray() && t.size() == 16u) << object.toStyledString();
        EXPECT_EQ(object["PointCount"].asUInt64(), uint64_t(COLUMNS * ROWS));
        auto points = scan.points();
        ASSERT_TRUE(points);
        std::set<std::pair<int, int>> cells;
        for (const Yx::ScanPoint& p : points->points) {
            const double x = t[0].asDouble() * p.x + t[1].asDouble() * p.y + t[2].asDouble() * p.z + t[3].asDouble();
            const double y = t[4].asDouble() * p.x + t[5].asDouble() * p.y + t[6].asDouble() * p.z + t[7].asDouble();
            const double z = t[8].asDouble() * p.x + t[9].asDouble() * p.y + t[10].asDouble() * p.z + t[11].asDouble();
            const int c = int(std::lround((x - X0) / STEP)), r = int(std::lround((y - Y0) / STEP));
            EXPECT_NEAR(x, X0 + c * STEP, 1e-4);
            EXPECT_NEAR(y, Y0 + r * STEP, 1e-4);
            EXPECT_NEAR(z, Z0, 1e-4);
            cells.insert({c, r});
        }
        EXPECT_EQ(cells.size(), size_t(COLUMNS * ROWS));
    }
};

TEST_F(RealWorldCoordinatesTest, AnImportedGridKeepsItsCentimetresInTheSavedScanAndInTheViewsExtent)
{
    auto scan = importGrid();
    ASSERT_TRUE(scan);
    expectGrid(*scan);

    // Saved and read back from its point file, the scan is the same.
    ASSERT_EQ(context()->getScanDataRepository()->save(), 0);
    scan->unload();
    ASSERT_FALSE(scan->isLoaded());
    expectGrid(*scan);

    // A 3D view of the scan measures the grid to the millimetre.
    Json::Value view;
    view["ViewType"] = "View3d";
    view["ObjectUuid"] = scan->getUuid().str();
    const auto opened = call("POST", "/kv/v1/views", view);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const auto extent = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    ASSERT_EQ(extent.status, 200) << extent.body;
    const Json::Value box = extent.json();
    const Json::Value& min = box["Min"];
    const Json::Value& max = box["Max"];
    EXPECT_NEAR(min[0].asDouble(), X0, 1e-4);
    EXPECT_NEAR(min[1].asDouble(), Y0, 1e-4);
    EXPECT_NEAR(min[2].asDouble(), Z0, 1e-4);
    EXPECT_NEAR(max[0].asDouble(), X0 + (COLUMNS - 1) * STEP, 1e-4);
    EXPECT_NEAR(max[1].asDouble(), Y0 + (ROWS - 1) * STEP, 1e-4);
    EXPECT_NEAR(max[2].asDouble(), Z0, 1e-4);
    // The camera looks at the grid from where view-all put it.
    const Json::Value camera = opened.json()["Camera"];
    for (const char* key : {"Position", "Direction", "Up"})
        for (const Json::Value& v : camera[key])
            EXPECT_TRUE(std::isfinite(v.asDouble())) << camera.toStyledString();
}

TEST_F(RealWorldCoordinatesTest, TheScanMapOfTheGridDrawsEveryRowOfIt)
{
    auto scan = importGrid();
    ASSERT_TRUE(scan);
    const std::string id = scan->getUuid().str();
    Json::Value body;
    body["ObjectUuid"] = id;
    const auto built = call("POST", "/kv/v1/maps", body);
    ASSERT_EQ(built.status, 200) << built.body;
    const Json::Value map = built.json();

    // The map's extent is the grid's plus the same margin on every side.
    const double minX = map["MinXInMeter"].asDouble(), maxX = map["MaxXInMeter"].asDouble();
    const double minY = map["MinYInMeter"].asDouble(), maxY = map["MaxYInMeter"].asDouble();
    const double margin = X0 - minX;
    EXPECT_GT(margin, 0.0);
    EXPECT_NEAR(maxX - (X0 + (COLUMNS - 1) * STEP), margin, 1e-4);
    EXPECT_NEAR(Y0 - minY, margin, 1e-4);
    EXPECT_NEAR(maxY - (Y0 + (ROWS - 1) * STEP), margin, 1e-4);

    // At the deepest level, the pixel rows and columns the grid's points fall
    // into are drawn, and nothing else (away from the scan's position mark).
    const unsigned z = map["MaxZoomLevel"].asUInt();
    const double perMeter = 256.0 * std::ldexp(1.0, int(z - map["MinZoomLevel"].asUInt())) /
                            map["TileSizeInMeterMinZoomLevel"].asDouble();
    const Yx::Mat4 pose = scan->getTransformation();
    const double markX = (pose[3] - minX) * perMeter, markY = (maxY - pose[7]) * perMeter;
    auto nearMark = [&](int col, int row) { return std::hypot(col + 0.5 - markX, row + 0.5 - markY) < 10.0; };
    std::set<std::pair<int, int>> expected;
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c) {
            const int col = int(std::floor((X0 + c * STEP - minX) * perMeter));
            const int row = int(std::floor((maxY - (Y0 + r * STEP)) * perMeter));
            if (!nearMark(col, row))
                expected.insert({col, row});
        }
    std::set<int> expectedRows;
    for (const auto& [col, row] : expected)
        expectedRows.insert(row);
    EXPECT_GT(expectedRows.size(), size_t(ROWS / 2));

    std::set<std::pair<int, int>> drawn;
    std::set<std::pair<int, int>> tiles;
    for (const auto& [col, row] : expected)
        tiles.insert({col / 256, row / 256});
    for (const auto& [tileX, tileY] : tiles) {
        const auto reply = call("GET", "/kv/v1/maps/" + id + "/" + std::to_string(z) + "/" + std::to_string(tileY) + "/" +
                                           std::to_string(tileX));
        ASSERT_EQ(reply.status, 200);
        const std::vector<unsigned char> bytes(reply.body.begin(), reply.body.end());
        const cv::Mat image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.type(), CV_8UC4);
        for (int row = 0; row < 256; ++row)
            for (int col = 0; col < 256; ++col) {
                const int c = tileX * 256 + col, r = tileY * 256 + row;
                if (image.at<cv::Vec4b>(row, col) != cv::Vec4b(255, 255, 255, 255) && !nearMark(c, r))
                    drawn.insert({c, r});
            }
    }
    EXPECT_EQ(drawn, expected);
}

} // namespace

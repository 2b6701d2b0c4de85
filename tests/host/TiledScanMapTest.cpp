// The tiled scan map service on a model of its own: maps drawn from the
// scans of the current model context.

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/services/TiledScanMapService.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Progress.h"

namespace {

using Yx::ErrorPtr;
using Color = RV_1_1::Color4d<unsigned char>;
using RV_1_1::SmartPtr;

// Returns the error's name only if it is of class E. A null error, which means success, fails the
// cast as well and gives the placeholder, so one comparison checks both class and name.
template <class E>
std::string nameOf(const ErrorPtr& error)
{
    auto* named = dynamic_cast<const E*>(error.get());
    return named ? named->getName() : std::string("<not this class>");
}

// False for a null error too, so a call that wrongly succeeds does not pass.
template <class E>
bool is(const ErrorPtr& error)
{
    return dynamic_cast<const E*>(error.get()) != nullptr;
}

std::shared_ptr<Yx::ScanPoints> pointsOf(const std::vector<std::array<float, 3>>& xyz)
{
    auto points = std::make_shared<Yx::ScanPoints>();
    points->width = uint32_t(xyz.size());
    points->height = 1;
    for (const auto& p : xyz)
        points->points.push_back({p[0], p[1], p[2], 0.5f, 0, 0, 0});
    return points;
}

// A model of two scans in a folder:
//   scan 1, identity: five points at (2.2, 0.2) and one at (0.2, 1.0);
//   scan 2, turned 90 degrees about z and moved to (4, 3): its local point
//   (1, 0, 2) lies at (4, 4) on the floor plane.
// The points' box is [0.2, 4] x [0.2, 4]; with the 0.5 m margin the map is a
// 4.8 m square, so the deepest level is 1 (4.8 / 256 / 2 is nearest to 1 cm).
class TiledScanMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        models = Yx::Models::getOrCreate();
        context = models->openContext();
        SmartPtr<Yx::Object> root(new Yx::RootObject());
        SmartPtr<Yx::Object> manager(new Yx::ScanManager());
        folder = SmartPtr<Yx::Object>(new Yx::PtSetFolder());
        scan1 = SmartPtr<Yx::PtSetObject>(new Yx::PtSetObject(L"Scan 1"));
        scan2 = SmartPtr<Yx::PtSetObject>(new Yx::PtSetObject(L"Scan 2"));
        scan1->setPoints(pointsOf({{2.2f, 0.2f, 0}, {2.2f, 0.2f, 1}, {2.2f, 0.2f, 2}, {2.2f, 0.2f, 0},
                                   {2.2f, 0.2f, 0}, {0.2f, 1.0f, 0}}));
        scan2->setPoints(pointsOf({{1, 0, 2}}));
        // The matrix is given row by row: the local point (1, 0, 2) gets x = 0 * 1 - 1 * 0 + 4 = 4
        // and y = 1 * 1 + 0 * 0 + 3 = 4.
        scan2->setTransformation({0, -1, 0, 4, 1, 0, 0, 3, 0, 0, 1, 0, 0, 0, 0, 1});
        root->addChild(manager);
        manager->addChild(folder);
        folder->addChild(SmartPtr<Yx::Object>(scan1.get()));
        folder->addChild(SmartPtr<Yx::Object>(scan2.get()));
        context->setProject(nullptr, nullptr, root);
        // Each test starts with a finished map of the folder. A null error is success; the two
        // null arguments leave out progress and cancelling.
        ASSERT_EQ(service.updateMapOfObject(folder->getUuid(), nullptr, nullptr), nullptr);
    }
    void TearDown() override
    {
        models->closeContext(context);
    }

    cv::Mat tile(const Yx::Uuid& id, int x, int y, unsigned z, bool* hasContent = nullptr)
    {
        std::vector<unsigned char> png;
        bool inRange = false, content = false;
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_EQ(service.getTileOfMapAsPNG(id, x, y, z, png, inRange, content, red, white), nullptr);
        EXPECT_TRUE(inRange);
        if (hasContent)
            *hasContent = content;
        // IMREAD_UNCHANGED keeps the alpha channel; the default would give three channels, and
        // reading pixels as Vec4b would be wrong.
        return cv::imdecode(png, cv::IMREAD_UNCHANGED);
    }

    // The pixel of a floor point in a tile of level z (column, row).
    cv::Point pixelOf(double x, double y, unsigned z, int tileX = 0, int tileY = 0)
    {
        return pixelIn(folder->getUuid(), x, y, z, tileX, tileY);
    }
    // Columns count from the west edge and rows from the north edge, so y is subtracted from the
    // maximum. At level 1 a metre is 256 * 2 / 4.8 = 106.67 pixels: the point (4, 4) falls at
    // column floor(4.3 * 106.67) = 458 and row floor(0.5 * 106.67) = 53, which is (202, 53) in
    // tile (1, 0). With the default tile (0, 0) the result is the pixel on the whole map.
    cv::Point pixelIn(const Yx::Uuid& id, double x, double y, unsigned z, int tileX = 0, int tileY = 0)
    {
        Yx::TiledScanMapInfo info;
        EXPECT_EQ(service.getTiledScanMapInfo(id, info), nullptr);
        const double perMeter = 256.0 * double(1 << z) / info.tileSizeInMeterMinZoomLevel;
        return {int(std::floor((x - info.minXInMeter) * perMeter)) - 256 * tileX,
                int(std::floor((info.maxYInMeter - y) * perMeter)) - 256 * tileY};
    }

    Yx::Models* models = nullptr;
    Yx::ModelContext* context = nullptr;
    SmartPtr<Yx::Object> folder;
    SmartPtr<Yx::PtSetObject> scan1, scan2;
    // The framework builds a new fixture for each test, so the tile cache and the counters of one
    // test do not reach into another.
    Yx::TiledScanMapService service;
    const Color red{0, 0, 255, 255}; // blue, green, red, alpha
    const Color white{255, 255, 255, 255};
    const cv::Vec4b whitePixel{255, 255, 255, 255};
};

TEST_F(TiledScanMapTest, InfoDescribesTheExtentAndZoomRange)
{
    Yx::TiledScanMapInfo info;
    ASSERT_EQ(service.getTiledScanMapInfo(folder->getUuid(), info), nullptr);
    EXPECT_EQ(info.tileSizeInPixel, 256u);
    EXPECT_NEAR(info.minXInMeter, -0.3, 1e-6);
    EXPECT_NEAR(info.minYInMeter, -0.3, 1e-6);
    EXPECT_NEAR(info.maxXInMeter, 4.5, 1e-6);
    EXPECT_NEAR(info.maxYInMeter, 4.5, 1e-6);
    EXPECT_NEAR(info.tileSizeInMeterMinZoomLevel, 4.8, 1e-6);
    EXPECT_EQ(info.minZoomLevel, 0u);
    EXPECT_EQ(info.maxZoomLevel, 1u);
    EXPECT_FALSE(info.invalid);

    // A single scan's map is its own points only.
    ASSERT_EQ(service.updateMapOfScan(scan2->getUuid()), nullptr);
    ASSERT_EQ(service.getTiledScanMapInfo(scan2->getUuid(), info), nullptr);
    // The one point at (4, 4) with its margin gives a box from 3.5 to 4.5, a 1 m square. At 1 /
    // 256 m, about 0.4 cm per pixel, level 0 is already finer than 1 cm, so no deeper level is
    // made.
    EXPECT_NEAR(info.minXInMeter, 3.5, 1e-6);
    EXPECT_NEAR(info.maxYInMeter, 4.5, 1e-6);
    EXPECT_EQ(info.maxZoomLevel, 0u);

    // Invalidation marks the map until the next update.
    ASSERT_EQ(service.invalidateMapOfObject(folder), nullptr);
    ASSERT_EQ(service.getTiledScanMapInfo(folder->getUuid(), info), nullptr);
    EXPECT_TRUE(info.invalid);
    ASSERT_EQ(service.updateMapOfObject(folder->getUuid(), nullptr, nullptr), nullptr);
    ASSERT_EQ(service.getTiledScanMapInfo(folder->getUuid(), info), nullptr);
    EXPECT_FALSE(info.invalid);
}

TEST_F(TiledScanMapTest, TilesShowDensityAndScanPositionsUnderTheTransformations)
{
    bool hasContent = false;
    cv::Mat top = tile(folder->getUuid(), 0, 0, 0, &hasContent);
    ASSERT_EQ(top.type(), CV_8UC4);
    EXPECT_EQ(top.cols, 256);
    EXPECT_EQ(top.rows, 256);
    EXPECT_TRUE(hasContent);
    // Five points weigh more than one; both are the foreground over the background.
    const cv::Vec4b dense = top.at<cv::Vec4b>(pixelOf(2.2, 0.2, 0));
    const cv::Vec4b single = top.at<cv::Vec4b>(pixelOf(0.2, 1.0, 0));
    // Each further point halves what is left of the white: one leaves 128 in blue and green, three
    // leave 32 and five about 8, which is below 16. Red stays at 255, since both colours have it
    // in full.
    EXPECT_EQ(dense[2], 255);
    EXPECT_LT(dense[0], 16);
    EXPECT_EQ(single, cv::Vec4b(128, 128, 255, 255));
    // Scan 2's point, under its rotation and translation.
    EXPECT_EQ(top.at<cv::Vec4b>(pixelOf(4.0, 4.0, 0)), cv::Vec4b(128, 128, 255, 255));
    // Scan positions are marked solid, (0, 0) and (4, 3), in an opaque colour
    // of their own: neither the red of the points nor the white.
    const cv::Vec4b mark = top.at<cv::Vec4b>(pixelOf(0.0, 0.0, 0));
    EXPECT_EQ(top.at<cv::Vec4b>(pixelOf(4.0, 3.0, 0)), mark);
    EXPECT_EQ(mark[3], 255);
    EXPECT_NE(mark, cv::Vec4b(0, 0, 255, 255));
    EXPECT_NE(mark, whitePixel);
    EXPECT_GT(int(mark[0]) + int(mark[1]), 100);
    EXPECT_EQ(top.at<cv::Vec4b>(pixelOf(2.0, 2.0, 0)), whitePixel);
    EXPECT_EQ(top.at<cv::Vec4b>(pixelOf(1.0, 3.5, 0)), whitePixel);

    // Level 1: (4, 4) lies in tile (1, 0); nothing lies in tile (0, 0).
    cv::Mat east = tile(folder->getUuid(), 1, 0, 1);
    EXPECT_EQ(east.at<cv::Vec4b>(pixelOf(4.0, 4.0, 1, 1, 0)), cv::Vec4b(128, 128, 255, 255));
    // This tile covers x from -0.3 to 2.1 and y from 2.1 to 4.5, where there is no point and no
    // mark. It is inside the grid, so it must come back white and without content, not as an
    // error.
    cv::Mat northWest = tile(folder->getUuid(), 0, 0, 1, &hasContent);
    EXPECT_FALSE(hasContent);
    // The reshape turns the four channels into plain columns, because countNonZero takes one
    // channel only; a value other than 255 in any channel is found.
    EXPECT_EQ(cv::countNonZero(northWest.reshape(1) != 255), 0);
}

// Large maps: the coarse levels are drawn from count rasters, the deep ones
// from the point index (a 100 m map), whose cells are sorted rather than
// counted when there are very many (a 20 km map).
TEST_F(TiledScanMapTest, DeepLevelsOfLargeMapsShowTheSamePoints)
{
    // With the 0.5 m margins the 100 m map is 101 m wide: 101 / 256 / 32 is 1.2 cm per pixel at
    // level 5 and half of that at level 6, so 5 is nearest to 1 cm. For 20001 m, level 13 gives
    // 0.95 cm.
    struct Scene {
        double far;
        unsigned maxZoom;
    };
    for (const Scene scene : {Scene{100.0, 5u}, Scene{20000.0, 13u}}) {
        SmartPtr<Yx::Object> big(new Yx::PtSetFolder(L"big"));
        SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(L"far"));
        // The scanner stands well off the map, so that its mark is on no tile.
        const double d = scene.far / 4 + 10.0;
        // The shift by -d undoes the d added to each local coordinate, so the points lie at (0,
        // 0), (far, far) and (midX, midY) while the scanner itself is at (-d, -d), which is (-35,
        // -35) for the 100 m map.
        scan->setTransformation({1, 0, 0, -d, 0, 1, 0, -d, 0, 0, 1, 0, 0, 0, 0, 1});
        const float o = float(d), far = float(scene.far + d);
        const double midX = scene.far / 2 + 0.3, midY = scene.far / 5 + 0.7;
        scan->setPoints(pointsOf({{o, o, 0}, {o, o, 1}, {o, o, 2}, {far, far, 0}, {float(d + midX), float(d + midY), 0}}));
        big->addChild(SmartPtr<Yx::Object>(scan.get()));
        folder->getParent()->addChild(big);
        ASSERT_EQ(service.updateMapOfObject(big->getUuid(), nullptr, nullptr), nullptr);
        Yx::TiledScanMapInfo info;
        ASSERT_EQ(service.getTiledScanMapInfo(big->getUuid(), info), nullptr);
        ASSERT_EQ(info.maxZoomLevel, scene.maxZoom);

        for (unsigned z = 0; z <= info.maxZoomLevel; ++z) {
            // Three points share (0, 0) and leave 32 of the white; the other two places have one
            // point each and leave 128.
            for (auto [x, y, expected] : {std::tuple{0.0, 0.0, cv::Vec4b(32, 32, 255, 255)},
                                          {midX, midY, cv::Vec4b(128, 128, 255, 255)},
                                          {scene.far, scene.far, cv::Vec4b(128, 128, 255, 255)}}) {
                // With no tile given this is the pixel on the whole map, and dividing by 256 gives
                // the tile. For 100 m at level 5, (far, far) falls at column 8151, which is column
                // 215 of tile 31.
                const cv::Point global = pixelIn(big->getUuid(), x, y, z);
                const int tileX = global.x / 256, tileY = global.y / 256;
                const cv::Mat image = tile(big->getUuid(), tileX, tileY, z);
                ASSERT_FALSE(image.empty());
                const cv::Point at(global.x - 256 * tileX, global.y - 256 * tileY);
                EXPECT_EQ(image.at<cv::Vec4b>(at), expected) << "z " << z << " at " << x << ", " << y;
                // Only the points' own pixels are drawn.
                EXPECT_LE(cv::countNonZero(image.reshape(1) != 255), 3 * 3) << "z " << z;
            }
        }
    }
}

TEST_F(TiledScanMapTest, TilesOutsideTheGridAreUnknown)
{
    std::vector<unsigned char> png{1, 2, 3};
    bool inRange = true, hasContent = true;
    const Yx::Uuid id = folder->getUuid();
    // Level z has 2^z tiles on each side, so level 0 has only (0, 0) and level 1 has columns and
    // rows 0 and 1; level 2 is past the deepest. The huge level and column must be refused before
    // they enter a shift or a product, which they would overflow.
    for (auto [x, y, z] : {std::tuple{-1, 0, 0u}, {0, -1, 0u}, {1, 0, 0u}, {0, 1, 0u}, {2, 0, 1u}, {0, 2, 1u},
                           {0, 0, 2u}, {0, 0, 4000000000u}, {2147483647, 0, 1u}}) {
        EXPECT_EQ(nameOf<Yx::UnknownResourceError>(
                      service.getTileOfMapAsPNG(id, x, y, z, png, inRange, hasContent, red, white)),
                  id.str())
            << x << "," << y << "," << z;
        cv::Mat image;
        EXPECT_TRUE(is<Yx::UnknownResourceError>(
            service.getTileOfMapAsOpenCvImage(id, x, y, z, image, inRange, hasContent, red, white)));
        EXPECT_TRUE(image.empty());
    }
    // The failed calls must leave the caller's bytes as they were.
    EXPECT_EQ(png, (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(TiledScanMapTest, UnknownObjectsAndMapsGiveUnknownResourceErrors)
{
    const Yx::Uuid other = Yx::Uuid::generate();
    std::vector<unsigned char> png;
    bool a = false, b = false;
    Yx::TiledScanMapInfo info;
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.updateMapOfObject(other, nullptr, nullptr)), other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getTileOfMapAsPNG(other, 0, 0, 0, png, a, b, red, white)),
              other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getTiledScanMapInfo(other, info)), other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.deleteMapOfObject(other, nullptr, nullptr)), other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.exportMapOfObject(other, L"/tmp/x.png", nullptr, nullptr)),
              other.str());
    EXPECT_TRUE(is<Yx::UnknownResourceError>(service.updateMapOfObject(Yx::Uuid(), nullptr, nullptr)));

    // Deleting removes the map and its tiles.
    const Yx::Uuid id = folder->getUuid();
    ASSERT_EQ(service.deleteMapOfObject(id, nullptr, nullptr), nullptr);
    // The folder itself is still in the project, so the error here is about its map, not about the
    // object.
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getTiledScanMapInfo(id, info)), id.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getTileOfMapAsPNG(id, 0, 0, 0, png, a, b, red, white)),
              id.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.deleteMapOfScan(id)), id.str());
}

TEST_F(TiledScanMapTest, UpdateReportsProgressPerScanAndHonoursCancelBetweenScans)
{
    std::vector<double> values;
    auto progress = std::make_shared<Progress>([&values](double v) { values.push_back(v); });
    ASSERT_EQ(service.updateMapOfObject(folder->getUuid(), progress, nullptr), nullptr);
    // The two scans share the range up to 90 equally, 45 each, and the rest of the work takes it
    // to 100.
    EXPECT_EQ(values, (std::vector<double>{0.0, 45.0, 90.0, 100.0}));

    // Canceled after the first scan: an error, and the earlier map is kept.
    scan2->setTransformation({1, 0, 0, 50, 0, 1, 0, 50, 0, 0, 1, 0, 0, 0, 0, 1});
    std::atomic<int> asked{0};
    // The callback says no twice and yes on the third call; a count of 3 shows that the update
    // stops at the first yes and does not ask again.
    auto cancel = std::make_shared<Yx::CancelInfo>([&asked] { return ++asked > 2; });
    EXPECT_TRUE(is<Yx::CancellationError>(service.updateMapOfObject(folder->getUuid(), nullptr, cancel)));
    EXPECT_EQ(asked.load(), 3);
    Yx::TiledScanMapInfo info;
    ASSERT_EQ(service.getTiledScanMapInfo(folder->getUuid(), info), nullptr);
    // Scan 2 now puts its point at (51, 50), so a new map would reach 51.5; 4.5 shows that the old
    // one is still in place.
    EXPECT_NEAR(info.maxXInMeter, 4.5, 1e-6);

    // A delete canceled beforehand keeps the map too.
    auto canceled = std::make_shared<Yx::CancelInfo>([] { return true; });
    EXPECT_TRUE(is<Yx::CancellationError>(service.deleteMapOfObject(folder->getUuid(), nullptr, canceled)));
    EXPECT_EQ(service.getTiledScanMapInfo(folder->getUuid(), info), nullptr);
}

TEST_F(TiledScanMapTest, CachedTilesGoWhenTheMapIsUpdated)
{
    const Yx::Uuid id = folder->getUuid();
    const cv::Mat first = tile(id, 0, 0, 0);
    const uint64_t rendered = service.tilesRendered();
    const cv::Mat again = tile(id, 0, 0, 0);
    EXPECT_EQ(service.tilesRendered(), rendered);
    EXPECT_EQ(service.cacheHits(), 1u);
    EXPECT_EQ(cv::countNonZero(first.reshape(1) != again.reshape(1)), 0);

    // Another colour pair is another tile.
    std::vector<unsigned char> png;
    bool a = false, b = false;
    ASSERT_EQ(service.getTileOfMapAsPNG(id, 0, 0, 0, png, a, b, Color{255, 0, 0, 255}, white), nullptr);
    EXPECT_EQ(service.tilesRendered(), rendered + 1);

    // The single point moves: the update draws it anew at its new place.
    scan1->setPoints(pointsOf({{2.2f, 0.2f, 0}, {0.2f, 3.0f, 0}}));
    ASSERT_EQ(service.updateMapOfObject(id, nullptr, nullptr), nullptr);
    const cv::Mat moved = tile(id, 0, 0, 0);
    // One tile more for the other colours and one for this redraw; a tile left over in the cache
    // would not have counted.
    EXPECT_EQ(service.tilesRendered(), rendered + 2);
    EXPECT_EQ(moved.at<cv::Vec4b>(pixelOf(0.2, 3.0, 0)), cv::Vec4b(128, 128, 255, 255));
    EXPECT_EQ(moved.at<cv::Vec4b>(pixelOf(0.2, 1.0, 0)), whitePixel);
}

TEST_F(TiledScanMapTest, ClosingTheProjectDropsItsMaps)
{
    Yx::TiledScanMapInfo info;
    ASSERT_EQ(service.getTiledScanMapInfo(folder->getUuid(), info), nullptr);
    // The test does not tell the service of the closing, yet the service must no longer answer for
    // the closed project.
    ASSERT_TRUE(models->closeContext(context));
    EXPECT_TRUE(is<Yx::UnknownResourceError>(service.getTiledScanMapInfo(folder->getUuid(), info)));
}

TEST_F(TiledScanMapTest, ExportWritesOnePngOfTheWholeMap)
{
    const auto path = std::filesystem::temp_directory_path() / ("map-" + Yx::Uuid::generate().str() + ".png");
    std::vector<double> values;
    auto progress = std::make_shared<Progress>([&values](double v) { values.push_back(v); });
    ASSERT_EQ(service.exportMapOfObject(folder->getUuid(), RV_1_1::String::fromUTF8(path.string()), progress,
                                        nullptr),
              nullptr);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration. The bytes are
    // read in full before the file is removed.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    cv::Mat image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    // Level 1, the deepest, has two tiles on each side.
    EXPECT_EQ(image.cols, 2 * 256);
    EXPECT_EQ(image.rows, 2 * 256);
    EXPECT_DOUBLE_EQ(values.back(), 100.0);
    // The map exists, so the missing folder alone makes this fail, and the error must be a
    // WriteError, not that of an unknown map.
    EXPECT_TRUE(is<Yx::WriteError>(
        service.exportMapOfObject(folder->getUuid(), L"/nonexistent-dir/x/map.png", nullptr, nullptr)));
}

} // namespace

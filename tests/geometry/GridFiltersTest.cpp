#include <gtest/gtest.h>

#include <map>

#include "Geometry/filters/GridFilters.h"
#include "ScanGridFixtures.h"
#include "Zeduvo/CancelInfo.h"

namespace {

// A wall at x = 2 with a box face at x = 1.5 in front of it (rows 20-39,
// columns 30-49), and one planted fault of each kind the filters remove.
struct Planted {
    Geo::ScanCloud cloud;
    std::map<std::uint32_t, std::string> faults; // grid cell -> filter that must take it
};

Planted plantedScene()
{
    Planted scene;
    const int w = 80, h = 60;
    auto cell = [&](int r, int c) { return static_cast<std::uint32_t>(r * w + c); };
    scene.faults = {{cell(10, 10), "stray"}, {cell(5, 70), "dark"}, {cell(55, 5), "distance"},
                    {cell(30, 50), "edge"}};
    // The box face's corners see only 3 of their 8 window cells on their own
    // surface: below the allocation share of one half, so the stray filter takes them too.
    for (auto [r, c] : {std::pair{20, 30}, {20, 49}, {39, 30}, {39, 49}})
        scene.faults[cell(r, c)] = "stray (corner)";
    scene.cloud = geotest::castGrid(w, h, 30, 20, [&](const geotest::Ray& ray, double& range, float& intensity) {
        const bool box = ray.row >= 20 && ray.row < 40 && ray.column >= 30 && ray.column < 50;
        range = (box ? 1.5 : 2.0) / ray.direction.x();
        const std::uint32_t id = cell(ray.row, ray.column);
        if (id == cell(10, 10))
            range = 1.0; // an isolated return in mid-air
        if (id == cell(5, 70))
            intensity = 0.05f;
        if (id == cell(55, 5))
            range = 5.0 / ray.direction.x() * 2.0; // beyond the maximum range (and behind the wall)
        if (id == cell(30, 50))
            range = 1.75 / ray.direction.x(); // a mixed pixel between the box face and the wall
        return true;
    });
    return scene;
}

} // namespace

TEST(GridFilters, EachFilterTakesItsPlantedFaultAndNothingElse)
{
    const Planted scene = plantedScene();
    Geo::GridFilterOptions options;
    options.distance = true;
    options.maxRange = 4.0;
    const Geo::GridFilterResult result = Geo::runGridFilters(scene.cloud, options);
    ASSERT_FALSE(result.canceled);
    std::map<std::uint32_t, std::string> removed;
    for (std::size_t i = 0; i < scene.cloud.points.size(); ++i)
        if (!result.keep[i])
            removed[scene.cloud.gridIndex[i]] = "?";
    EXPECT_EQ(removed.size(), scene.faults.size());
    for (const auto& [cellId, filter] : scene.faults)
        EXPECT_TRUE(removed.count(cellId)) << filter << " fault at cell " << cellId << " stayed";
    EXPECT_EQ(result.byDistance, 1u);
    EXPECT_EQ(result.byDark, 1u);
    EXPECT_EQ(result.byEdge, 1u);
    EXPECT_EQ(result.byStray, 5u);
    EXPECT_EQ(result.kept, scene.cloud.points.size() - 8);

    const Geo::ScanCloud filtered = Geo::applyMask(scene.cloud, result.keep);
    EXPECT_EQ(filtered.points.size(), result.kept);
    EXPECT_EQ(filtered.gridIndex.size(), result.kept);
    EXPECT_EQ(filtered.width, scene.cloud.width) << "the grid stays";
}

TEST(GridFilters, DisabledFiltersKeepEverythingAndACancelStopsTheRun)
{
    const Planted scene = plantedScene();
    Geo::GridFilterOptions off;
    off.dark = off.stray = off.edge = false;
    EXPECT_EQ(Geo::runGridFilters(scene.cloud, off).kept, scene.cloud.points.size());

    Yx::CancelInfo cancel([] { return true; });
    EXPECT_TRUE(Geo::runGridFilters(scene.cloud, Geo::GridFilterOptions{}, &cancel).canceled);
}

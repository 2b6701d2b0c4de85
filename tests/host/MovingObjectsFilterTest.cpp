/*
 * Runs the moving objects filter on a generated scene whose moving points are known, and on small
 * hand-made scans that it must leave alone or refuse. Scene scans are turned into PtSetObjects,
 * filtered together by PairwiseFilterFramework and then compared with the scene's own record of
 * which points moved. Grid cells link the two sides, since a point keeps its cell when others
 * around it are removed. The last test calls the exclusion tests of PtSetObject without running a
 * filter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Host/engines/SampleScene.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/MovingObjectsFilter.h"

namespace {

using namespace Yx;

// Keeps the order of the points, so that gridIndex[k] still names the cell of point k.
Yx::ScanPoints toPoints(const SampleScene::Scan& s)
{
    ScanPoints p;
    p.width = static_cast<uint32_t>(s.width);
    p.height = static_cast<uint32_t>(s.height);
    p.hasColor = true;
    for (const auto& q : s.points)
        p.points.push_back({q.x, q.y, q.z, q.intensity, q.r, q.g, q.b});
    p.gridIndex = s.gridIndex;
    return p;
}

struct Outcome {
    double movingRemoved = 0;           // share of the person's points removed
    double worstStaticKept = 1;         // lowest share of static points kept over the scans
    std::vector<std::uint64_t> removed;
};

// Filters all scans of the scene in one run and measures the result against the known moving
// points. The scans are changed in place: their points after execute() are the ones kept. Moving
// points are counted over all scans together, static points scan by scan, so that one badly
// damaged scan cannot hide behind the others.
Outcome runOnScene(const SampleScene::Scene& scene, float sensitivity, int maxRefs, double threshold)
{
    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans;
    for (const auto& s : scene.scans) {
        RV_1_1::SmartPtr<PtSetObject> scan(new PtSetObject(RV_1_1::String::fromUTF8(s.name)));
        scan->setPoints(std::make_shared<ScanPoints>(toPoints(s)));
        // The pose as stored is used, not a corrected one, so the filter has to cope with its
        // error.
        Mat4 m;
        std::copy(s.storedPose.begin(), s.storedPose.end(), m.begin());
        scan->setTransformation(m);
        scans.push_back(scan);
    }
    RV_1_1::SmartPtr<OcclusionBasedFilter> filter(new OcclusionBasedFilter());
    filter->sensitivity = sensitivity;
    PairwiseFilterFramework framework(scans, filter, RV_1_1::SmartPtr<ScanOverlapCalculator>(new ScanOverlapCalculator(0.75, 100000)));
    framework.maxRefScans = maxRefs;
    framework.overlapThreshold = threshold;
    framework.execute();

    Outcome out;
    out.removed = framework.removedPoints();
    std::size_t movingTotal = 0, movingGone = 0;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const auto& truth = scene.scans[i];
        const auto kept = scans[i]->points();
        // Positions in the point list shift when points are removed, so what is left is looked up
        // by cell.
        const std::set<std::uint32_t> keptCells(kept->gridIndex.begin(), kept->gridIndex.end());
        const std::set<std::uint32_t> moving(truth.movingPoints.begin(), truth.movingPoints.end());
        std::size_t staticTotal = 0, staticKept = 0;
        // k is a position in the unfiltered scan. movingPoints holds such positions while
        // keptCells holds cells, so k is translated through gridIndex for the one and used
        // directly for the other.
        for (std::uint32_t k = 0; k < truth.points.size(); ++k) {
            const bool stays = keptCells.count(truth.gridIndex[k]) > 0;
            if (moving.count(k)) {
                ++movingTotal;
                movingGone += stays ? 0 : 1;
            } else {
                ++staticTotal;
                staticKept += stays ? 1 : 0;
            }
        }
        out.worstStaticKept = std::min(out.worstStaticKept, double(staticKept) / double(staticTotal));
    }
    // A scene without moving points gives 0 instead of a division by zero.
    out.movingRemoved = movingTotal ? double(movingGone) / double(movingTotal) : 0;
    return out;
}

} // namespace

// The sample's person is seen by one scan only: the other scanners saw
// through it. Poses as stored, with their known error.
TEST(MovingObjectsFilter, RemovesThePersonAndKeepsTheRoom)
{
    SampleScene::Options options;
    options.gridWidth = 720;
    options.gridHeight = 360;
    const auto scene = SampleScene::generate(options);
    // Without a person in this scan the share removed would say nothing about the filter.
    ASSERT_FALSE(scene.scans[SampleScene::PERSON_SCAN].movingPoints.empty());
    const Outcome o = runOnScene(scene, 0.2f, 2, 0.3);
    EXPECT_GE(o.movingRemoved, 0.95);
    EXPECT_GE(o.worstStaticKept, 0.995);
    EXPECT_EQ(o.removed[0], 0u); // the first scan saw nothing that moved
}

TEST(MovingObjectsFilter, FewerThanTwoScansChangeNothingAndScansWithoutAGridAreRefused)
{
    // Eight points in a row; with a grid they fill its 4 by 2 cells one by one, without one both
    // the size and gridIndex stay empty.
    auto scan = [](bool grid) {
        RV_1_1::SmartPtr<PtSetObject> s(new PtSetObject(L"Scan"));
        ScanPoints p;
        p.width = grid ? 4 : 0;
        p.height = grid ? 2 : 0;
        for (uint32_t c = 0; c < 8; ++c) {
            p.points.push_back({float(c), 1.f, 0.f, 0.5f, 0, 0, 0});
            if (grid)
                p.gridIndex.push_back(c);
        }
        s->setPoints(std::make_shared<ScanPoints>(p));
        return s;
    };
    const auto make = [](std::vector<RV_1_1::SmartPtr<PtSetObject>> scans) {
        return PairwiseFilterFramework(std::move(scans), RV_1_1::SmartPtr<PairwiseFilter>(new OcclusionBasedFilter()),
                                       RV_1_1::SmartPtr<ScanOverlapCalculator>(new ScanOverlapCalculator(0.75, 100)));
    };
    for (std::size_t count : {0u, 1u}) {
        std::vector<RV_1_1::SmartPtr<PtSetObject>> scans;
        for (std::size_t i = 0; i < count; ++i)
            scans.push_back(scan(false)); // would be refused if it were compared
        auto framework = make(scans);
        EXPECT_NO_THROW(framework.execute()) << count;
    }
    // One scan without a grid is enough for the pair to be refused, even though the other has one.
    auto framework = make({scan(true), scan(false)});
    // Caught by hand rather than with EXPECT_THROW, because the code of the exception is checked
    // as well.
    try {
        framework.execute();
        ADD_FAILURE() << "a scan without a grid was filtered";
    } catch (const FilterException& e) {
        EXPECT_EQ(e.code, FilterException::UNSUPPORTED_SCAN);
    }
}

TEST(MovingObjectsFilter, ExclusionTestsNameWhatCannotBeFiltered)
{
    // Nothing was ever set on this object, so it has no points and the first test already applies.
    PtSetObject unloadedEmpty(L"empty");
    EXPECT_TRUE(unloadedEmpty.exclusionTest1());
    PtSetObject noGrid(L"imported");
    // Ten points but a grid of 0 by 0: the first test lets it pass and the second one stops it.
    noGrid.setPointInfo(0, 0, 10, false);
    EXPECT_FALSE(noGrid.exclusionTest1());
    EXPECT_TRUE(noGrid.exclusionTest2());
    PtSetObject missingFile(L"missing");
    // A 4 by 2 grid with 8 points gets past the second test, so it is the file that cannot be
    // found that the third one reports.
    missingFile.setPointInfo(4, 2, 8, false);
    missingFile.setPointFile("/nonexistent/scan.ply");
    EXPECT_FALSE(missingFile.exclusionTest2());
    EXPECT_TRUE(missingFile.exclusionTest3());
    // Loaded points stand in for the file; a scan in no project is left out.
    ScanPoints p;
    p.width = 4;
    p.height = 2;
    p.points.push_back({1, 0, 0, 0, 0, 0, 0});
    p.gridIndex.push_back(0);
    // The file is still missing, but with points in memory the third test no longer applies. The
    // object was never added to a project, which leaves the fourth.
    missingFile.setPoints(std::make_shared<ScanPoints>(p));
    EXPECT_FALSE(missingFile.exclusionTest3());
    EXPECT_TRUE(missingFile.exclusionTest4());
}

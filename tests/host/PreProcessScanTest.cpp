/*
 * Runs the preprocessing on points generated from a sample scene and compares the spheres, planes
 * and checkerboards it finds with the places the scene itself gives for them. The scene and the
 * project content made from it are built on first use and then shared. The true pose of a scan
 * links the two frames: spheres and boards are compared in the scan's frame, the room's faces in
 * the world. A second test covers the grid size limit and canceling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <Eigen/Geometry>

#include "Geometry/Types.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/TargetObjects.h"
#include "Host/processing/PreProcessScan.h"
#include "Host/project/SampleProject.h"
#include "Zeduvo/CancelInfo.h"

namespace SS = Yx::SampleScene;
namespace PP = Yx::PreProcessScan;

namespace {

// The sample scene at its full density, generated once for the tests here.
const SS::Scene& scene()
{
    static const SS::Scene s = SS::generate();
    return s;
}

// Built from scene() on the first call, which generates the scene too if no one has asked for it
// yet. Its scans are used with the same index as the scene's.
const Yx::SampleProject::Content& content()
{
    static const Yx::SampleProject::Content c = Yx::SampleProject::fromScene(scene());
    return c;
}

Yx::PreprocessOptions allOn()
{
    Yx::PreprocessOptions o;
    o.findPlanes = true;
    o.sphereRadii = {SS::SPHERE_RADIUS};
    return o;
}

// A world point in scan i's own frame (through its true pose).
Eigen::Vector3d inScan(size_t i, const std::array<double, 3>& world)
{
    // The pose leads from the scan to the world, so its inverse is applied here.
    const Eigen::Affine3d pose(Geo::poseFromRowMajor(scene().scans[i].truePose.data()));
    return pose.inverse() * Eigen::Vector3d(world[0], world[1], world[2]);
}

} // namespace

// Under ThreadSanitizer each full-density scan takes long: the first one is checked there.
#if defined(__SANITIZE_THREAD__)
constexpr size_t SCANS_CHECKED = 1;
#else
// Serves as an index limit for the scans of both scene() and content(), so it must not exceed
// their number.
constexpr size_t SCANS_CHECKED = 3;
#endif

TEST(PreProcessScan, FindsTheSampleSpheresWallsAndCheckerboardWhereTheSceneHasThem)
{
    for (size_t i = 0; i < SCANS_CHECKED; ++i) {
        SCOPED_TRACE(scene().scans[i].name);
        PP::Output out;
        ASSERT_EQ(PP::processPoints(content().scans[i].points, allOn(), nullptr, out), PP::RESULT_DONE);
        EXPECT_LT(out.points.points.size(), out.pointsBefore) << "the filters take something";
        // More than nine tenths must remain. The product is taken before the division, so the
        // integers lose nothing but the last fraction.
        EXPECT_GT(out.points.points.size(), out.pointsBefore * 9 / 10) << "but not the room";
        EXPECT_EQ(out.points.width, content().scans[i].points.width) << "the grid stays";

        const Eigen::Affine3d pose(Geo::poseFromRowMajor(scene().scans[i].truePose.data()));
        int spheres = 0, boards = 0;
        // Points into out.targets, which must therefore not change until the faces have been
        // counted.
        std::vector<const PP::FoundTarget*> planes;
        for (const PP::FoundTarget& t : out.targets) {
            const auto& p = t.parameters;
            if (t.kind == Yx::ScanTarget::SPHERE) {
                ++spheres;
                const Eigen::Vector3d c(p[0], p[1], p[2]);
                // The targets come without a link to the scene's spheres, so each is measured
                // against the nearest one.
                double best = 1e9;
                for (const SS::Sphere& s : scene().spheres)
                    best = std::min(best, (inScan(i, s.center) - c).norm());
                EXPECT_LT(best, 0.003) << "sphere at " << c.transpose();
            } else if (t.kind == Yx::ScanTarget::PLANE) {
                planes.push_back(&t);
            } else if (t.kind == Yx::ScanTarget::CHECKERBOARD) {
                ++boards;
                const SS::Checkerboard& b = scene().checkerboard;
                std::array<double, 3> middle{};
                // Half the board's width along "right" and half its height along "up", from its
                // origin, give the middle that the target's first three parameters are compared
                // with.
                for (int a = 0; a < 3; ++a)
                    middle[a] = b.origin[a] + (b.right[a] * b.columns + b.up[a] * b.rows) * b.squareSize / 2;
                EXPECT_LT((inScan(i, middle) - Eigen::Vector3d(p[0], p[1], p[2])).norm(), 0.01);
                EXPECT_NEAR(p[6], b.squareSize, 0.003);
            }
        }
        EXPECT_EQ(spheres, 4);
        // A scan may miss the board. Where it is found, its place and square size were checked
        // above.
        EXPECT_LE(boards, 1);
        // Each face of the room (axis, coordinate) is one of the planes, in the world through the true pose.
        const SS::Box& room = scene().room;
        int faces = 0;
        for (int axis = 0; axis < 3; ++axis)
            for (double value : {room.min[axis], room.max[axis]})
                for (const PP::FoundTarget* t : planes) {
                    const auto& p = t->parameters;
                    // The normal is only rotated, while the point on the plane is also moved by
                    // the pose.
                    const Eigen::Vector3d n = pose.linear() * Eigen::Vector3d(p[0], p[1], p[2]);
                    const Eigen::Vector3d c = pose * Eigen::Vector3d(p[4], p[5], p[6]);
                    // The normal may point into the room or out of it, hence the inner absolute
                    // value. The point needs to match along this axis alone, as it may lie
                    // anywhere on the face.
                    if (std::abs(std::abs(n[axis]) - 1.0) < 1e-3 && std::abs(c[axis] - value) < 0.005) {
                        ++faces;
                        // Counts a face once even if several planes lie on it, so 6 means six
                        // different faces.
                        break;
                    }
                }
        EXPECT_EQ(faces, 6) << "four walls, the floor and the ceiling";
    }
}

TEST(PreProcessScan, RefusesAGridBeyondTheSizeLimitAndStopsWhenCanceled)
{
    Yx::ScanPoints huge;
    // 50000 by 20000 is a billion cells, while the scan holds no points, so it is the stated size
    // that gets it refused.
    huge.width = 50000;
    huge.height = 20000;
    PP::Output out;
    EXPECT_EQ(PP::processPoints(huge, allOn(), nullptr, out), PP::RESULT_GRID_TOO_LARGE);

    Yx::ScanPoints small;
    small.width = 4;
    small.height = 2;
    small.points.resize(8);
    for (uint32_t i = 0; i < 8; ++i)
        small.gridIndex.push_back(i);
    // Reports canceled from the first time it is asked. The same scan without it finishes below,
    // which shows that the cancel and not the input ended the first run.
    Yx::CancelInfo cancel([] { return true; });
    EXPECT_EQ(PP::processPoints(small, allOn(), &cancel, out), PP::RESULT_CANCELED);
    EXPECT_EQ(PP::processPoints(small, allOn(), nullptr, out), PP::RESULT_DONE);
}

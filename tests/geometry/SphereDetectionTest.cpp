/*
 * Ray-casts one noisy room with five balls and checks that Geo::detectSpheres returns the balls of
 * the requested radii, with or without the scan grid. The scan is made once for the suite and
 * shared through a static pointer, so a test that changes it works on its own copy. Expected
 * results go through expectFound, which looks a ball up by position. Geo::fitSphere is tested
 * apart from the scene, on exact points and on degenerate sets.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Geometry/targets/SphereDetection.h"
#include "geometry/SyntheticScene.h"
#include "Zeduvo/CancelInfo.h"

namespace {

using TestScene::Ball;
using TestScene::castScene;

// The order matters: tests take indices 0 to 3 as the 0.1 m balls and index 4 as the 0.145 m one.
// The fourth ball's centre is its radius above the box top at z = -0.7.
const std::vector<Ball> BALLS = {{{2.0, 1.0, -0.5}, 0.1},
                                 {{4.2, -1.5, 0.4}, 0.1},
                                 {{-1.3, -1.1, -1.0}, 0.1},
                                 {{1.5, -2.5, -0.7 + 0.1}, 0.1}, // resting on the box
                                 {{-3.0, 2.0, 0.0}, 0.145}};

// A failed ASSERT here leaves just this helper, so the calling test goes on with its next ball.
void expectFound(const std::vector<Geo::DetectedSphere>& found, const Ball& ball)
{
    const Geo::DetectedSphere* match = nullptr;
    // A detection belongs to the ball if its centre lies inside it; the tighter 3 mm limit is
    // checked afterwards, so a poor fit is reported as inaccurate and not as missing.
    for (const auto& s : found)
        if ((s.centre - ball.centre).norm() < ball.radius)
            match = &s;
    ASSERT_NE(match, nullptr) << "no sphere at " << ball.centre.transpose();
    EXPECT_LT((match->centre - ball.centre).norm(), 0.003) << ball.centre.transpose();
    EXPECT_NEAR(match->radius, ball.radius, 0.004);
    // The nominal radius is the requested value itself, while radius is the fitted one and may
    // differ by up to 4 mm.
    EXPECT_DOUBLE_EQ(match->nominalRadius, ball.radius);
    EXPECT_GE(match->inliers, 12);
    EXPECT_LT(match->rms, 0.004);
}

class SphereDetectionTest : public ::testing::Test {
protected:
    // Casting 1080 x 540 = 583200 rays is done once, with 2 mm range noise.
    static void SetUpTestSuite() { scan_ = new Geo::ScanCloud(castScene(BALLS, 1080, 540, 0.002)); }
    static void TearDownTestSuite() { delete scan_; }
    static Geo::ScanCloud* scan_;
};
Geo::ScanCloud* SphereDetectionTest::scan_ = nullptr;

TEST_F(SphereDetectionTest, FindsTheSpheresOfTheGivenRadiiAndNothingElse)
{
    Geo::SphereDetectionOptions options;
    // No ball has the radius 0.0725, so this entry must add no detection.
    options.radii = {0.0725, 0.1};
    const auto found = Geo::detectSpheres(*scan_, options);
    ASSERT_EQ(found.size(), 4u); // the 0.145 m ball is of no radius asked for; walls, floor and box give none
    for (int i = 0; i < 4; ++i)
        expectFound(found, BALLS[static_cast<std::size_t>(i)]);
    // Detections come sorted by falling inlier count; ties are allowed.
    for (std::size_t i = 1; i < found.size(); ++i)
        EXPECT_GE(found[i - 1].inliers, found[i].inliers);

    options.radii = {0.145};
    const auto large = Geo::detectSpheres(*scan_, options);
    ASSERT_EQ(large.size(), 1u);
    expectFound(large, BALLS[4]);
}

TEST_F(SphereDetectionTest, WithoutGridTheNeighboursInSpaceGiveTheNormals)
{
    Geo::ScanCloud cloud = *scan_;
    // The index and both dimensions are cleared together, so that the cloud no longer claims a
    // grid its points cannot be placed in.
    cloud.gridIndex.clear();
    cloud.width = cloud.height = 0;
    Geo::SphereDetectionOptions options;
    options.radii = {0.1};
    const auto found = Geo::detectSpheres(cloud, options);
    EXPECT_EQ(found.size(), 4u);
    for (int i = 0; i < 4; ++i)
        expectFound(found, BALLS[static_cast<std::size_t>(i)]);
}

TEST_F(SphereDetectionTest, NoRadiiOrACancelFindNothing)
{
    Geo::SphereDetectionOptions options;
    EXPECT_TRUE(Geo::detectSpheres(*scan_, options).empty());
    // Radii that are zero or negative count as none given.
    options.radii = {-1.0, 0.0};
    EXPECT_TRUE(Geo::detectSpheres(*scan_, options).empty());
    options.radii = {0.1};
    // The callback asks for a cancel from its first call, so even a valid radius gives an empty
    // result.
    Yx::CancelInfo cancel([] { return true; });
    EXPECT_TRUE(Geo::detectSpheres(*scan_, options, &cancel).empty());
}

TEST(SphereFitTest, FitsExactAndRefusesDegeneratePoints)
{
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 40; ++i) {
        // The points spiral over the sphere: b, the angle from the pole, runs from 0.2 to 2.15
        // while a goes round almost twice, so they are far from lying in one plane.
        const double a = i * 0.3, b = 0.2 + i * 0.05;
        points.push_back(Eigen::Vector3d(1, 2, 3) + 0.5 * Eigen::Vector3d(std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)));
    }
    Eigen::Vector3d centre;
    double radius = 0, rms = 1;
    ASSERT_TRUE(Geo::fitSphere(points, centre, radius, rms));
    EXPECT_LT((centre - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
    EXPECT_NEAR(radius, 0.5, 1e-9);
    EXPECT_LT(rms, 1e-9);

    // A sphere has four unknowns, its centre and radius, so three points cannot fix it.
    EXPECT_FALSE(Geo::fitSphere({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, centre, radius, rms));
    // Points in one plane fix no sphere either.
    EXPECT_FALSE(Geo::fitSphere({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 3, 0}}, centre, radius, rms));
    // Points on one line fix no sphere.
    EXPECT_FALSE(Geo::fitSphere({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, centre, radius, rms));
}

} // namespace

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Geometry/targets/SphereDetection.h"
#include "Zeduvo/CancelInfo.h"

namespace {

struct Ball {
    Eigen::Vector3d centre;
    double radius;
};

// A scanner at the origin in a room (floor 1.5 m below, walls around, a
// box on the floor) with balls in it, ray-cast on a spherical grid from
// +90 to -60 degrees elevation with Gaussian range noise.
Geo::ScanCloud castScene(const std::vector<Ball>& balls, int width, int height, double noise)
{
    Geo::ScanCloud scan;
    scan.width = static_cast<std::uint32_t>(width);
    scan.height = static_cast<std::uint32_t>(height);
    std::mt19937 engine(7);
    std::normal_distribution<double> gauss(0.0, noise);
    const Eigen::Vector3d roomMin(-5, -4, -1.5), roomMax(6, 4.5, 1.5);
    const Eigen::Vector3d boxMin(1.0, -3.0, -1.5), boxMax(2.0, -2.0, -0.7);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const double azimuth = (column + 0.5) * 2.0 * M_PI / width;
            const double elevation = (90.0 - (row + 0.5) * 150.0 / height) * M_PI / 180.0;
            const Eigen::Vector3d d(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                                    std::sin(elevation));
            double t = 1e9;
            for (int a = 0; a < 3; ++a)
                if (d[a] != 0.0)
                    t = std::min(t, ((d[a] > 0 ? roomMax[a] : roomMin[a])) / d[a]);
            // The box, seen from outside (slab test).
            double near = 0.0, far = t;
            bool inBox = true;
            for (int a = 0; a < 3 && inBox; ++a) {
                double t0 = boxMin[a] / d[a], t1 = boxMax[a] / d[a];
                if (t0 > t1)
                    std::swap(t0, t1);
                near = std::max(near, t0);
                far = std::min(far, t1);
                inBox = near <= far;
            }
            if (inBox && near > 0.0)
                t = std::min(t, near);
            for (const Ball& b : balls) {
                const double bb = -d.dot(b.centre);
                const double disc = bb * bb - (b.centre.squaredNorm() - b.radius * b.radius);
                if (disc >= 0.0 && -bb - std::sqrt(disc) > 0.0)
                    t = std::min(t, -bb - std::sqrt(disc));
            }
            const double range = t + gauss(engine);
            scan.points.push_back((d * range).cast<float>());
            scan.gridIndex.push_back(static_cast<std::uint32_t>(row * width + column));
        }
    return scan;
}

const std::vector<Ball> BALLS = {{{2.0, 1.0, -0.5}, 0.1},
                                 {{4.2, -1.5, 0.4}, 0.1},
                                 {{-1.3, -1.1, -1.0}, 0.1},
                                 {{1.5, -2.5, -0.7 + 0.1}, 0.1}, // resting on the box
                                 {{-3.0, 2.0, 0.0}, 0.145}};

void expectFound(const std::vector<Geo::DetectedSphere>& found, const Ball& ball)
{
    const Geo::DetectedSphere* match = nullptr;
    for (const auto& s : found)
        if ((s.centre - ball.centre).norm() < ball.radius)
            match = &s;
    ASSERT_NE(match, nullptr) << "no sphere at " << ball.centre.transpose();
    EXPECT_LT((match->centre - ball.centre).norm(), 0.003) << ball.centre.transpose();
    EXPECT_NEAR(match->radius, ball.radius, 0.004);
    EXPECT_DOUBLE_EQ(match->nominalRadius, ball.radius);
    EXPECT_GE(match->inliers, 12);
    EXPECT_LT(match->rms, 0.004);
}

class SphereDetectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scan_ = new Geo::ScanCloud(castScene(BALLS, 1080, 540, 0.002)); }
    static void TearDownTestSuite() { delete scan_; }
    static Geo::ScanCloud* scan_;
};
Geo::ScanCloud* SphereDetectionTest::scan_ = nullptr;

TEST_F(SphereDetectionTest, FindsTheSpheresOfTheGivenRadiiAndNothingElse)
{
    Geo::SphereDetectionOptions options;
    options.radii = {0.0725, 0.1};
    const auto found = Geo::detectSpheres(*scan_, options);
    ASSERT_EQ(found.size(), 4u); // the 0.145 m ball is of no radius asked for; walls, floor and box give none
    for (int i = 0; i < 4; ++i)
        expectFound(found, BALLS[static_cast<std::size_t>(i)]);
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
    options.radii = {-1.0, 0.0};
    EXPECT_TRUE(Geo::detectSpheres(*scan_, options).empty());
    options.radii = {0.1};
    Yx::CancelInfo cancel([] { return true; });
    EXPECT_TRUE(Geo::detectSpheres(*scan_, options, &cancel).empty());
}

TEST(SphereFitTest, FitsExactAndRefusesDegeneratePoints)
{
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 40; ++i) {
        const double a = i * 0.3, b = 0.2 + i * 0.05;
        points.push_back(Eigen::Vector3d(1, 2, 3) + 0.5 * Eigen::Vector3d(std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)));
    }
    Eigen::Vector3d centre;
    double radius = 0, rms = 1;
    ASSERT_TRUE(Geo::fitSphere(points, centre, radius, rms));
    EXPECT_LT((centre - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
    EXPECT_NEAR(radius, 0.5, 1e-9);
    EXPECT_LT(rms, 1e-9);

    EXPECT_FALSE(Geo::fitSphere({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, centre, radius, rms));
    // Points in one plane fix no sphere either.
    EXPECT_FALSE(Geo::fitSphere({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 3, 0}}, centre, radius, rms));
    // Points on one line fix no sphere.
    EXPECT_FALSE(Geo::fitSphere({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, centre, radius, rms));
}

} // namespace

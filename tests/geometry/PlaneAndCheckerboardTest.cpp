/*
 * Builds noise-free scans with geotest::castGrid and checks that Geo::detectPlanes and
 * Geo::detectCheckerboards recover the geometry they were made from. Each lambda turns a ray into
 * a range, and for the board also into an intensity, so the expected values follow from the
 * constants of the scene. The points lie in the scanner's frame, with the scanner at the origin.
 * The checkerboard test then reuses its cloud without contrast, and a tiny grid, as inputs that
 * must give no board.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Geometry/targets/CheckerboardDetection.h"
#include "Geometry/targets/PlaneDetection.h"
#include "ScanGridFixtures.h"

namespace {

// The inside of the box [0, 4] x [0, 3] x [0, 2.5] seen from `eye`.
double roomRange(const Eigen::Vector3d& eye, const Eigen::Vector3d& d)
{
    // From inside the box a ray can leave an axis just through the face it heads for, so the
    // smallest of these distances is the hit. From x = 1.5 along +x this gives (4 - 1.5) / 1 =
    // 2.5.
    const Eigen::Vector3d lo(0, 0, 0), hi(4, 3, 2.5);
    double t = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        // Components within 1e-12 of zero are skipped to avoid dividing by almost nothing.
        if (d[a] > 1e-12)
            t = std::min(t, (hi[a] - eye[a]) / d[a]);
        else if (d[a] < -1e-12)
            t = std::min(t, (lo[a] - eye[a]) / d[a]);
    }
    return t;
}

} // namespace

TEST(PlaneDetection, FindsTheSixFacesOfARoomAtTheirPlaces)
{
    const Eigen::Vector3d eye(1.5, 1.0, 1.2);
    const Geo::ScanCloud cloud = geotest::castGrid(360, 170, 180, 85, [&](const geotest::Ray& ray, double& range, float&) {
        range = roomRange(eye, ray.direction);
        return std::isfinite(range);
    });
    const std::vector<Geo::Plane> planes = Geo::detectPlanes(cloud);
    ASSERT_EQ(planes.size(), 6u);
    // Each face, as the scanner sees it: normal towards the scanner, offset = distance.
    const std::vector<std::pair<Eigen::Vector3d, double>> truth = {
        {{1, 0, 0}, 1.5}, {{-1, 0, 0}, 2.5}, {{0, 1, 0}, 1.0}, {{0, -1, 0}, 2.0}, {{0, 0, 1}, 1.2}, {{0, 0, -1}, 1.3}};
    for (const auto& [normal, offset] : truth) {
        // A dot product above 0.9999 allows about 0.8 degrees of tilt, so opposite faces cannot be
        // confused.
        const auto match = std::find_if(planes.begin(), planes.end(),
                                        [&](const Geo::Plane& p) { return p.normal.dot(normal) > 0.9999; });
        ASSERT_NE(match, planes.end()) << normal.transpose();
        EXPECT_NEAR(match->offset, offset, 1e-3) << normal.transpose();
        // Every ray hits a face, so the cloud has 360 x 170 = 61200 points and a face needs more
        // than 1224.
        EXPECT_GT(match->inliers, cloud.points.size() / 50);
    }
}

TEST(CheckerboardDetection, LocatesTheBoardsCornersOnAWall)
{
    // A board of 8 x 6 squares of 0.1 m on the wall x = 2, centred at y = 0.1, z = -0.05.
    const double square = 0.1;
    const Eigen::Vector3d center(2.0, 0.1, -0.05);
    const Geo::ScanCloud cloud = geotest::castGrid(240, 180, 30, 22.5, [&](const geotest::Ray& ray, double& range,
                                                                            float& intensity) {
        range = 2.0 / ray.direction.x();
        const Eigen::Vector3d p = ray.direction * range;
        // Board coordinates in squares, with the centre at (4, 3): y = -0.3 gives u = 0 and y =
        // 0.5 gives u = 8, the first value off the board.
        const double u = (p.y() - center.y()) / square + 4.0, v = (p.z() - center.z()) / square + 3.0;
        if (u >= 0 && u < 8 && v >= 0 && v < 6)
            intensity = ((static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) % 2) ? 0.9f : 0.1f;
        else
            intensity = 0.6f;
        return true;
    });
    // The pattern counts inner corners: 8 x 6 squares have 7 x 5 = 35 of them.
    const std::vector<Geo::Checkerboard> boards = Geo::detectCheckerboards(cloud, {7, 5});
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_LT((boards[0].center - center).norm(), 0.003) << boards[0].center.transpose();
    EXPECT_NEAR(boards[0].squareSize, square, 0.002);
    EXPECT_GT(boards[0].normal.dot(Eigen::Vector3d(-1, 0, 0)), 0.999);
    ASSERT_EQ(boards[0].corners.size(), 35u);

    // The geometry stays the same and just the contrast goes, so a board found here would come
    // from shape alone.
    Geo::ScanCloud blank = cloud;
    std::fill(blank.intensity.begin(), blank.intensity.end(), 0.6f);
    EXPECT_TRUE(Geo::detectCheckerboards(blank, {7, 5}).empty());
    // A grid too small for any board (or for OpenCV's search) holds none.
    const Geo::ScanCloud tiny = geotest::castGrid(6, 4, 10, 10, [](const geotest::Ray& ray, double& range, float&) {
        range = 2.0 / ray.direction.x();
        return true;
    });
    EXPECT_TRUE(Geo::detectCheckerboards(tiny, {7, 5}).empty());
    EXPECT_TRUE(Geo::detectCheckerboards(tiny, {1, 1}).empty());
}

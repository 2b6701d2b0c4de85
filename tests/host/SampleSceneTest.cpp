/*
 * Checks the generated sample scene by recomputing its geometry independently. Scan points are
 * taken from the scanner's frame to the world with the scan's true pose and measured against the
 * room, boxes, spheres and person that the scene describes; the reverse path turns a world
 * direction into a grid cell and looks up its range. The tests cover repeatability, grid order,
 * noise, intensity, pose errors, moving points, the checkerboard and refused options. Many of them
 * share one default scene, which is generated on first use and is constant, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "Host/engines/SampleScene.h"

namespace SS = Yx::SampleScene;

namespace {

using Vec3 = std::array<double, 3>;

// Radians per degree: multiply by it to get radians, divide by it to get degrees.
constexpr double DEG = std::numbers::pi / 180.0;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Poses are 4x4 matrices stored row by row, so the translation sits in elements 3, 7 and 11. The
// last row is taken to be 0 0 0 1 and is not read; the pose test checks that.
Vec3 toWorld(const std::array<double, 16>& m, const Vec3& p)
{
    return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
            m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
}

Vec3 origin(const std::array<double, 16>& m) { return {m[3], m[7], m[11]}; }

// The point in the scanner's own frame, where the scanner is at zero. Its length is therefore the
// measured range.
Vec3 local(const SS::Point& p) { return {p.x, p.y, p.z}; }

// Distance from p to the boundary of an axis-aligned box, from inside or outside.
double distanceToBoundary(const SS::Box& b, const Vec3& p)
{
    // Both cases are gathered in one pass: outside sums the squared gaps per axis, inside keeps
    // the distance to the nearest face. For a box from 0 to 2 on each axis, (3, 1, 1) has one gap
    // of 1 and gives 1, while (1, 1, 0.5) has no gap and gives 0.5.
    double outside = 0.0, inside = 1e9;
    for (int a = 0; a < 3; ++a) {
        const double below = b.min[a] - p[a], above = p[a] - b.max[a];
        const double gap = std::max({below, above, 0.0});
        outside += gap * gap;
        inside = std::min({inside, -below, -above});
    }
    return outside > 0.0 ? std::sqrt(outside) : std::max(inside, 0.0);
}

// Takes the smallest distance to any surface, without saying which one it was. The person is left
// out unless asked for, since only one scan sees it.
double distanceToScene(const SS::Scene& scene, const Vec3& p, bool withPerson = false)
{
    double best = distanceToBoundary(scene.room, p);
    if (withPerson)
        best = std::min(best, distanceToBoundary(scene.person, p));
    for (const SS::Box& box : scene.boxes)
        best = std::min(best, distanceToBoundary(box, p));
    // The absolute value makes this the distance to the sphere's surface from either side, not to
    // its centre.
    for (const SS::Sphere& s : scene.spheres)
        best = std::min(best, std::abs(norm(minus(p, s.center)) - s.radius));
    return best;
}

// Looks at x and y only, so a point above or below a box counts as not clear of it at any height.
// The person's box is added for every scan, including those that do not see the person.
bool clearOfWallsAndBoxes(const SS::Scene& scene, const Vec3& p, double margin)
{
    for (int a = 0; a < 2; ++a)
        if (p[a] < scene.room.min[a] + margin || p[a] > scene.room.max[a] - margin)
            return false;
    std::vector<SS::Box> boxes = scene.boxes;
    boxes.push_back(scene.person);
    for (const SS::Box& b : boxes)
        if (p[0] > b.min[0] - margin && p[0] < b.max[0] + margin && p[1] > b.min[1] - margin &&
            p[1] < b.max[1] + margin)
            return false;
    return true;
}

// Normal (either sense) of the scene surface nearest to p; none (zero) near
// an edge, where another surface is almost as near.
Vec3 normalAt(const SS::Scene& scene, const Vec3& p)
{
    // The two smallest distances are tracked together. The gap between them tells whether the
    // nearest surface is a clear winner.
    double best = 1e9, second = 1e9;
    Vec3 normal{};
    const auto consider = [&](double distance, const Vec3& n) {
        if (distance < best) {
            second = best;
            best = distance;
            normal = n;
        } else {
            // An equal distance lands here too, so a point exactly on an edge gets second equal to
            // best and ends up with no normal.
            second = std::min(second, distance);
        }
    };
    const auto faces = [&](const SS::Box& b) {
        for (int a = 0; a < 3; ++a) {
            bool within = true;
            // A face counts only if p lies over it in the other two axes. The 0.02 of slack keeps
            // points that noise has pushed just past the rim.
            for (int o = 0; o < 3; ++o)
                within = within && (o == a || (p[o] > b.min[o] - 0.02 && p[o] < b.max[o] + 0.02));
            Vec3 n{};
            n[a] = 1.0;
            if (within) {
                // Both faces of an axis get the same normal, as callers use only the size of the
                // cosine. The opposite face still competes for second, so a box thinner than 0.03
                // yields no normal on these faces.
                consider(std::abs(p[a] - b.min[a]), n);
                consider(std::abs(p[a] - b.max[a]), n);
            }
        }
    };
    faces(scene.room);
    for (const SS::Box& b : scene.boxes)
        faces(b);
    for (const SS::Sphere& s : scene.spheres) {
        const Vec3 d = minus(p, s.center);
        const double r = norm(d);
        consider(std::abs(r - s.radius), {d[0] / r, d[1] / r, d[2] / r});
    }
    // For example, a point 0.001 from the floor and 0.02 from a wall has a gap of 0.019 and gets
    // the zero vector, which callers must test for before using the result.
    return second - best < 0.03 ? Vec3{} : normal;
}

// The grid cell of a scan whose ray points nearest to world direction d.
std::uint32_t cellToward(const SS::Scan& scan, const Vec3& d)
{
    // Multiplies by the transposed rotation, which is its inverse because the rows are
    // orthonormal. The translation is left out since d is a direction; it need not have unit
    // length.
    const auto& m = scan.truePose;
    const Vec3 l{m[0] * d[0] + m[4] * d[1] + m[8] * d[2], m[1] * d[0] + m[5] * d[1] + m[9] * d[2],
                 m[2] * d[0] + m[6] * d[1] + m[10] * d[2]};
    // atan2 gives -180 to 180 degrees, while columns count from 0 to 360, so negative angles are
    // shifted by a full turn.
    double azimuth = std::atan2(l[1], l[0]) / DEG;
    if (azimuth < 0)
        azimuth += 360.0;
    const double elevation = std::asin(l[2] / norm(l)) / DEG;
    // With 1440 columns each one spans 0.25 degrees, so azimuth 90 falls in column 360. The limit
    // catches an azimuth that rounds up to a full 360, which would otherwise give a column past
    // the last.
    const int column = std::min(scan.width - 1, static_cast<int>(azimuth / (360.0 / scan.width)));
    // Rows count downwards from the highest elevation, hence the subtraction from the maximum. The
    // clamp keeps directions at or beyond either limit in the first or last row.
    const int row = std::clamp(static_cast<int>((SS::MAX_ELEVATION_DEG - elevation) /
                                                ((SS::MAX_ELEVATION_DEG - SS::MIN_ELEVATION_DEG) / scan.height)),
                               0, scan.height - 1);
    return static_cast<std::uint32_t>(row * scan.width + column);
}

// Range of the point at a grid cell, or -1 when the cell has no return.
double rangeAt(const SS::Scan& scan, std::uint32_t cell)
{
    // The binary search relies on gridIndex being in ascending order, which the grid order test
    // checks. The position found is also the index into points.
    const auto it = std::lower_bound(scan.gridIndex.begin(), scan.gridIndex.end(), cell);
    if (it == scan.gridIndex.end() || *it != cell)
        return -1.0;
    return norm(local(scan.points[static_cast<std::size_t>(it - scan.gridIndex.begin())]));
}

const SS::Scene& defaultScene()
{
    // Generated once, on the first call, and then shared by the tests. It is constant, so no test
    // can change what another one sees.
    static const SS::Scene scene = SS::generate();
    return scene;
}

} // namespace

TEST(SampleSceneTest, TheSameSeedGivesTheSameSceneAnotherSeedOtherNoise)
{
    const SS::Scene& a = defaultScene();
    const SS::Scene b = SS::generate();
    ASSERT_EQ(a.scans.size(), b.scans.size());
    for (std::size_t i = 0; i < a.scans.size(); ++i) {
        const SS::Scan &x = a.scans[i], &y = b.scans[i];
        EXPECT_EQ(x.gridIndex, y.gridIndex);
        EXPECT_TRUE(x.points == y.points);
        EXPECT_EQ(x.truePose, y.truePose);
        EXPECT_EQ(x.storedPose, y.storedPose);
    }
    // The infinity norm is the largest difference in any channel of any pixel, so zero means
    // identical images.
    EXPECT_EQ(0.0, cv::norm(a.picture, b.picture, cv::NORM_INF));
    EXPECT_EQ(0.0, cv::norm(a.preview, b.preview, cv::NORM_INF));

    // Another seed may change only what is random: the stored poses and the range noise. The true
    // poses stay, and so do the cells that return, since noise moves a point along its ray and not
    // into another cell.
    SS::Options other;
    other.seed = 7;
    const SS::Scene c = SS::generate(other);
    EXPECT_EQ(a.scans[0].truePose, c.scans[0].truePose);
    EXPECT_NE(a.scans[0].storedPose, c.scans[0].storedPose);
    EXPECT_EQ(a.scans[0].gridIndex, c.scans[0].gridIndex);
    EXPECT_FALSE(a.scans[0].points == c.scans[0].points);
}

TEST(SampleSceneTest, ScansAreGridOrderedWithGapsWhereRaysLeaveTheRoom)
{
    const SS::Scene& scene = defaultScene();
    ASSERT_EQ(scene.scans.size(), 3u);
    const char* names[] = {"Scan 001", "Scan 002", "Scan 003"};
    for (std::size_t i = 0; i < 3; ++i) {
        const SS::Scan& scan = scene.scans[i];
        SCOPED_TRACE(scan.name);
        EXPECT_EQ(scan.name, names[i]);
        // A quarter degree both ways; the rows below the scanner's base are empty.
        ASSERT_EQ(scan.width, 1440);
        ASSERT_EQ(scan.height, 720);
        ASSERT_EQ(scan.points.size(), scan.gridIndex.size());
        const std::size_t cells = static_cast<std::size_t>(scan.width * scan.height);
        // Searches for a neighbouring pair where the first is greater than or equal to the second.
        // Finding none proves strictly ascending order, so no cell appears twice.
        EXPECT_TRUE(std::adjacent_find(scan.gridIndex.begin(), scan.gridIndex.end(), std::greater_equal<>()) ==
                    scan.gridIndex.end());
        EXPECT_LT(scan.gridIndex.back(), cells);
        // Most rays above the base hit the room; the doorway and the window
        // leave holes.
        const std::size_t seeing = cells / 6 * 5;
        // In numbers: 1440 x 720 gives 1036800 cells, of which five sixths, 864000, lie in the
        // upper 600 rows. The count must be above 777600 and below 864000, and no index may reach
        // 864000.
        EXPECT_LT(scan.points.size(), seeing);
        EXPECT_GT(scan.points.size(), seeing * 9 / 10);
        EXPECT_LT(scan.gridIndex.back(), seeing);
        for (const SS::Point& p : scan.points)
            ASSERT_TRUE(p.intensity >= 0.0f && p.intensity <= 1.0f) << p.intensity;
    }
    EXPECT_EQ(scene.picture.type(), CV_8UC3);
    EXPECT_EQ(scene.picture.size(), cv::Size(800, 400));
    EXPECT_EQ(scene.preview.type(), CV_8UC3);
    EXPECT_EQ(scene.preview.size(), cv::Size(320, 240));
}

TEST(SampleSceneTest, PointsLieOnTheSurfacesAlongTheirCellsRays)
{
    const SS::Scene& scene = defaultScene();
    // Six deviations of noise plus a small allowance for rounding. An error along the ray moves a
    // point off its surface by at most that error, so the bound holds at any angle of incidence.
    const double tolerance = 6 * SS::Options{}.rangeNoise + 1e-4;
    for (std::size_t i = 0; i < scene.scans.size(); ++i) {
        const SS::Scan& scan = scene.scans[i];
        SCOPED_TRACE(scan.name);
        std::size_t floorPoints = 0;
        std::array<double, 4> radiusSum{};
        std::array<int, 4> radiusCount{};
        for (std::size_t k = 0; k < scan.points.size(); ++k) {
            const SS::Point& p = scan.points[k];
            // Undoes row * width + column: with 1440 columns, cell 1450 is row 1, column 10.
            const int row = static_cast<int>(scan.gridIndex[k]) / scan.width;
            const int column = static_cast<int>(scan.gridIndex[k]) % scan.width;
            const Vec3 ray = SS::rayDirection(scan.width, scan.height, row, column);
            const Vec3 l = local(p);
            // Compares the cosine of the angle between point and ray with 1 - 1e-9, which allows
            // about 0.00005 radians. This relies on the ray having unit length, and a point behind
            // the scanner fails as well.
            ASSERT_GT(dot(l, ray), norm(l) * (1.0 - 1e-9)) << "cell " << scan.gridIndex[k];
            const Vec3 w = toWorld(scan.truePose, l);
            ASSERT_LE(distanceToScene(scene, w, i == SS::PERSON_SCAN), tolerance)
                << w[0] << " " << w[1] << " " << w[2];
            // Around a sphere, above the top it rests on, only the sphere.
            for (std::size_t j = 0; j < scene.spheres.size(); ++j) {
                const SS::Sphere& s = scene.spheres[j];
                // Picks points up to 0.03 outside the sphere but leaves out the lowest 0.015 above
                // its bottom, where returns from the supporting surface would be mixed in.
                if (norm(minus(w, s.center)) < s.radius + 0.03 && w[2] > s.center[2] - s.radius + 0.015) {
                    ASSERT_NEAR(norm(minus(w, s.center)), SS::SPHERE_RADIUS, tolerance);
                    radiusSum[j] += norm(minus(w, s.center));
                    ++radiusCount[j];
                    ASSERT_TRUE(p.r == p.g && p.g == p.b && p.r > 240); // white
                }
            }
            // Low and clear of walls and boxes, only the floor.
            if (w[2] < 0.5 && clearOfWallsAndBoxes(scene, w, 0.05)) {
                ++floorPoints;
                ASSERT_NEAR(w[2], 0.0, tolerance);
                ASSERT_GT(p.r, p.b); // wooden brown
            }
        }
        // Makes sure the floor checks above really ran; without it they would pass if no point
        // qualified.
        EXPECT_GT(floorPoints, scan.points.size() / 10);
        // Each sphere is seen well enough to fit (dozens of returns), at its true radius.
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_GE(radiusCount[j], 24) << "sphere " << j;
            EXPECT_NEAR(radiusSum[j] / radiusCount[j], SS::SPHERE_RADIUS, 0.001) << "sphere " << j;
        }
    }
}

// Among points of one surface colour that share a range band, brighter
// returns come with more frontal incidence; among points that share an
// incidence band, fainter returns come with more range.
TEST(SampleSceneTest, IntensityRisesWithIncidenceCosineAndFallsWithRange)
{
    // Keeps running sums only, so a band's correlation is found without storing its points. For
    // (0, 0) and (1, 2) the covariance is 1 - 0.5 = 0.5 and the spreads are 0.5 and 1, which gives
    // a correlation of 1.
    struct Sums {
        double n = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0;
        void add(double a, double b) { n += 1; x += a; y += b; xx += a * a; yy += b * b; xy += a * b; }
        // Standard deviation of x. Rounding can make the variance of nearly equal values slightly
        // negative, and the lower limit of zero keeps the root from becoming NaN.
        double spread() const { return std::sqrt(std::max(0.0, xx / n - (x / n) * (x / n))); }
        double correlation() const
        {
            // The floor of 1e-30 avoids a division by zero when all y are equal. The spread of x
            // has no such floor, so callers check it before asking for the correlation.
            return (xy / n - x / n * y / n) / (spread() * std::sqrt(std::max(1e-30, yy / n - (y / n) * (y / n))));
        }
    };
    const SS::Scene& scene = defaultScene();
    std::map<std::pair<std::uint32_t, int>, Sums> byRange, byIncidence; // (colour, band) -> (x, intensity)
    for (const SS::Scan& scan : scene.scans) {
        const Vec3 o = origin(scan.truePose);
        // Turns the index list into one flag per point. The person's points are skipped because
        // normalAt does not know the person's box and would take the normal of some other surface.
        std::vector<bool> moving(scan.points.size());
        for (std::uint32_t k : scan.movingPoints)
            moving[k] = true;
        for (std::size_t k = 0; k < scan.points.size(); ++k) {
            if (moving[k])
                continue;
            const SS::Point& p = scan.points[k];
            const Vec3 w = toWorld(scan.truePose, local(p));
            const Vec3 ray = minus(w, o);
            const double range = norm(ray);
            const Vec3 normal = normalAt(scene, w);
            if (normal == Vec3{})
                continue;
            // The ray is not normalised, so the division by range is what makes this a cosine. The
            // absolute value is needed because the normal may point either way.
            const double cosine = std::abs(dot(normal, ray)) / range;
            // Packs the three channels into one number, so points group by exact colour.
            const std::uint32_t colour = p.r << 16 | p.g << 8 | p.b;
            // Each point goes into both tables: a range of 3.1 falls in range band 12, a cosine of
            // 0.51 in incidence band 25. Holding one quantity nearly constant lets the effect of
            // the other show.
            byRange[{colour, static_cast<int>(range / 0.25)}].add(cosine, p.intensity);
            byIncidence[{colour, static_cast<int>(cosine / 0.02)}].add(range, p.intensity);
        }
    }
    int checked = 0;
    // Bands with fewer than 50 points or little variation in cosine are passed over, since a
    // correlation there would mostly reflect noise.
    for (const auto& [key, sums] : byRange)
        if (sums.n >= 50 && sums.spread() > 0.1) {
            EXPECT_GT(sums.correlation(), 0.95) << "colour " << key.first << " range band " << key.second;
            ++checked;
        }
    // At least ten bands must have been judged, or the loop could pass by skipping them all. The
    // counter is then reset for the second table.
    EXPECT_GE(checked, 10);
    checked = 0;
    for (const auto& [key, sums] : byIncidence)
        if (sums.n >= 50 && sums.spread() > 1.0) {
            EXPECT_LT(sums.correlation(), -0.95) << "colour " << key.first << " incidence band " << key.second;
            ++checked;
        }
    EXPECT_GE(checked, 10);
}

// Probes: rays aimed at each sphere's centre hit its front; straight up hits
// the ceiling; rays through the window and the doorway find nothing.
TEST(SampleSceneTest, AimedRaysHitWhatTheSceneHoldsThere)
{
    const SS::Scene& scene = defaultScene();
    ASSERT_EQ(scene.spheres.size(), 4u);
    for (const SS::Sphere& s : scene.spheres)
        EXPECT_DOUBLE_EQ(s.radius, 0.1);
    for (const SS::Scan& scan : scene.scans) {
        SCOPED_TRACE(scan.name);
        const Vec3 o = origin(scan.truePose);
        for (const SS::Sphere& s : scene.spheres) {
            const Vec3 toCentre = minus(s.center, o);
            // Towards the centre the ray meets the sphere one radius early. The tolerance covers
            // noise and the cell's ray not pointing exactly at the centre; a cell without a return
            // gives -1 and fails too.
            EXPECT_NEAR(rangeAt(scan, cellToward(scan, toCentre)), norm(toCentre) - s.radius, 0.015);
        }
        // An index below the width lies in row 0, the highest elevation, so this is the middle
        // cell of the top row. Its range should be the ceiling height minus the scanner's height.
        EXPECT_NEAR(rangeAt(scan, static_cast<std::uint32_t>(scan.width / 2)), scene.room.max[2] - o[2], 0.01);
        for (const Vec3& gap : {Vec3{0.0, 3.5, 1.5}, Vec3{8.7, 7.0, 1.2}})
            EXPECT_EQ(rangeAt(scan, cellToward(scan, minus(gap, o))), -1.0);
    }
}

TEST(SampleSceneTest, StoredPosesDifferFromTrueOnesWithinTheStatedBounds)
{
    const SS::Scene& scene = defaultScene();
    std::vector<double> headings;
    for (const SS::Scan& scan : scene.scans) {
        SCOPED_TRACE(scan.name);
        // Both poses must be rigid: the product of rows i and j is 1 for the same row and 0
        // otherwise. Code that inverts a rotation by transposing it, as cellToward does, depends
        // on this.
        for (const auto* m : {&scan.truePose, &scan.storedPose}) {
            const auto& p = *m;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    double d = 0;
                    for (int k = 0; k < 3; ++k)
                        d += p[i * 4 + k] * p[j * 4 + k];
                    EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-12);
                }
            EXPECT_EQ((std::array<double, 4>{p[12], p[13], p[14], p[15]}), (std::array<double, 4>{0, 0, 0, 1}));
        }
        const auto &t = scan.truePose, &s = scan.storedPose;
        // The scanner stands level at about 1.5 m.
        EXPECT_NEAR(t[10], 1.0, 1e-12);
        EXPECT_NEAR(t[11], 1.5, 0.1);
        // The direction in the floor plane in which the scanner's x axis points, kept for the
        // pairwise comparison after the loop.
        headings.push_back(std::atan2(t[4], t[0]));

        const double shift = norm(minus(origin(s), origin(t)));
        EXPECT_GE(shift, SS::MIN_POSE_TRANSLATION_ERROR);
        EXPECT_LE(shift, SS::MAX_POSE_TRANSLATION_ERROR);
        double trace = 0; // of trueRotation^T * storedRotation
        // Summing the products of matching elements gives the trace without forming the matrix
        // product. A rotation by an angle has trace 1 + 2 cos(angle), so equal rotations give 3
        // and an angle of 0.
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                trace += t[k * 4 + i] * s[k * 4 + i];
        // Rounding can push the cosine just past 1, where acos would return NaN; the clamp
        // prevents that.
        const double angle = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) / DEG;
        EXPECT_GE(angle, SS::MIN_POSE_ROTATION_ERROR_DEG);
        EXPECT_LE(angle, SS::MAX_POSE_ROTATION_ERROR_DEG);
    }
    // The remainder wraps each difference into half a turn either way. Headings of 170 and -170
    // degrees differ by 340, which wraps to -20 and so counts as 20 degrees apart, too close to
    // pass.
    for (std::size_t i = 0; i < headings.size(); ++i)
        for (std::size_t j = i + 1; j < headings.size(); ++j)
            EXPECT_GT(std::abs(std::remainder(headings[i] - headings[j], 2 * std::numbers::pi)), 30 * DEG);
}

// Noise is added to the range only: against a noise-free run the same cells
// return, along the same rays, off by a zero-mean deviation of the asked size.
TEST(SampleSceneTest, RangeNoiseHasTheAskedDeviation)
{
    SS::Options small;
    small.gridWidth = 360;
    small.gridHeight = 180;
    SS::Options clean = small;
    // The two runs differ in nothing but the noise, so any change in range between them is the
    // noise itself.
    clean.rangeNoise = 0.0;
    const SS::Scene noisy = SS::generate(small), exact = SS::generate(clean);
    double sum = 0, squares = 0, worst = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < noisy.scans.size(); ++i) {
        const SS::Scan &n = noisy.scans[i], &e = exact.scans[i];
        // Equal indices mean that point k belongs to the same ray in both runs, which the
        // subtraction below needs.
        ASSERT_EQ(n.gridIndex, e.gridIndex);
        for (std::size_t k = 0; k < n.points.size(); ++k) {
            const Vec3 w = toWorld(e.truePose, local(e.points[k]));
            ASSERT_LE(distanceToScene(exact, w, i == SS::PERSON_SCAN), 1e-4);
            const double d = norm(local(n.points[k])) - norm(local(e.points[k]));
            sum += d;
            squares += d * d;
            worst = std::max(worst, std::abs(d));
            ++count;
        }
    }
    // The variance is the mean of the squares minus the square of the mean.
    const double mean = sum / count, deviation = std::sqrt(squares / count - mean * mean);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    // Allows three percent of sampling error; the next check makes sure that no single deviation
    // is far out.
    EXPECT_NEAR(deviation, small.rangeNoise, small.rangeNoise * 0.03);
    EXPECT_LT(worst, 6.5 * small.rangeNoise);
}

// The person is seen by one scan only; its listed points are exactly the
// returns on the person's box, and the other scans see what stands behind.
TEST(SampleSceneTest, ThePersonIsSeenByOneScanAndListedAsItsMovingPoints)
{
    const SS::Scene& scene = defaultScene();
    const double tolerance = 6 * SS::Options{}.rangeNoise + 1e-4;
    for (std::size_t i = 0; i < scene.scans.size(); ++i) {
        const SS::Scan& scan = scene.scans[i];
        SCOPED_TRACE(scan.name);
        if (i != SS::PERSON_SCAN) {
            EXPECT_TRUE(scan.movingPoints.empty());
            continue;
        }
        ASSERT_GT(scan.movingPoints.size(), 5000u);
        std::vector<bool> moving(scan.points.size());
        // Uses at() so that an index beyond the points throws and fails the test instead of
        // writing outside the vector.
        for (std::uint32_t k : scan.movingPoints)
            moving.at(k) = true;
        for (std::size_t k = 0; k < scan.points.size(); ++k) {
            const Vec3 w = toWorld(scan.truePose, local(scan.points[k]));
            if (moving[k]) {
                ASSERT_LE(distanceToBoundary(scene.person, w), tolerance);
            } else if (distanceToBoundary(scene.person, w) <= tolerance) { // where the person stands on the floor
                ASSERT_LE(distanceToScene(scene, w), tolerance);
            }
        }
    }
}

// The board's squares alternate dark and bright in the scan that faces it,
// so a detector on the intensity image has a real pattern to find.
TEST(SampleSceneTest, TheCheckerboardAlternatesInIntensity)
{
    const SS::Scene& scene = defaultScene();
    const SS::Checkerboard& b = scene.checkerboard;
    const SS::Scan& scan = scene.scans[SS::PERSON_SCAN];
    std::array<double, 2> sum{}, count{};
    for (const SS::Point& p : scan.points) {
        const Vec3 w = toWorld(scan.truePose, local(p));
        // Keeps only points within 0.01 of the board's plane. That plane extends past the board,
        // so the limits on u and v below are needed too.
        if (std::abs(dot(minus(w, b.origin), b.normal)) > 0.01)
            continue;
        // u and v count squares from the board's origin: u = 2.5 is the middle of the third
        // column.
        const double u = dot(minus(w, b.origin), b.right) / b.squareSize;
        const double v = dot(minus(w, b.origin), b.up) / b.squareSize;
        // Clear of the squares' edges.
        if (u < 0 || v < 0 || u >= b.columns || v >= b.rows || std::abs(u - std::round(u)) < 0.2 ||
            std::abs(v - std::round(v)) < 0.2)
            continue;
        // Squares with an even sum of column and row are dark: (0, 0) gives 0 and is dark, (2, 1)
        // gives 3 and is bright. Negative values are already skipped, so the casts round down.
        const int dark = (static_cast<int>(u) + static_cast<int>(v)) % 2 == 0 ? 1 : 0;
        sum[dark] += p.intensity;
        ++count[dark];
    }
    // Enough points of both kinds also rules out a division by zero in the means below.
    ASSERT_GT(count[0], 500);
    ASSERT_GT(count[1], 500);
    EXPECT_GT(sum[0] / count[0], 5 * (sum[1] / count[1]));
}

TEST(SampleSceneTest, BadOptionsAreRefused)
{
    // Starts from the default options and applies one change, so a refusal can come only from the
    // value under test.
    const auto with = [](auto change) {
        SS::Options o;
        change(o);
        return o;
    };
    // The third case has positive sides, but 32768 x 32768 is about 1.07 billion cells, so the
    // total size is limited as well. NaN is a case of its own because it compares false with
    // everything and would slip through a plain test for negative noise.
    for (const SS::Options& o : {with([](SS::Options& o) { o.gridWidth = 0; }),
                                 with([](SS::Options& o) { o.gridHeight = -3; }),
                                 with([](SS::Options& o) { o.gridWidth = o.gridHeight = 1 << 15; }),
                                 with([](SS::Options& o) { o.rangeNoise = -0.001; }),
                                 with([](SS::Options& o) { o.rangeNoise = std::nan(""); })})
        EXPECT_THROW(SS::generate(o), std::invalid_argument);
}

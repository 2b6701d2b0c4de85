// Reconstruction of meshes from scanned points: closed and open surfaces
// near the true ones, the triangle count, colours, cancel, progress and the
// refused inputs.

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Geometry/mesh/Meshwerk.h"

namespace {

using Point3 = std::array<double, 3>;

// Points with colours and the scanner each was seen from.
class TestPoints : public Meshwerk::PointsInterf {
public:
    // The three lists share one index. Colours and origins may be left empty, but if present need
    // an entry for each position, since the accessors do not check the index.
    std::vector<Point3> positions;
    std::vector<std::array<uint8_t, 3>> colors;
    std::vector<Point3> origins;

    size_t size() const override { return positions.size(); }
    Point3 position(size_t i) const override { return positions[i]; }
    std::array<uint8_t, 3> color(size_t i) const override { return colors.empty() ? std::array<uint8_t, 3>{} : colors[i]; }
    bool hasColor() const override { return !colors.empty(); }
    // False means that no scanner position is known, and o is then left untouched.
    bool origin(size_t i, Point3& o) const override
    {
        if (origins.empty())
            return false;
        o = origins[i];
        return true;
    }
};

// A sphere of radius r around c, seen from two scanners outside it; red on
// its upper half, blue below.
std::shared_ptr<TestPoints> spherePoints(int n, double r, Point3 c, double noise = 0.0005)
{
    auto p = std::make_shared<TestPoints>();
    // The fixed seed gives the same noise on each call, so runs with equal arguments mesh the same
    // points.
    std::mt19937 rng(7);
    std::normal_distribution<double> err(0, noise);
    for (int i = 0; i < n; ++i) {
        // A Fibonacci spiral: cos(t) falls in equal steps, which gives equal areas per point, and
        // f advances by the golden ratio of a turn, so the points cover the sphere evenly without
        // lining up.
        const double t = std::acos(1 - 2 * (i + 0.5) / n);
        const double f = M_PI * (1 + std::sqrt(5.0)) * i;
        const double rr = r + err(rng);
        Point3 q{c[0] + rr * std::sin(t) * std::cos(f), c[1] + rr * std::sin(t) * std::sin(f), c[2] + rr * std::cos(t)};
        p->positions.push_back(q);
        p->colors.push_back(q[2] > c[2] ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 0, 255});
        // The scanner on the side the point faces.
        p->origins.push_back(q[0] > c[0] ? Point3{c[0] + 5, c[1], c[2]} : Point3{c[0] - 5, c[1], c[2]});
    }
    return p;
}

// A 2 m x 1 m patch of the wall x = 3, scanned from the origin.
std::shared_ptr<TestPoints> wallPoints(double step)
{
    auto p = std::make_shared<TestPoints>();
    // The 1e-9 keeps the last row and column when the summed steps end slightly above 1. A step of
    // 0.04 gives 51 x 26 = 1326 points.
    for (double y = -1; y <= 1 + 1e-9; y += step)
        for (double z = 0; z <= 1 + 1e-9; z += step) {
            p->positions.push_back({3.0, y, z});
            p->origins.push_back({0, 0, 0.5});
        }
    return p;
}

// Copies just vertices and triangles, which is all that Open3D's manifold and orientation checks
// need.
open3d::geometry::TriangleMesh toOpen3d(const Meshwerk::Mesh& m)
{
    open3d::geometry::TriangleMesh o;
    for (const auto& v : m.vertices)
        o.vertices_.emplace_back(v[0], v[1], v[2]);
    for (const auto& t : m.triangles)
        o.triangles_.emplace_back(int(t[0]), int(t[1]), int(t[2]));
    return o;
}

// What one createMesh call returned, together with the progress values in the order they were
// reported.
struct Run {
    Meshwerk::Error code;
    Meshwerk::Mesh mesh;
    std::vector<double> progress;
};

// Calls createMesh with fixed name and no log callback, so that tests state just what they vary.
// The progress lambda writes into run by reference while the call is going on.
Run mesh(const std::shared_ptr<TestPoints>& points, int triangles, bool watertight,
         Meshwerk::ExpertParams expert = {}, Meshwerk::CancelCallback cancel = {},
         Meshwerk::DecimationMode mode = Meshwerk::QUADRIC)
{
    Run run;
    run.code = Meshwerk::createMesh(points, L"Test", triangles, watertight, 0.0, mode, false, run.mesh, expert,
                                    {}, cancel, [&run](double v) { run.progress.push_back(v); });
    return run;
}

TEST(MeshCreate, ASphereGivesAClosedManifoldNearItsSurfaceWithTheRequestedTriangles)
{
    const Point3 c{1, 2, 0.5};
    auto run = mesh(spherePoints(3000, 0.1, c), 1000, true);
    ASSERT_EQ(run.code, Meshwerk::OK);
    EXPECT_NEAR(double(run.mesh.triangles.size()), 1000.0, 100.0);
    auto o = toOpen3d(run.mesh);
    // False forbids border edges, so each edge must have exactly two triangles. This is the check
    // that the surface is closed.
    EXPECT_TRUE(o.IsEdgeManifold(false));
    EXPECT_TRUE(o.IsVertexManifold());
    EXPECT_TRUE(o.IsOrientable());
    double worst = 0;
    // Distance from the true sphere, inside or outside; the limit of 4 mm is 4 % of the radius.
    for (const auto& v : run.mesh.vertices)
        worst = std::max(worst, std::abs(std::hypot(v[0] - c[0], v[1] - c[1], v[2] - c[2]) - 0.1));
    EXPECT_LT(worst, 0.004);
    // Outward normals: the scanners were outside.
    ASSERT_EQ(run.mesh.normals.size(), run.mesh.vertices.size());
    int outward = 0;
    for (size_t i = 0; i < run.mesh.vertices.size(); ++i) {
        const auto& v = run.mesh.vertices[i];
        const auto& n = run.mesh.normals[i];
        // The comparison binds before +=, so this adds 1 for each normal with a positive component
        // away from the centre.
        outward += n[0] * (v[0] - c[0]) + n[1] * (v[1] - c[1]) + n[2] * (v[2] - c[2]) > 0;
    }
    EXPECT_GE(outward, 0.99 * double(run.mesh.vertices.size()));
    // Colours of the nearest points: red above, blue below.
    ASSERT_EQ(run.mesh.colors.size(), run.mesh.vertices.size());
    for (size_t i = 0; i < run.mesh.vertices.size(); ++i) {
        const double dz = run.mesh.vertices[i][2] - c[2];
        // Within 1 cm of the equator the nearest point may belong to the other half, so the colour
        // there is not checked.
        if (std::abs(dz) > 0.01) {
            EXPECT_EQ(run.mesh.colors[i][0], dz > 0 ? 255 : 0);
        }
    }
    // Progress rises and ends at 100.
    ASSERT_GE(run.progress.size(), 5u);
    // Strictly rising: a value reported twice would fail as well.
    for (size_t i = 1; i < run.progress.size(); ++i)
        EXPECT_GT(run.progress[i], run.progress[i - 1]);
    EXPECT_DOUBLE_EQ(run.progress.back(), 100.0);
}

TEST(MeshCreate, AnOpenMeshOfAWallStaysOnTheWallAndWithinItsPatch)
{
    auto run = mesh(wallPoints(0.03), 2000, false);
    ASSERT_EQ(run.code, Meshwerk::OK);
    EXPECT_NEAR(double(run.mesh.triangles.size()), 2000.0, 200.0);
    auto o = toOpen3d(run.mesh);
    // The same check that proves the sphere closed must fail here, since a patch has edges with
    // one triangle.
    EXPECT_FALSE(o.IsEdgeManifold(false)) << "an open mesh has border edges";
    for (const auto& v : run.mesh.vertices) {
        // Vertices may leave the wall by 1 cm, and may pass the edge of the scanned patch by up to
        // 10 cm.
        EXPECT_NEAR(v[0], 3.0, 0.01);
        EXPECT_GT(v[1], -1.1);
        EXPECT_LT(v[1], 1.1);
        EXPECT_GT(v[2], -0.1);
        EXPECT_LT(v[2], 1.1);
    }
    EXPECT_TRUE(run.mesh.colors.empty()) << "points without colour give none";
}

TEST(MeshCreate, TheDensityFractionDecidesHowMuchOfTheOpenSurfaceStays)
{
    // The three runs share points and triangle target and differ just in densityFraction: 0, the
    // default and 1. A higher fraction must leave fewer triangles.
    Meshwerk::ExpertParams none;
    none.densityFraction = 0.0;
    Meshwerk::ExpertParams strict;
    strict.densityFraction = 1.0;
    auto all = mesh(wallPoints(0.04), 100000, false, none);
    auto trimmed = mesh(wallPoints(0.04), 100000, false);
    auto most = mesh(wallPoints(0.04), 100000, false, strict);
    ASSERT_EQ(all.code, Meshwerk::OK);
    ASSERT_EQ(trimmed.code, Meshwerk::OK);
    EXPECT_GT(all.mesh.triangles.size(), trimmed.mesh.triangles.size());
    // At the full fraction the trimming may leave nothing to mesh, so a refusal is accepted
    // besides a smaller mesh.
    EXPECT_TRUE(most.code == Meshwerk::OK || most.code == Meshwerk::INVALID_INPUT);
    if (most.code == Meshwerk::OK) {
        EXPECT_LT(most.mesh.triangles.size(), trimmed.mesh.triangles.size());
    }
}

TEST(MeshCreate, CancelIsSeenBetweenPhases)
{
    int calls = 0;
    // The callback returns true on its first call. The count of 1 shows that createMesh stops at
    // once and does not ask again.
    auto before = mesh(spherePoints(2000, 0.1, {0, 0, 0}), 500, true, {}, [&calls] { return ++calls > 0; });
    EXPECT_EQ(before.code, Meshwerk::CANCELLED);
    EXPECT_EQ(calls, 1);
    calls = 0;
    // Three calls return false and the fourth true, so the work is under way when the cancel
    // comes. The output mesh must still be empty.
    auto during = mesh(spherePoints(2000, 0.1, {0, 0, 0}), 500, true, {}, [&calls] { return ++calls > 3; });
    EXPECT_EQ(during.code, Meshwerk::CANCELLED);
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(during.mesh.vertices.empty());
}

TEST(MeshCreate, InputsThatCannotGiveAMeshAreRefused)
{
    auto few = std::make_shared<TestPoints>();
    few->positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // Each row spoils one argument: no points, too few points, a triangle count of zero or below,
    // and a mode outside the enum. The last is told apart by its own error code.
    struct Case {
        std::shared_ptr<TestPoints> points;
        int triangles;
        Meshwerk::DecimationMode mode;
        Meshwerk::Error expected;
    } cases[] = {
        {nullptr, 100, Meshwerk::QUADRIC, Meshwerk::INVALID_INPUT},
        {few, 100, Meshwerk::QUADRIC, Meshwerk::INVALID_INPUT},
        {spherePoints(500, 0.1, {0, 0, 0}), 0, Meshwerk::QUADRIC, Meshwerk::INVALID_INPUT},
        {spherePoints(500, 0.1, {0, 0, 0}), -5, Meshwerk::QUADRIC, Meshwerk::INVALID_INPUT},
        {spherePoints(500, 0.1, {0, 0, 0}), 100, Meshwerk::DecimationMode(7), Meshwerk::INVALID_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mesh(c.points, c.triangles, true, {}, {}, c.mode).code, c.expected) << c.triangles;
}

TEST(MeshCreate, PresetsThinThePointsBeforeMeshing)
{
    Meshwerk::ExpertParams coarse;
    coarse.usePreset = true;
    coarse.presetNeighbours = 10;
    coarse.presetSpacing = 0.05; // five times the wall's spacing
    std::vector<std::wstring> lines;
    Meshwerk::Mesh out;
    // Called directly because the helper mesh() passes no log callback, and this test reads the
    // log.
    auto code = Meshwerk::createMesh(wallPoints(0.01), L"W", 100000, false, 0.0, Meshwerk::QUADRIC, false, out,
                                     coarse, [&lines](const std::wstring& l) { lines.push_back(l); }, {}, {});
    ASSERT_EQ(code, Meshwerk::OK);
    bool thinned = false;
    // The thinning is recognised by its log text, so a change to that wording in createMesh must
    // be made here too.
    for (const auto& l : lines)
        thinned |= l.find(L"points thinned to") != std::wstring::npos;
    EXPECT_TRUE(thinned);
}

} // namespace

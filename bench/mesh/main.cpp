// mesh_bench: the meshing library on the generated sample (true poses)
// side by side with Open3D called directly on the same points:
//   1. a closed mesh of 1M points to 200,000 triangles: our pipeline against
//      Open3D's normals, Poisson and quadric decimation (same depth, same
//      normals' neighbourhood, the same threads);
//   2. accuracy of open meshes against the scene's true surfaces (walls,
//      floor, ceiling, boxes, spheres, the person), for the three scans
//      together and for one scan, against Open3D's Poisson alone;
//   3. export of a 1M-triangle mesh in each format against Open3D's writers;
//   4. growth: 0.25M, 1M and 4M points.
// Usage: mesh_bench [output directory [section]]   (default: a folder in
// /tmp, every section; sections: create, accuracy, export, growth)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>
#include <open3d/utility/Logging.h>

#include "Geometry/mesh/Meshwerk.h"
#include "Host/engines/SampleScene.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Vec = std::array<double, 3>;

// Time elapsed since the given moment, on a steady clock that changes to the system time do not
// affect.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Point source handed to the meshing library. p, c and scan are parallel arrays with one entry per
// point, while origins has one entry per scan and is looked up through scan[i]; code that adds or
// drops a point must do so in all three.
struct Points : Meshwerk::PointsInterf {
    std::vector<Vec> p;
    std::vector<std::array<uint8_t, 3>> c;
    std::vector<uint8_t> scan;
    std::vector<Vec> origins;
    size_t size() const override { return p.size(); }
    Vec position(size_t i) const override { return p[i]; }
    std::array<uint8_t, 3> color(size_t i) const override { return c[i]; }
    bool hasColor() const override { return true; }
    bool origin(size_t i, Vec& o) const override
    {
        o = origins[scan[i]];
        return true;
    }
};

// Collects the chosen scans in the scene's common coordinates, optionally thinned to `want`
// points. A `want` of 0, or one not below the number available, returns everything, so callers
// should read size() rather than assume the requested count.
std::shared_ptr<Points> scenePoints(const Yx::SampleScene::Scene& scene, const std::vector<int>& scans, size_t want,
                                    uint64_t seed)
{
    auto all = std::make_shared<Points>();
    // Origins are stored for all scans, even those not selected, because each point keeps its
    // scan's number in the scene as the index. The translation of the row-major pose sits at 3, 7
    // and 11.
    for (const auto& s : scene.scans)
        all->origins.push_back({s.truePose[3], s.truePose[7], s.truePose[11]});
    for (int i : scans) {
        const auto& s = scene.scans[size_t(i)];
        const auto& m = s.truePose;
        for (const auto& q : s.points) {
            // Applies the pose's rotation and translation. With no rotation and a translation of
            // (3, 1, 0), the point (1, 2, 0) lands at (4, 3, 0).
            all->p.push_back({m[0] * q.x + m[1] * q.y + m[2] * q.z + m[3], m[4] * q.x + m[5] * q.y + m[6] * q.z + m[7],
                              m[8] * q.x + m[9] * q.y + m[10] * q.z + m[11]});
            all->c.push_back({q.r, q.g, q.b});
            all->scan.push_back(uint8_t(i));
        }
    }
    if (want && want < all->p.size()) {
        // Shuffling all indices and keeping the first `want` draws without repeats, and the seed
        // makes the draw repeatable. Sorting afterwards restores the scan order of the points, so
        // thinning does not also scramble their sequence.
        std::vector<size_t> index(all->p.size());
        for (size_t i = 0; i < index.size(); ++i)
            index[i] = i;
        std::mt19937_64 rng(seed);
        std::shuffle(index.begin(), index.end(), rng);
        index.resize(want);
        std::sort(index.begin(), index.end());
        auto cut = std::make_shared<Points>();
        cut->origins = all->origins;
        for (size_t i : index) {
            cut->p.push_back(all->p[i]);
            cut->c.push_back(all->c[i]);
            cut->scan.push_back(all->scan[i]);
        }
        return cut;
    }
    return all;
}

// Distance of a point to the scene's nearest true surface.
double surfaceDistance(const Yx::SampleScene::Scene& scene, const Vec& p)
{
    // Distance to the box's surface from either side. For a unit cube at the origin, (2, 0.5, 0.5)
    // is 1 away from outside, and (0.5, 0.5, 0.9) is 0.1 away from the top face inside. A point
    // exactly on a face gives 0.
    auto boxDistance = [](const Yx::SampleScene::Box& b, const Vec& q) {
        double outside = 0, inside = 1e30;
        for (int k = 0; k < 3; ++k) {
            // Per axis this is the overshoot beyond the nearer face, or 0 between the faces, so
            // the sum stays 0 only for points in or on the box.
            const double d = std::max({b.min[k] - q[k], 0.0, q[k] - b.max[k]});
            outside += d * d;
            inside = std::min(inside, std::min(q[k] - b.min[k], b.max[k] - q[k]));
        }
        return outside > 0 ? std::sqrt(outside) : std::max(0.0, inside);
    };
    // The room counts as six unbounded planes, so a point is measured to the nearest plane even
    // where it lies beyond the room's edges.
    const auto& r = scene.room;
    double best = 1e30;
    for (int k = 0; k < 3; ++k)
        best = std::min({best, std::abs(p[k] - r.min[k]), std::abs(p[k] - r.max[k])});
    for (const auto& b : scene.boxes)
        best = std::min(best, boxDistance(b, p));
    for (const auto& s : scene.spheres)
        best = std::min(best, std::abs(std::hypot(p[0] - s.center[0], p[1] - s.center[1], p[2] - s.center[2]) - s.radius));
    // The person: a box standing in the room.
    best = std::min(best, boxDistance({{6.0, 4.0, 0.0}, {6.45, 4.35, 1.75}}, p));
    return best;
}

// Percentages of vertices within 5 mm and within 1 cm of a true surface. The second includes the
// first: 150 and 180 out of 200 vertices give 75 and 90. An empty mesh gives 0 for both, as the
// divisor is at least 1.
std::pair<double, double> accuracy(const Yx::SampleScene::Scene& scene, const std::vector<Eigen::Vector3d>& vertices)
{
    size_t within5 = 0, within10 = 0;
    for (const auto& v : vertices) {
        const double d = surfaceDistance(scene, {v.x(), v.y(), v.z()});
        within5 += d <= 0.005;
        within10 += d <= 0.01;
    }
    const double n = double(std::max<size_t>(vertices.size(), 1));
    return {100.0 * double(within5) / n, 100.0 * double(within10) / n};
}

// Brings our vertices into Open3D's vertex type, so accuracy() judges both meshes with the same
// code.
std::vector<Eigen::Vector3d> toEigen(const Meshwerk::Mesh& m)
{
    std::vector<Eigen::Vector3d> out;
    for (const auto& v : m.vertices)
        out.emplace_back(v[0], v[1], v[2]);
    return out;
}

// Result of one run of our pipeline. depth stays 0 if no progress line named one.
struct Ours {
    Meshwerk::Mesh mesh;
    double time = 0;
    int depth = 0;
};

// Times createMesh alone and picks the depth it chose out of its log, because runOpen3d() has to
// be given the same one. A failure is only printed; the caller still gets the result and goes on.
Ours runOurs(const std::shared_ptr<Points>& points, int triangles, bool watertight)
{
    Ours o;
    const auto t0 = Clock::now();
    auto code = Meshwerk::createMesh(points, L"bench", triangles, watertight, 0.0, Meshwerk::QUADRIC, false, o.mesh,
                                     Meshwerk::ExpertParams{}, [&o](const std::wstring& line) {
                                         // "at depth " has nine characters, and stoi stops at the
                                         // first non-digit, so "at depth 9, ..." yields 9. If
                                         // several lines match, the last one wins. Rewording that
                                         // log message would break the comparison with Open3D.
                                         auto at = line.find(L"at depth ");
                                         if (at != std::wstring::npos)
                                             o.depth = std::stoi(line.substr(at + 9));
                                     }, {}, {});
    o.time = seconds(t0);
    if (code != Meshwerk::OK)
        std::printf("  our pipeline failed: %d\n", int(code));
    return o;
}

// Open3D directly: the same normals (hybrid search with our radius and 30
// neighbours, turned towards each point's scanner), Poisson at the same
// depth and cube, quadric decimation; `decimate` false: Poisson alone.
std::shared_ptr<open3d::geometry::TriangleMesh> runOpen3d(const Points& points, int depth, float scale, int triangles,
                                                          bool decimate, double& time)
{
    // The clock starts before the points are copied into Open3D's cloud, so conversion, spacing
    // estimate and normals all count towards its time.
    const auto t0 = Clock::now();
    open3d::geometry::PointCloud cloud;
    for (const auto& p : points.p)
        cloud.points_.emplace_back(p[0], p[1], p[2]);
    open3d::geometry::KDTreeFlann tree(cloud);
    std::vector<double> d;
    std::vector<int> index;
    std::vector<double> d2;
    // Estimates the point spacing from about 2000 evenly spread samples; 1,000,000 points give a
    // step of 500. The nearest hit of each search is the point itself, so the second entry holds
    // the squared distance to its real neighbour.
    for (size_t i = 0; i < cloud.points_.size(); i += std::max<size_t>(1, cloud.points_.size() / 2000))
        if (tree.SearchKNN(cloud.points_[i], 2, index, d2) == 2)
            d.push_back(std::sqrt(d2[1]));
    // nth_element puts the median in the middle without a full sort, and a median is hardly moved
    // by a few isolated points. The normals' search radius below is four times this spacing.
    std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
    cloud.EstimateNormals(open3d::geometry::KDTreeSearchParamHybrid(4.0 * d[d.size() / 2], 30), true);
    for (size_t i = 0; i < cloud.points_.size(); ++i) {
        const auto& o = points.origins[points.scan[i]];
        // A negative dot product means that the normal points away from the scanner that saw the
        // point. Poisson needs consistently oriented normals to tell inside from outside.
        if (cloud.normals_[i].dot(Eigen::Vector3d(o[0], o[1], o[2]) - cloud.points_[i]) < 0)
            cloud.normals_[i] = -cloud.normals_[i];
    }
    auto [mesh, densities] = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(cloud, size_t(depth), 0.0f,
                                                                                         scale, false, -1);
    // With an infinite error limit, the triangle count is what ends the decimation.
    if (decimate)
        mesh = mesh->SimplifyQuadricDecimation(triangles, std::numeric_limits<double>::infinity(), 1.0);
    time = seconds(t0);
    return mesh;
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering makes each result appear as soon as its line is complete, even when the
    // output goes to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    const fs::path out = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "mesh_bench";
    const std::string only = argc > 2 ? argv[2] : "";
    // An empty name selects every section. An unknown one selects none, though the scene is still
    // generated first.
    auto run = [&only](const char* section) { return only.empty() || only == section; };
    fs::create_directories(out);
    auto t0 = Clock::now();
    Yx::SampleScene::Options options; // the sample's own grid: 1440 x 720
    const auto scene = Yx::SampleScene::generate(options);
    size_t total = 0;
    for (const auto& s : scene.scans)
        total += s.points.size();
    std::printf("sample: %zu points in 3 scans (%.1f s to generate)\n", total, seconds(t0));

    // 1. Closed mesh of 1M points to 200,000 triangles.
    if (run("create")) {
        auto points = scenePoints(scene, {0, 1, 2}, 1'000'000, 1);
        // Our pipeline has to run first, since the depth it settles on is passed to Open3D.
        auto ours = runOurs(points, 200000, true);
        double reference = 0;
        auto o3d = runOpen3d(*points, ours.depth, 2.0f, 200000, true, reference);
        std::printf("1. closed mesh, 1M points -> 200,000 triangles (depth %d)\n", ours.depth);
        // The deviation ignores its direction: 198,000 and 202,000 triangles both show as 1.0 %.
        std::printf("   ours   %.2f s, %zu triangles (%.1f %% off the request)\n", ours.time,
                    ours.mesh.triangles.size(), 100.0 * std::abs(double(ours.mesh.triangles.size()) - 200000) / 200000);
        std::printf("   Open3D %.2f s, %zu triangles\n", reference, o3d->triangles_.size());
        // A ratio below 1 means that our pipeline was faster.
        std::printf("   ratio  %.2f\n", ours.time / reference);
    }

    // 2. Accuracy of open meshes.
    if (run("accuracy")) {
        auto all = scenePoints(scene, {0, 1, 2}, 1'000'000, 2);
        auto ours = runOurs(all, 200000, false);
        auto [a5, a10] = accuracy(scene, toEigen(ours.mesh));
        std::printf("2. open mesh accuracy, 3 scans (1M points, 200,000 triangles): %.1f %% within 5 mm, %.1f %% within 1 cm\n",
                    a5, a10);
        // A count of 0 keeps all points of the first scan, so nothing is drawn at random and the
        // seed has no effect.
        auto one = scenePoints(scene, {0}, 0, 3);
        auto oursOne = runOurs(one, 200000, false);
        auto [b5, b10] = accuracy(scene, toEigen(oursOne.mesh));
        double t = 0;
        // Without decimation the triangle count of 0 is not used. The cube scale is 1.1 here,
        // against 2.0 for the closed mesh.
        auto poisson = runOpen3d(*one, oursOne.depth, 1.1f, 0, false, t);
        auto [c5, c10] = accuracy(scene, poisson->vertices_);
        std::printf("   one scan (%zu points): ours %.1f %% / %.1f %%; Open3D Poisson alone %.1f %% / %.1f %%\n",
                    one->size(), b5, b10, c5, c10);
    }

    // 3. Export of a 1M-triangle mesh: a wavy sheet of 1M triangles with
    // colours and normals (the writers' speed does not depend on where the
    // mesh came from).
    if (run("export")) {
        Meshwerk::Mesh mesh;
        const uint32_t side = 708; // 2 * 707^2 = 999,698 triangles
        for (uint32_t y = 0; y < side; ++y)
            for (uint32_t x = 0; x < side; ++x) {
                const double px = x * 0.01, py = y * 0.01, pz = 0.05 * std::sin(px * 3) * std::cos(py * 2);
                mesh.vertices.push_back({px + 1234.5678, py - 765.4321, pz + 12.25});
                // The casts keep the low eight bits, so the colours repeat every 256 vertices: x =
                // 300 gives 44.
                mesh.colors.push_back({uint8_t(x), uint8_t(y), uint8_t(x ^ y)});
                // All normals point straight up instead of following the waves; here they are only
                // data for the writers to carry.
                mesh.normals.push_back({0.0f, 0.0f, 1.0f});
            }
        for (uint32_t y = 0; y + 1 < side; ++y)
            for (uint32_t x = 0; x + 1 < side; ++x) {
                // Vertices are stored row by row, so a + side is the one in the next row. For x =
                // 2, y = 1, a is 710 and the cell becomes (710, 711, 1418) and (711, 1419, 1418),
                // both wound the same way. The loops stop one short so that these neighbours
                // exist.
                const uint32_t a = y * side + x;
                mesh.triangles.push_back({a, a + 1, a + side});
                mesh.triangles.push_back({a + 1, a + side + 1, a + side});
            }
        struct {
            Meshwerk::Mesh& mesh;
        } big{mesh};
        open3d::geometry::TriangleMesh o3d;
        for (const auto& v : big.mesh.vertices)
            o3d.vertices_.emplace_back(v[0], v[1], v[2]);
        for (const auto& t : big.mesh.triangles)
            o3d.triangles_.emplace_back(int(t[0]), int(t[1]), int(t[2]));
        // Open3D keeps colours as doubles from 0 to 1, hence the division by 255.
        for (const auto& c : big.mesh.colors)
            o3d.vertex_colors_.emplace_back(c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
        for (const auto& n : big.mesh.normals)
            o3d.vertex_normals_.emplace_back(n[0], n[1], n[2]);
        o3d.ComputeTriangleNormals(); // Open3D's STL writer needs them (not timed)
        std::printf("3. export of %zu triangles, %zu vertices\n", big.mesh.triangles.size(), big.mesh.vertices.size());
        for (auto format : {Meshwerk::STL, Meshwerk::OBJ, Meshwerk::PLY, Meshwerk::OFF}) {
            const auto ext = Meshwerk::getFormatExtension(format);
            const fs::path ours = out / (L"ours" + ext);
            const fs::path theirs = out / (L"open3d" + ext);
            double best = 1e30, bestRef = 1e30;
            // The two writers take turns, and each keeps its fastest of three runs, which filters
            // out delays from other activity on the machine. Inside this loop `run` is the counter
            // and hides the section filter of the same name.
            for (int run = 0; run < 3; ++run) {
                auto t1 = Clock::now();
                Meshwerk::exportMesh(format, ours.wstring(), big.mesh, {}, {}, "mesh_bench", "m");
                best = std::min(best, seconds(t1));
                t1 = Clock::now();
                // Binary where the format has it, with what the format keeps.
                open3d::io::WriteTriangleMesh(theirs.string(), o3d, false, false, true, true, true, false);
                bestRef = std::min(bestRef, seconds(t1));
            }
            std::printf("   %s: ours %.3f s (%.0f MB), Open3D %.3f s (%.0f MB), ratio %.2f\n",
                        fs::path(ext).string().c_str(), best, double(fs::file_size(ours)) / 1e6, bestRef,
                        double(fs::file_size(theirs)) / 1e6, best / bestRef);
        }
    }

    // 4. Growth.
    if (run("growth")) {
        // The usual grid has 1440 x 720 = 1,036,800 cells per scan, about 3.1 million for three,
        // too few for the 4M step. This one has 2,880,000 per scan.
        Yx::SampleScene::Options dense;
        dense.gridWidth = 2400;
        dense.gridHeight = 1200;
        const auto denseScene = Yx::SampleScene::generate(dense);
        std::printf("4. growth (closed, 200,000 triangles)\n");
        for (size_t n : {250'000u, 1'000'000u, 4'000'000u}) {
            auto points = scenePoints(denseScene, {0, 1, 2}, n, 5);
            auto ours = runOurs(points, 200000, true);
            // Prints the actual number of points, because scenePoints() returns fewer than
            // requested when the scene does not hold enough.
            std::printf("   %zu points: %.2f s (depth %d, %zu triangles)\n", points->size(), ours.time, ours.depth,
                        ours.mesh.triangles.size());
        }
    }
    return 0;
}

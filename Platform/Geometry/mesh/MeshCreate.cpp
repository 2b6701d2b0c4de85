// Mesh reconstruction on Open3D: normals, screened Poisson, trimming,
// decimation and colours, each phase a step of the progress.

#include "Geometry/mesh/Meshwerk.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <numeric>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/t/geometry/TriangleMesh.h>
#include <open3d/utility/Logging.h>

namespace Geo::Meshwerk {

namespace {

using open3d::geometry::KDTreeFlann;
using open3d::geometry::PointCloud;
using open3d::geometry::TriangleMesh;

struct Cancelled {};

// Progress in phases: each phase owns a share of 0..100 and reports rising
// values inside it.
class Phases {
public:
    Phases(const ProgressCallback& progress, const CancelCallback& cancel) : progress_(progress), cancel_(cancel) {}
    // Starts the phase that ends at `end` percent; throws Cancelled when the
    // caller has cancelled.
    void begin(double end)
    {
        if (cancel_ && cancel_())
            throw Cancelled{};
        start_ = end_;
        end_ = end;
        report(0.0);
    }
    // A fraction (0..1) of the current phase is done.
    void report(double fraction)
    {
        const double value = start_ + (end_ - start_) * std::clamp(fraction, 0.0, 1.0);
        if (progress_ && value > last_) {
            last_ = value;
            progress_(value);
        }
    }

private:
    const ProgressCallback& progress_;
    const CancelCallback& cancel_;
    double start_ = 0, end_ = 0, last_ = -1;
};

// Median distance of a point to its nearest neighbour, from a sample.
double typicalSpacing(const PointCloud& cloud, const KDTreeFlann& tree)
{
    const size_t n = cloud.points_.size();
    const size_t step = std::max<size_t>(1, n / 2000);
    std::vector<double> d;
    std::vector<int> index;
    std::vector<double> d2;
    for (size_t i = 0; i < n; i += step)
        if (tree.SearchKNN(cloud.points_[i], 2, index, d2) == 2)
            d.push_back(std::sqrt(d2[1]));
    if (d.empty())
        return 0.0;
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2];
}

// The reconstruction depth for n points: about 1.5 times the square root of the
// count cells along the cube's side (points sample surfaces), never deeper
// than the expert maximum.
int depthFor(size_t n, int maxDepth)
{
    const double side = 1.5 * std::sqrt(static_cast<double>(std::max<size_t>(n, 1)));
    const int depth = static_cast<int>(std::ceil(std::log2(side)));
    return std::clamp(depth, 5, std::max(5, maxDepth));
}

void dropSmallPieces(TriangleMesh& mesh)
{
    auto [cluster, sizes, areas] = mesh.ClusterConnectedTriangles();
    const size_t total = mesh.triangles_.size();
    std::vector<bool> remove(total);
    for (size_t t = 0; t < total; ++t)
        remove[t] = static_cast<double>(sizes[cluster[t]]) < 0.01 * static_cast<double>(total);
    mesh.RemoveTrianglesByMask(remove);
    mesh.RemoveUnreferencedVertices();
}

// Whether every edge is shared by exactly two triangles and every vertex
// has one fan of triangles: a closed 2-manifold.
bool isClosedManifold(const TriangleMesh& mesh)
{
    return !mesh.triangles_.empty() && mesh.IsEdgeManifold(false) && mesh.IsVertexManifold();
}

} // namespace

Error createMesh(const std::shared_ptr<PointsInterf>& points, const std::wstring& name, int numberOfTriangles,
                 bool watertight, double homogenizationDistance, DecimationMode mode, bool removeSmallPieces,
                 Mesh& out, const ExpertParams& expert, const LogCallback& log, const CancelCallback& cancel,
                 const ProgressCallback& progress)
{
    auto say = [&log](const std::wstring& text) {
        if (log)
            log(L"Meshwerk # " + text);
    };
    if (!points || points->size() < 4 || numberOfTriangles < 1)
        return INVALID_INPUT;
    if (mode != QUADRIC && mode != QUADRIC_KEEP_BOUNDARY)
        return INVALID_PARAMETER;
    if (!(homogenizationDistance >= 0) || !std::isfinite(homogenizationDistance))
        return INVALID_PARAMETER;
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    Phases phases(progress, cancel);
    try {
        // Points, with the scanner each one was seen from.
        phases.begin(5);
        const size_t n = points->size();
        auto cloud = std::make_shared<PointCloud>();
        cloud->points_.resize(n);
        std::vector<Eigen::Vector3d> origins(n);
        std::vector<bool> hasOrigin(n);
        size_t withOrigin = 0;
        const bool colored = points->hasColor();
        if (colored)
            cloud->colors_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const auto p = points->position(i);
            cloud->points_[i] = Eigen::Vector3d(p[0], p[1], p[2]);
            std::array<double, 3> o;
            if (points->origin(i, o)) {
                origins[i] = Eigen::Vector3d(o[0], o[1], o[2]);
                hasOrigin[i] = true;
                ++withOrigin;
            }
            if (colored) {
                const auto c = points->color(i);
                cloud->colors_[i] = Eigen::Vector3d(c[0], c[1], c[2]) / 255.0;
            }
        }
        double thinTo = homogenizationDistance;
        if (expert.usePreset && expert.presetSpacing > thinTo)
            thinTo = expert.presetSpacing;
        if (thinTo > 0) {
            // Thinning keeps one point (and its scanner) per cell.
            auto [thinned, cubic, traces] = cloud->VoxelDownSampleAndTrace(
                thinTo, cloud->GetMinBound(), cloud->GetMaxBound(), false);
            std::vector<Eigen::Vector3d> o2;
            std::vector<bool> h2;
            auto trimmed = std::make_shared<PointCloud>();
            for (const auto& members : traces) {
                if (members.empty())
                    continue;
                const int i = members.front();
                trimmed->points_.push_back(cloud->points_[i]);
                if (colored)
                    trimmed->colors_.push_back(cloud->colors_[i]);
                o2.push_back(origins[i]);
                h2.push_back(hasOrigin[i]);
            }
            cloud = trimmed;
            origins.swap(o2);
            hasOrigin.swap(h2);
            say(L"points thinned to " + std::to_wstring(cloud->points_.size()));
        }
        if (cloud->points_.size() < 4)
            return INVALID_INPUT;
        phases.report(1.0);

        // Normals, turned towards the scanners.
        phases.begin(20);
        KDTreeFlann tree(*cloud);
        const double spacing = typicalSpacing(*cloud, tree);
        const int neighbours = expert.usePreset ? std::max(3, expert.presetNeighbours) : 30;
        const double radius = std::max(1e-9, static_cast<double>(expert.normalRadiusFactor) * spacing);
        cloud->EstimateNormals(open3d::geometry::KDTreeSearchParamHybrid(radius, neighbours), true);
        phases.report(0.7);
        if (expert.orientByTangentPlanes || withOrigin == 0) {
            cloud->OrientNormalsConsistentTangentPlane(static_cast<size_t>(neighbours));
        } else {
            for (size_t i = 0; i < cloud->points_.size(); ++i)
                if (hasOrigin[i] && cloud->normals_[i].dot(origins[i] - cloud->points_[i]) < 0)
                    cloud->normals_[i] = -cloud->normals_[i];
        }
        say(L"normals estimated (spacing " + std::to_wstring(spacing) + L" m)");

        // The implicit surface.
        phases.begin(60);
        // A closed surface needs room around the points to close in (an open
        // piece of surface reaching the cube's side would stay open there).
        const float scale = watertight ? 2.0f : 1.1f;
        const int depth =
            std::min(depthFor(cloud->points_.size(), expert.maxDepth) + (watertight ? 1 : 0), std::max(5, expert.maxDepth));
        auto [mesh, densities] = TriangleMesh::CreateFromPointCloudPoisson(
            *cloud, static_cast<size_t>(depth), 0.0f, scale, expert.linearFit, expert.threads);
        if (!mesh || mesh->triangles_.empty())
            return INTERNAL_ERROR;
        say(L"surface reconstructed at depth " + std::to_wstring(depth) + L": "
            + std::to_wstring(mesh->triangles_.size()) + L" triangles");

        // An open mesh keeps the surface where the points are.
        phases.begin(65);
        if (!watertight && !densities.empty()) {
            // The reconstruction's densities grow by one for each halving of
            // the point spacing (the octree depth the points support): a
            // vertex's density relative to the well-supported surface (the
            // 95th percentile) is 2^(density - reference).
            std::vector<double> sorted = densities;
            const size_t at = static_cast<size_t>(0.95 * static_cast<double>(sorted.size() - 1));
            std::nth_element(sorted.begin(), sorted.begin() + at, sorted.end());
            const double fraction = std::clamp(expert.densityFraction, 0.0, 1.0);
            const double threshold = fraction > 0 ? sorted[at] + std::log2(fraction) : -HUGE_VAL;
            std::vector<bool> remove(densities.size());
            for (size_t i = 0; i < densities.size(); ++i)
                remove[i] = densities[i] < threshold;
            mesh->RemoveVerticesByMask(remove);
            say(L"trimmed to " + std::to_wstring(mesh->triangles_.size()) + L" triangles");
        }
        if (removeSmallPieces)
            dropSmallPieces(*mesh);
        if (mesh->triangles_.empty())
            return INVALID_INPUT;

        // Down to the triangle count.
        phases.begin(90);
        if (mesh->triangles_.size() > static_cast<size_t>(numberOfTriangles)) {
            const double boundaryWeight = mode == QUADRIC_KEEP_BOUNDARY ? 1000.0 : 1.0;
            mesh = mesh->SimplifyQuadricDecimation(numberOfTriangles, std::numeric_limits<double>::infinity(),
                                                   boundaryWeight);
            mesh->RemoveDegenerateTriangles();
            mesh->RemoveUnreferencedVertices();
        }
        if (watertight && !isClosedManifold(*mesh)) {
            // Collapses can pinch the surface, and a surface that reached the
            // reconstruction's cube stays open there: drop the pinched places
            // and close the holes left.
            mesh->RemoveNonManifoldEdges();
            mesh->RemoveUnreferencedVertices();
            dropSmallPieces(*mesh);
            mesh = std::make_shared<TriangleMesh>(
                open3d::t::geometry::TriangleMesh::FromLegacy(*mesh).FillHoles().ToLegacy());
            mesh->RemoveDuplicatedVertices();
            mesh->RemoveDegenerateTriangles();
            mesh->RemoveUnreferencedVertices();
            if (!isClosedManifold(*mesh))
                say(L"the surface could not be closed everywhere");
        }
        if (mesh->triangles_.empty())
            return INTERNAL_ERROR;
        mesh->ComputeVertexNormals(true);
        say(L"decimated to " + std::to_wstring(mesh->triangles_.size()) + L" triangles");

        // Colours of the nearest points.
        phases.begin(100);
        out = Mesh{};
        out.name = name;
        out.vertices.resize(mesh->vertices_.size());
        out.normals.resize(mesh->vertices_.size());
        for (size_t i = 0; i < mesh->vertices_.size(); ++i) {
            const auto& v = mesh->vertices_[i];
            out.vertices[i] = {v.x(), v.y(), v.z()};
            const auto& nv = mesh->vertex_normals_[i];
            out.normals[i] = {float(nv.x()), float(nv.y()), float(nv.z())};
        }
        out.triangles.resize(mesh->triangles_.size());
        for (size_t t = 0; t < mesh->triangles_.size(); ++t) {
            const auto& tri = mesh->triangles_[t];
            out.triangles[t] = {uint32_t(tri[0]), uint32_t(tri[1]), uint32_t(tri[2])};
        }
        if (cloud->HasColors()) {
            KDTreeFlann colorTree(*cloud);
            const int k = std::max(1, static_cast<int>(std::lround(expert.colorNeighbours)));
            out.colors.resize(out.vertices.size());
            std::vector<int> index;
            std::vector<double> d2;
            for (size_t i = 0; i < mesh->vertices_.size(); ++i) {
                Eigen::Vector3d c(0, 0, 0);
                const int found = colorTree.SearchKNN(mesh->vertices_[i], k, index, d2);
                for (int j = 0; j < found; ++j)
                    c += cloud->colors_[index[j]];
                if (found > 0)
                    c /= found;
                out.colors[i] = {uint8_t(std::lround(std::clamp(c.x(), 0.0, 1.0) * 255)),
                                 uint8_t(std::lround(std::clamp(c.y(), 0.0, 1.0) * 255)),
                                 uint8_t(std::lround(std::clamp(c.z(), 0.0, 1.0) * 255))};
                if ((i & 0xFFFF) == 0)
                    phases.report(static_cast<double>(i) / static_cast<double>(mesh->vertices_.size()));
            }
        }
        phases.report(1.0);
        return OK;
    } catch (const Cancelled&) {
        say(L"cancelled");
        return CANCELLED;
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        std::string what = e.what();
        say(L"failed: " + std::wstring(what.begin(), what.end()));
        return INTERNAL_ERROR;
    }
}

} // namespace Geo::Meshwerk

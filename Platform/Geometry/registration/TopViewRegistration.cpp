#include "Geometry/registration/TopViewRegistration.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>
#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>

namespace Geo {

namespace reg = open3d::pipelines::registration;

namespace {

// The scan's points in its levelled frame (the stored pose's rotation
// applied, no translation) within the height band, projected to z = 0.
std::shared_ptr<open3d::geometry::PointCloud> projection(const RegistrationScan& scan, const TopViewOptions& options)
{
    open3d::geometry::PointCloud flat;
    const Eigen::Matrix3d r = scan.pose.block<3, 3>(0, 0);
    for (const auto& p : scan.cloud->points) {
        const Eigen::Vector3d q = r * p.cast<double>();
        if (q.z() < -options.bandBelow || q.z() > options.bandAbove || q.head<2>().squaredNorm() < 0.25)
            continue;
        flat.points_.emplace_back(q.x(), q.y(), 0.0);
    }
    return flat.VoxelDownSample(options.cellSize);
}

// The levelled pose's 2D part as a transform of projected points into the
// project's frame: heading-free rotation is in the projection already.
Eigen::Matrix4d translationOnly(const Pose& pose)
{
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t(0, 3) = pose(0, 3);
    t(1, 3) = pose(1, 3);
    return t;
}

// In-plane unit normals of the projected points (the direction across the
// local line of wall points), from their nearest neighbours; zero where the
// neighbours show no line.
std::vector<Eigen::Vector2d> lineNormals(const open3d::geometry::PointCloud& flat,
                                         const open3d::geometry::KDTreeFlann& tree, double radius)
{
    std::vector<Eigen::Vector2d> normals(flat.points_.size(), Eigen::Vector2d::Zero());
    std::vector<int> index;
    std::vector<double> d2;
    for (std::size_t i = 0; i < flat.points_.size(); ++i) {
        if (tree.SearchHybrid(flat.points_[i], radius, 12, index, d2) < 4)
            continue;
        Eigen::Vector2d mean = Eigen::Vector2d::Zero();
        for (int k : index)
            mean += flat.points_[static_cast<std::size_t>(k)].head<2>();
        mean /= static_cast<double>(index.size());
        Eigen::Matrix2d c = Eigen::Matrix2d::Zero();
        for (int k : index) {
            const Eigen::Vector2d d = flat.points_[static_cast<std::size_t>(k)].head<2>() - mean;
            c += d * d.transpose();
        }
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(c);
        if (solver.eigenvalues()(1) <= 0.0 || solver.eigenvalues()(0) > 0.1 * solver.eigenvalues()(1))
            continue;
        normals[i] = solver.eigenvectors().col(0);
    }
    return normals;
}

// 2D point-to-line ICP in x, y and heading: moves `source` (projected
// points, start transform `current`) onto the lines of `target`.
Eigen::Matrix4d icp2d(const open3d::geometry::PointCloud& source, const open3d::geometry::PointCloud& target,
                      const open3d::geometry::KDTreeFlann& tree, const std::vector<Eigen::Vector2d>& normals,
                      double distance, Eigen::Matrix4d current, int iterations)
{
    std::vector<int> index(1);
    std::vector<double> d2(1);
    for (int it = 0; it < iterations; ++it) {
        const double heading = std::atan2(current(1, 0), current(0, 0));
        const Eigen::Rotation2Dd r(heading);
        const Eigen::Vector2d t(current(0, 3), current(1, 3));
        Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
        Eigen::Vector3d b = Eigen::Vector3d::Zero();
        int used = 0;
        for (const auto& p3 : source.points_) {
            const Eigen::Vector2d p = r * p3.head<2>() + t;
            if (tree.SearchHybrid(Eigen::Vector3d(p.x(), p.y(), 0.0), distance, 1, index, d2) < 1)
                continue;
            const auto k = static_cast<std::size_t>(index[0]);
            const Eigen::Vector2d& n = normals[k];
            if (n.isZero())
                continue;
            const double residual = n.dot(p - target.points_[k].head<2>());
            const Eigen::Vector2d rp = p - t; // the rotated source point
            const Eigen::Vector3d j(n.x(), n.y(), n.dot(Eigen::Vector2d(-rp.y(), rp.x())));
            a += j * j.transpose();
            b -= j * residual;
            ++used;
        }
        if (used < 10)
            break;
        const Eigen::Vector3d step = a.ldlt().solve(b);
        if (!step.allFinite())
            break;
        const Eigen::Vector2d moved = t + step.head<2>();
        const double next = heading + step(2);
        current = Eigen::Matrix4d::Identity();
        current.block<2, 2>(0, 0) = Eigen::Rotation2Dd(next).toRotationMatrix();
        current(0, 3) = moved.x();
        current(1, 3) = moved.y();
        if (step.head<2>().norm() < 1e-6 && std::abs(step(2)) < 1e-7)
            break;
    }
    return current;
}

} // namespace

TopViewResult registerTopView(const std::vector<RegistrationScan>& scans, const TopViewOptions& options,
                              const RegistrationMonitor& monitor)
{
    TopViewResult result;
    for (const auto& s : scans)
        result.poses.push_back(s.pose);
    if (scans.empty())
        return result;
    std::vector<std::shared_ptr<open3d::geometry::PointCloud>> flat;
    for (const auto& s : scans)
        flat.push_back(projection(s, options));
    std::vector<bool> placed(scans.size(), false);
    bool anyFixed = false;
    for (std::size_t i = 0; i < scans.size(); ++i)
        if (scans[i].fixed)
            placed[i] = anyFixed = true;
    if (!anyFixed)
        placed[0] = true;
    // The placed scans' projected points in the project's frame (x, y).
    open3d::geometry::PointCloud world;
    const auto addPlaced = [&](std::size_t i) {
        auto moved = *flat[i];
        moved.Transform(translationOnly(result.poses[i]));
        world += moved;
    };
    for (std::size_t i = 0; i < scans.size(); ++i)
        if (placed[i])
            addPlaced(i);
    monitor.report(10.0);
    std::size_t remaining = static_cast<std::size_t>(std::count(placed.begin(), placed.end(), false));
    const std::size_t total = remaining;
    bool connected = true;
    while (remaining > 0) {
        if (monitor.stop()) {
            result.cancelled = true;
            for (std::size_t i = 0; i < scans.size(); ++i)
                result.poses[i] = scans[i].pose;
            return result;
        }
        // The unplaced scan that overlaps the placed ones most at its stored pose.
        std::size_t best = scans.size();
        double bestFitness = -1.0;
        for (std::size_t i = 0; i < scans.size(); ++i) {
            if (placed[i])
                continue;
            const double fitness = reg::EvaluateRegistration(*flat[i], world, options.maxSearchDistance,
                                                             translationOnly(scans[i].pose)).fitness_;
            if (fitness > bestFitness) {
                bestFitness = fitness;
                best = i;
            }
        }
        Eigen::Matrix4d current = translationOnly(scans[best].pose);
        const open3d::geometry::KDTreeFlann tree(world);
        const std::vector<Eigen::Vector2d> normals = lineNormals(world, tree, 3.0 * options.cellSize);
        for (double distance : {options.maxSearchDistance, 3.0 * options.cellSize})
            if (distance <= options.maxSearchDistance)
                current = icp2d(*flat[best], world, tree, normals, distance, current, options.maxIterations);
        const double fitness =
            reg::EvaluateRegistration(*flat[best], world, 3.0 * options.cellSize, current).fitness_;
        if (fitness >= options.reliability) {
            // The heading turns the levelled scan about the vertical.
            Pose pose = scans[best].pose;
            pose.block<3, 3>(0, 0) = current.block<3, 3>(0, 0) * pose.block<3, 3>(0, 0);
            pose(0, 3) = current(0, 3);
            pose(1, 3) = current(1, 3);
            result.poses[best] = pose;
        } else {
            connected = false; // left where it was
        }
        placed[best] = true;
        addPlaced(best);
        world = *world.VoxelDownSample(options.cellSize);
        --remaining;
        monitor.report(10.0 + 90.0 * static_cast<double>(total - remaining) / static_cast<double>(total));
    }
    result.connected = connected;
    monitor.report(100.0);
    return result;
}

} // namespace Geo

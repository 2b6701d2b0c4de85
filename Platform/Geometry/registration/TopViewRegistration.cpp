/*
 * Flattens each scan to thinned points at z = 0, then places the scans one by one in a greedy
 * loop. Each pass picks the unplaced scan with the best overlap, refines its x, y and heading by a
 * coarse and a fine ICP run, and writes the pose back only if enough points match. The point set
 * `world` and the flags in `placed` carry the state between passes, so a scan's result depends on
 * those placed before it.
 */
#include "Geometry/registration/TopViewRegistration.h"

#include <algorithm>
#include <cmath>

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
        // The 0.25 is a squared distance, so points within 0.5 m of the scanner's vertical axis go
        // too: (0.3, 0.3) gives 0.18 and is dropped, (0.4, 0.4) gives 0.32 and stays.
        if (q.z() < -options.bandBelow || q.z() > options.bandAbove || q.head<2>().squaredNorm() < 0.25)
            continue;
        flat.points_.emplace_back(q.x(), q.y(), 0.0);
    }
    return flat.VoxelDownSample(options.cellSize);
}

// x, y and heading of a transformation found on projected points.
Eigen::Matrix4d planar(const Eigen::Matrix4d& t)
{
    // Rebuilding the rotation from the heading alone discards any tilt or z shift of the 3D
    // solution, which would lift the points out of z = 0.
    const double heading = std::atan2(t(1, 0), t(0, 0));
    Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
    p.block<3, 3>(0, 0) = Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    p(0, 3) = t(0, 3);
    p(1, 3) = t(1, 3);
    return p;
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
            // Scans aligned in earlier passes are reset as well, so a cancelled run returns the
            // stored poses and `connected` stays false.
            for (std::size_t i = 0; i < scans.size(); ++i)
                result.poses[i] = scans[i].pose;
            return result;
        }
        // The unplaced scan that overlaps the placed ones most at its stored pose.
        std::size_t best = scans.size();
        // Starting below zero lets a scan without any overlap (fitness 0) still be chosen, so
        // `best` is a valid index after the loop.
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
        // The wide run pulls the scan in, the narrow one sharpens it: 0.5 m, then 0.15 m with the
        // defaults. If three cells exceed the search distance, only the first run takes place.
        for (double distance : {options.maxSearchDistance, 3.0 * options.cellSize}) {
            if (distance > options.maxSearchDistance)
                continue;
            const auto icp = reg::RegistrationICP(*flat[best], world, distance, current,
                                                  reg::TransformationEstimationPointToPoint(false),
                                                  reg::ICPConvergenceCriteria(1e-6, 1e-6, options.maxIterations));
            if (icp.fitness_ <= 0.0)
                break;
            current = planar(icp.transformation_);
        }
        // Acceptance is measured at the narrow distance even if the narrow run was skipped or
        // found no partners.
        const double fitness =
            reg::EvaluateRegistration(*flat[best], world, 3.0 * options.cellSize, current).fitness_;
        if (fitness >= options.reliability) {
            // The heading turns the levelled scan about the vertical.
            Pose pose = scans[best].pose;
            // Multiplying from the left applies the heading after the stored rotation, the same
            // order as in projection(), so the tilt is kept. The pose's z is not touched.
            pose.block<3, 3>(0, 0) = current.block<3, 3>(0, 0) * pose.block<3, 3>(0, 0);
            pose(0, 3) = current(0, 3);
            pose(1, 3) = current(1, 3);
            result.poses[best] = pose;
        } else {
            connected = false; // left where it was
        }
        // A rejected scan counts as placed too, at its stored pose. This lets the loop end, and
        // later scans can still match against it.
        placed[best] = true;
        addPlaced(best);
        // Thinning again keeps overlapping scans from piling up points in the same cells.
        world = *world.VoxelDownSample(options.cellSize);
        --remaining;
        monitor.report(10.0 + 90.0 * static_cast<double>(total - remaining) / static_cast<double>(total));
    }
    result.connected = connected;
    monitor.report(100.0);
    return result;
}

} // namespace Geo

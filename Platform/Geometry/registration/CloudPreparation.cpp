/*
 * Turns a raw scan into the structures that cloud matching needs. prepareCloud thins the points,
 * estimates and orients normals, then builds the tree and two samples; FPFH features wait until
 * asked for. Normals must come before the samples, which take them over from the cloud, and before
 * the features, which are computed from them.
 */
#include "Geometry/registration/CloudPreparation.h"

#include <open3d/geometry/KDTreeSearchParam.h>

namespace Geo {

std::shared_ptr<open3d::pipelines::registration::Feature> PreparedCloud::features(double voxel) const
{
    std::call_once(*once_, [&] {
        features_ = open3d::pipelines::registration::ComputeFPFHFeature(
            *cloud, open3d::geometry::KDTreeSearchParamHybrid(5.0 * voxel, 100));
    });
    return features_;
}

PreparedCloud prepareCloud(const ScanCloud& scan, double voxel)
{
    open3d::geometry::PointCloud full;
    full.points_.reserve(scan.points.size());
    for (const auto& p : scan.points)
        full.points_.push_back(p.cast<double>());
    PreparedCloud prepared;
    prepared.cloud = voxel > 0.0 ? full.VoxelDownSample(voxel) : std::make_shared<open3d::geometry::PointCloud>(full);
    prepared.cloud->EstimateNormals(open3d::geometry::KDTreeSearchParamHybrid(2.0 * std::max(voxel, 0.01), 30), true);
    // Takes the origin as the scanner's position, so the scan must be in the scanner's own frame.
    prepared.cloud->OrientNormalsTowardsCameraLocation(Eigen::Vector3d::Zero());
    prepared.tree = std::make_shared<open3d::geometry::KDTreeFlann>(*prepared.cloud);
    const std::size_t n = prepared.cloud->points_.size();
    const auto sampleOf = [&](std::size_t size) {
        // Rounds the step up to respect the limit: 45000 points with size 20000 give step 3 and
        // 15000 points, where step 2 would leave 22500.
        return n > size ? prepared.cloud->UniformDownSample((n + size - 1) / size) : prepared.cloud;
    };
    prepared.sample = sampleOf(PreparedCloud::SAMPLE_SIZE);
    prepared.coarseSample = sampleOf(PreparedCloud::COARSE_SAMPLE_SIZE);
    return prepared;
}

} // namespace Geo

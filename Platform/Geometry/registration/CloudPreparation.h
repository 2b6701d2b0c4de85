#pragma once

// A scan made ready for cloud-to-cloud work (inside the geometry library
// only: it shows Open3D types): thinned to a voxel grid, with normals
// oriented towards the scanner and a search tree; FPFH features on demand.

#include <memory>
#include <mutex>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Feature.h>

#include "Geometry/Types.h"

namespace Geo {

struct PreparedCloud {
    std::shared_ptr<open3d::geometry::PointCloud> cloud;
    // An even sample of `cloud` (every n-th point, at most SAMPLE_SIZE):
    // the moving side of ICP, whose cost grows with its points while a few
    // ten thousand already fix a pose.
    std::shared_ptr<open3d::geometry::PointCloud> sample;
    static constexpr std::size_t SAMPLE_SIZE = 20000;
    // A smaller one for the first, wide ICP stages.
    std::shared_ptr<open3d::geometry::PointCloud> coarseSample;
    static constexpr std::size_t COARSE_SAMPLE_SIZE = 5000;
    std::shared_ptr<open3d::geometry::KDTreeFlann> tree;
    // FPFH features of the thinned points, computed on first use.
    std::shared_ptr<open3d::pipelines::registration::Feature> features(double voxel) const;

private:
    mutable std::shared_ptr<std::once_flag> once_ = std::make_shared<std::once_flag>();
    mutable std::shared_ptr<open3d::pipelines::registration::Feature> features_;
};

PreparedCloud prepareCloud(const ScanCloud& scan, double voxel);

} // namespace Geo

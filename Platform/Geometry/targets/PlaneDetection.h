#pragma once

// Large planes of a scan (a room's walls, floor and ceiling), found by a
// RANSAC search with a fixed seed, so that the same points give the same
// planes in every process.

#include <cstdint>
#include <vector>

#include "Geometry/Types.h"

namespace Yx {
class ICancelInfo;
}

namespace Geo {

struct PlaneOptions {
    double distance = 0.02;      // metres a point may lie off the plane
    double minShare = 0.01;      // smallest share of the points a plane must hold
    int maxPlanes = 8;
    int iterations = 400;        // RANSAC tries per plane
    std::size_t maxSamples = 40000; // points the search looks at (a stride over the cloud)
    std::uint32_t seed = 7;
};

struct Plane {
    Eigen::Vector3d normal;   // unit, pointing towards the scanner's origin
    double offset = 0.0;      // normal . x + offset = 0; the origin's distance to the plane
    Eigen::Vector3d centroid; // mean of the inliers
    std::uint64_t inliers = 0;
    double rms = 0.0;         // of the inliers' distances
};

// Planes by decreasing number of inliers, in the cloud's frame. A canceled
// search returns what it found so far with `canceled` set.
std::vector<Plane> detectPlanes(const ScanCloud& cloud, const PlaneOptions& options = {},
                                const Yx::ICancelInfo* cancel = nullptr, bool* canceled = nullptr);

} // namespace Geo

#pragma once

// The data the geometry library works on: point arrays in a scanner's or
// the project's frame, the scanner's angular grid, rigid poses. Nothing here
// knows the host's objects; the host adapts its scans to these types.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace Geo {

// A rigid transformation (scanner -> project), column vectors: p' = R p + t.
using Pose = Eigen::Matrix4d;

// The points of one scan, optionally with the scanner's angular grid:
// `gridIndex[i]` is the cell (row * width + column) of point i; cells
// without a return have no point. Empty `gridIndex` means no grid.
struct ScanCloud {
    std::vector<Eigen::Vector3f> points;  // scanner frame, metres
    std::vector<float> intensity;         // 0..1, empty or one per point
    std::vector<std::uint32_t> gridIndex; // empty or one per point
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool hasGrid() const { return width > 0 && height > 0 && gridIndex.size() == points.size(); }
};

// Wraps p into a 4x4 pose from a row-major array of 16 doubles (the host's
// form) and back.
Pose poseFromRowMajor(const double* m16);
void poseToRowMajor(const Pose& pose, double* m16);

} // namespace Geo

#pragma once

// The moving-objects occlusion test. A point that one scanner recorded
// belongs to something that moved when another scanner, looking in the same
// direction, saw farther than the point: its ray went through the place
// where the point was. Each reference scan is turned into a range image on
// its own angular grid; the lookup takes the nearest return over a small
// window of cells, wide enough to absorb the poses' angular error, so that
// silhouettes of static things do not count as seen through.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "Geometry/Types.h"

namespace Geo::Moving {

// The angular grid's elevation span: row 0 looks at maxElevationDeg, the
// last row at minElevationDeg; columns turn from the scanner's +x towards +y.
struct GridModel {
    double minElevationDeg = -90.0;
    double maxElevationDeg = 90.0;
};

// A reference scan's ranges on its grid, in project coordinates through its
// pose. Throws std::invalid_argument when the scan has no grid and
// std::length_error for a grid of more than 2^31 cells.
class RangeGrid {
public:
    RangeGrid(const ScanCloud& scan, const Pose& pose, double angularToleranceDeg = 1.5, GridModel model = {});

    // The range of the nearest return around the direction of the project
    // point, and the point's own distance from the scanner. False when the
    // direction is outside the grid or its own cell has no return.
    bool lookup(const Eigen::Vector3d& projectPoint, double& pointRange, float& nearestRange) const;
    // The same, without the window: the return in the direction's own cell.
    bool lookupCell(const Eigen::Vector3d& projectPoint, double& pointRange, float& range) const;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    bool cellOf(const Eigen::Vector3d& projectPoint, double& pointRange, std::size_t& cell) const;

    std::uint32_t width_ = 0, height_ = 0;
    GridModel model_;
    Eigen::Matrix3d toScannerR_;
    Eigen::Vector3d toScannerT_;
    std::vector<float> range_;   // 0: no return
    std::vector<float> nearest_; // window minimum of valid returns, +inf when none
};

// Up to `sampleSize` points of the scan, taken evenly over its point order,
// in project coordinates.
std::vector<Eigen::Vector3d> samplePoints(const ScanCloud& scan, const Pose& pose, std::size_t sampleSize);

// The share (0..1) of the sample that the reference sees: its grid has a
// return in the sample point's direction that is not nearer than
// `rangeRatio` times the point's distance (the point is not hidden behind
// another surface). An empty sample has no overlap.
double overlap(const std::vector<Eigen::Vector3d>& sample, const RangeGrid& reference, double rangeRatio);

// Flags (1 = moving) for each point of the scan: some reference saw through
// it, its nearest return around the point's direction lying farther than
// the point by more than `sensitivity` times the point's distance. Around
// such points (within 0.3 m) their neighbours on the scan's grid that a
// reference saw beyond by an eighth of that margin are taken along: where a
// moving thing touches a static surface the reference's ray ends just
// behind it. `cancel` is asked every few thousand points; true stops early and the
// answer is empty.
std::vector<std::uint8_t> seenThrough(const ScanCloud& scan, const Pose& pose,
                                      const std::vector<const RangeGrid*>& references, double sensitivity,
                                      const std::function<bool()>& cancel = {});

} // namespace Geo::Moving

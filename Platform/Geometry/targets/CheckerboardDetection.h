#pragma once

// Checkerboards found on a scan's intensity image (the grid drawn as an
// image, one pixel per cell) with OpenCV, and placed in 3D from the scan's
// points: each inner corner is cast along its interpolated ray onto the
// board's plane fitted from the points around the corners.

#include <vector>

#include "Geometry/Types.h"

namespace Yx {
class ICancelInfo;
}

namespace Geo {

struct CheckerboardOptions {
    int innerColumns = 8; // inner corners along the board's rows (a board of 9 x 6 squares)
    int innerRows = 5;    // inner corners along its columns
};

struct Checkerboard {
    Eigen::Vector3d center;              // mean of the inner corners, cloud frame
    Eigen::Vector3d normal;              // unit, towards the scanner
    std::vector<Eigen::Vector3d> corners; // inner corners, row by row
    double squareSize = 0.0;             // mean distance of neighbouring corners
};

// The boards of the given pattern seen in the cloud's grid (at most one per
// pattern: the image search finds one board). Empty without a grid or
// intensities.
std::vector<Checkerboard> detectCheckerboards(const ScanCloud& cloud, const CheckerboardOptions& options = {},
                                              const Yx::ICancelInfo* cancel = nullptr);

} // namespace Geo

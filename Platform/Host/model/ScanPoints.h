#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Yx {

// One point of a scan in the scanner's own frame (metres); colour is 0 when
// the scan has none.
struct ScanPoint {
    float x = 0, y = 0, z = 0;
    float intensity = 0;
    uint8_t r = 0, g = 0, b = 0;
};

// The points of one scan in grid order: the scanner's angular grid of
// `width` columns by `height` rows; `gridIndex[i]` is the grid cell
// (row * width + column) of point i (cells without a return have no point).
struct ScanPoints {
    uint32_t width = 0;
    uint32_t height = 0;
    bool hasColor = false;
    std::vector<ScanPoint> points;
    std::vector<uint32_t> gridIndex; // empty, or one per point

    bool operator==(const ScanPoints& o) const;
};

// A rigid transformation, 4x4 row-major.
using Mat4 = std::array<double, 16>;
Mat4 identityMat4();
// The product a * b.
Mat4 multiplyMat4(const Mat4& a, const Mat4& b);
// The inverse of a rigid transformation (a rotation and a translation).
Mat4 rigidInverseMat4(const Mat4& m);

} // namespace Yx

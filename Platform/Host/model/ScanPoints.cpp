/*
 * Compares scans exactly and does the matrix algebra for placing them; a row-major placement keeps
 * its translation in elements 3, 7 and 11.
 */
#include "Host/model/ScanPoints.h"

namespace Yx {

bool ScanPoints::operator==(const ScanPoints& o) const
{
    // The sizes must match before the loop, which indexes both vectors with i. Floats compare
    // exactly, so a NaN makes a scan unequal even to itself.
    if (width != o.width || height != o.height || hasColor != o.hasColor || points.size() != o.points.size()
        || gridIndex != o.gridIndex)
        return false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ScanPoint& a = points[i];
        const ScanPoint& b = o.points[i];
        if (a.x != b.x || a.y != b.y || a.z != b.z || a.intensity != b.intensity || a.r != b.r || a.g != b.g
            || a.b != b.b)
            return false;
    }
    return true;
}

Mat4 identityMat4()
{
    Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1.0;
    return m;
}

Mat4 multiplyMat4(const Mat4& a, const Mat4& b)
{
    Mat4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double v = 0;
            for (int k = 0; k < 4; ++k)
                v += a[i * 4 + k] * b[k * 4 + j];
            r[i * 4 + j] = v;
        }
    return r;
}

Mat4 rigidInverseMat4(const Mat4& m)
{
    Mat4 r = identityMat4();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 4 + j] = m[j * 4 + i];
    // The new translation is minus the transposed rotation times the old one, so r's rotation must
    // be filled first. Without rotation, (1, 2, 3) becomes (-1, -2, -3).
    for (int i = 0; i < 3; ++i)
        r[i * 4 + 3] = -(r[i * 4 + 0] * m[3] + r[i * 4 + 1] * m[7] + r[i * 4 + 2] * m[11]);
    return r;
}

} // namespace Yx

#include "Host/model/ScanPoints.h"

namespace Yx {

bool ScanPoints::operator==(const ScanPoints& o) const
{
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

} // namespace Yx

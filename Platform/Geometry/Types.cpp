/*
 * Copies poses to and from row-major arrays by element, because Eigen stores Matrix4d by columns;
 * translation sits at 3, 7, 11.
 */
#include "Geometry/Types.h"

namespace Geo {

Pose poseFromRowMajor(const double* m16)
{
    Pose pose;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            pose(r, c) = m16[r * 4 + c];
    return pose;
}

void poseToRowMajor(const Pose& pose, double* m16)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m16[r * 4 + c] = pose(r, c);
}

} // namespace Geo

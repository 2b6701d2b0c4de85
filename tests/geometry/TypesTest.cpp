/*
 * Takes a row-major 4 x 4 array to a Pose and back; m[4] = 1 must land at (1, 0), where a
 * transposed read would put -1.
 */
#include <gtest/gtest.h>

#include "Geometry/Types.h"

TEST(GeometryTypes, PoseRoundTripsThroughTheHostsRowMajorForm)
{
    const double m[16] = {0, -1, 0, 1.5, 1, 0, 0, -2.25, 0, 0, 1, 3, 0, 0, 0, 1};
    const Geo::Pose pose = Geo::poseFromRowMajor(m);
    EXPECT_DOUBLE_EQ(pose(0, 3), 1.5);
    EXPECT_DOUBLE_EQ(pose(1, 0), 1.0);
    double back[16];
    Geo::poseToRowMajor(pose, back);
    for (int i = 0; i < 16; ++i)
        EXPECT_DOUBLE_EQ(back[i], m[i]);
}

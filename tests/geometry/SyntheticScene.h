#pragma once

// A small synthetic scene for the geometry tests: a room (floor, ceiling,
// walls), a box on the floor and balls, ray-cast from a scanner position on
// a spherical grid from +90 to -60 degrees elevation with range noise.

#include <cmath>
#include <random>
#include <vector>

#include "Geometry/Types.h"

namespace TestScene {

struct Ball {
    Eigen::Vector3d centre;
    double radius;
};

// The scan from `origin` (world frame) with heading `headingDeg` about z;
// points in the scanner's frame. Room and box are given relative to a
// scanner at the world origin: floor 1.5 m below, walls around.
inline Geo::ScanCloud castScene(const std::vector<Ball>& balls, int width, int height, double noise,
                                const Eigen::Vector3d& origin = Eigen::Vector3d::Zero(), double headingDeg = 0.0,
                                unsigned seed = 7)
{
    Geo::ScanCloud scan;
    scan.width = static_cast<std::uint32_t>(width);
    scan.height = static_cast<std::uint32_t>(height);
    std::mt19937 engine(seed);
    const Eigen::Matrix3d heading = Eigen::AngleAxisd(headingDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    std::normal_distribution<double> gauss(0.0, noise);
    const Eigen::Vector3d roomMin(-5, -4, -1.5), roomMax(6, 4.5, 1.5);
    const Eigen::Vector3d boxMin(1.0, -3.0, -1.5), boxMax(2.0, -2.0, -0.7);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const double azimuth = (column + 0.5) * 2.0 * M_PI / width;
            const double elevation = (90.0 - (row + 0.5) * 150.0 / height) * M_PI / 180.0;
            const Eigen::Vector3d local(std::cos(elevation) * std::cos(azimuth),
                                        std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
            const Eigen::Vector3d d = heading * local;
            double t = 1e9;
            for (int a = 0; a < 3; ++a)
                if (d[a] != 0.0)
                    t = std::min(t, ((d[a] > 0 ? roomMax[a] : roomMin[a]) - origin[a]) / d[a]);
            // The box, seen from outside (slab test).
            double near = 0.0, far = t;
            bool inBox = true;
            for (int a = 0; a < 3 && inBox; ++a) {
                double t0 = (boxMin[a] - origin[a]) / d[a], t1 = (boxMax[a] - origin[a]) / d[a];
                if (t0 > t1)
                    std::swap(t0, t1);
                near = std::max(near, t0);
                far = std::min(far, t1);
                inBox = near <= far;
            }
            if (inBox && near > 0.0)
                t = std::min(t, near);
            for (const Ball& b : balls) {
                const Eigen::Vector3d c = b.centre - origin;
                const double bb = -d.dot(c);
                const double disc = bb * bb - (c.squaredNorm() - b.radius * b.radius);
                if (disc >= 0.0 && -bb - std::sqrt(disc) > 0.0)
                    t = std::min(t, -bb - std::sqrt(disc));
            }
            const double range = t + gauss(engine);
            scan.points.push_back((local * range).cast<float>());
            scan.gridIndex.push_back(static_cast<std::uint32_t>(row * width + column));
        }
    return scan;
}

} // namespace TestScene

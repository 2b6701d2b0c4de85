#pragma once

// Small synthetic scans for the geometry tests: a grid of rays over a field
// of view, cast against a scene given as a range function.

#include <cmath>
#include <functional>

#include "Geometry/Types.h"

namespace geotest {

struct Ray {
    Eigen::Vector3d direction;
    int row, column;
};

// Columns span the azimuth [-halfAzimuth, halfAzimuth] degrees, rows the
// elevation from +halfElevation (row 0) down to -halfElevation.
inline Eigen::Vector3d rayOf(int width, int height, double halfAzimuthDeg, double halfElevationDeg, int row,
                             int column)
{
    const double az = (-halfAzimuthDeg + (column + 0.5) * 2 * halfAzimuthDeg / width) * M_PI / 180.0;
    const double el = (halfElevationDeg - (row + 0.5) * 2 * halfElevationDeg / height) * M_PI / 180.0;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

// `hit` gives a ray's range and intensity, or false for no return.
inline Geo::ScanCloud castGrid(int width, int height, double halfAzimuthDeg, double halfElevationDeg,
                               const std::function<bool(const Ray&, double&, float&)>& hit)
{
    Geo::ScanCloud cloud;
    cloud.width = static_cast<std::uint32_t>(width);
    cloud.height = static_cast<std::uint32_t>(height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const Ray ray{rayOf(width, height, halfAzimuthDeg, halfElevationDeg, r, c), r, c};
            double range = 0;
            float intensity = 0.5f;
            if (!hit(ray, range, intensity))
                continue;
            cloud.points.push_back((ray.direction * range).cast<float>());
            cloud.intensity.push_back(intensity);
            cloud.gridIndex.push_back(static_cast<std::uint32_t>(r * width + c));
        }
    return cloud;
}

} // namespace geotest

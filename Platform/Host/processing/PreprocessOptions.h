#pragma once

// The pre-processing settings as the processing code reads them: the
// settings' JSON form (one member per key, the keys of the application's
// pre-processing settings) plus "SphereRadii", the radii of the reference
// spheres to look for. The host's job and the compute-node worker both read
// them from that JSON, so both runs are driven by the same values.

#include <string>
#include <vector>

#include <json/value.h>

#include "Geometry/filters/GridFilters.h"

namespace Yx {

struct PreprocessOptions {
    static inline const std::string KEY_SPHERE_RADII = "SphereRadii";

    bool autoRegistration = true;
    bool findCheckerboards = true;
    bool findSpheres = true;
    bool findPlanes = false;
    bool createScanPointClouds = true;
    Geo::GridFilterOptions filters;
    std::vector<double> sphereRadii{0.0725, 0.1};
    // Grids whose width x height x 3 does not fit a signed 32-bit integer
    // are refused (result code 272) unless this is off.
    bool gridSizeCheck = true;

    // Members not present keep the values above; members of the wrong type
    // are ignored (the settings routes check the values before they get here).
    static PreprocessOptions fromJson(const Json::Value& settings);
};

} // namespace Yx

#pragma once

// Top-view registration: the scans are taken as levelled (their stored
// tilt is kept) and aligned in x, y and heading only, on a 2D projection of
// their points in a height band around the scanner (walls and furniture,
// not floor and ceiling). Each moving scan is aligned by 2D ICP to the
// scans already in place, the best-overlapping first.

#include "Geometry/registration/CloudRegistration.h"

namespace Geo {

struct TopViewOptions {
    double cellSize = 0.05;          // thinning of the projected points (metres)
    double maxSearchDistance = 0.5;  // farthest partner of 2D ICP (metres)
    int maxIterations = 50;
    // The fraction of a scan's projected points that must find a partner
    // for its alignment to count (the scan is unconnected otherwise).
    double reliability = 0.5;
    double bandBelow = 1.0, bandAbove = 1.0; // height band around the scanner (metres)
};

struct TopViewResult {
    std::vector<Pose> poses;
    bool connected = false;
    bool cancelled = false;
};

// With no fixed scan the first keeps its pose.
TopViewResult registerTopView(const std::vector<RegistrationScan>& scans, const TopViewOptions& options,
                              const RegistrationMonitor& monitor = {});

} // namespace Geo

#pragma once

// Reference spheres in one scan: finds spheres of given nominal radii among
// a scan's points by a robust sphere fit.
//
// How: every point gets a surface normal from its neighbours in the
// scanner's angular grid (or, without a grid, from its nearest neighbours);
// each point then votes for the centre that a sphere of the nominal radius
// through it would have (the point moved by the radius along its normal,
// away from the scanner). Where many votes meet, the points around that
// place are fitted with a sphere (geometric least squares, outliers trimmed)
// and the fit is kept when its radius matches the nominal one, its residuals
// are small and its inliers cover a cap of the sphere, not a flat patch.
//
// Everything is in the scan's own frame (scanner at the origin), metres.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "Geometry/Types.h"

namespace Yx {
class ICancelInfo;
}

namespace Geo {

struct SphereDetectionOptions {
    // The nominal radii to look for (metres); values <= 0 are ignored.
    std::vector<double> radii;
    // A fit counts for a nominal radius when |fitted - nominal| is at most
    // this fraction of the nominal radius.
    double radiusTolerance = 0.1;
    // Fewest points on a sphere for it to count.
    int minInliers = 12;
    // Largest RMS distance of the inliers from the fitted surface (metres).
    double maxRms = 0.006;
    // Points farther from the scanner are not used.
    double maxRange = 30.0;
};

struct DetectedSphere {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero(); // scan frame
    double radius = 0.0;         // fitted radius
    double nominalRadius = 0.0;  // the radius of the options it was found for
    double rms = 0.0;            // RMS of the inliers' distances to the surface
    int inliers = 0;             // points used in the final fit
};

// Spheres found in `scan`, strongest (most inliers) first; no two share a
// centre (closer than the larger radius). Null `cancel` never cancels; a
// cancelled detection returns what it found so far.
std::vector<DetectedSphere> detectSpheres(const ScanCloud& scan, const SphereDetectionOptions& options,
                                          const Yx::ICancelInfo* cancel = nullptr);

// The sphere through `points` that fits them best in the least-squares
// sense of their distances to its surface (started from the algebraic fit).
// False when there are fewer than four points or they do not fix a sphere.
bool fitSphere(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centre, double& radius, double& rms);

} // namespace Geo

#pragma once

// Cloud-to-cloud registration of the scans of one cluster: every scan is
// thinned to a voxel grid and given normals; each pair of scans whose clouds
// overlap at their stored poses is aligned by point-to-plane ICP (after a
// coarse alignment from FPFH features when the stored poses are far off);
// a pose graph over all pairwise results is then optimised globally so that
// all scans agree. Scans that are fixed keep their poses.
//
// Point statistics of each overlapping pair (overlap, residuals,
// correspondences) are computed after the registration from the final poses.

#include <cstddef>
#include <functional>
#include <vector>

#include "Geometry/Types.h"

namespace Geo {

struct CloudRegistrationOptions {
    double voxelSize = 0.05;          // thinning distance (metres)
    int maxIterations = 50;           // ICP iterations per refinement stage
    double maxSearchDistance = 0.5;   // farthest correspondence ICP may use (metres)
    // A pair counts as overlapping when at least this fraction of one
    // scan's thinned points finds a partner in the other.
    double minOverlap = 0.05;
    // Stored poses count as far off (a feature alignment is tried first)
    // when less than this fraction of the points finds a partner within
    // three voxels.
    double coarseBelowOverlap = 0.2;
};

struct RegistrationScan {
    const ScanCloud* cloud = nullptr; // scanner frame
    Pose pose = Pose::Identity();     // scanner -> project, the stored pose
    bool fixed = false;               // keeps its pose
};

// How well two registered scans fit each other, from the residuals at the
// final poses: `first`'s thinned points against `second`'s surface.
struct PairStatistics {
    std::size_t first = 0, second = 0; // scan indices
    double overlap = 0.0;              // fraction of `first`'s points with a partner in `second`
    double meanError = 0.0;            // mean point-to-plane distance of the partners (metres)
    double rmsError = 0.0;
    double maxError = 0.0;
    std::size_t correspondences = 0;
};

struct CloudRegistrationResult {
    std::vector<Pose> poses;             // one per scan, scanner -> project
    std::vector<PairStatistics> pairs;   // the overlapping pairs
    bool connected = false;              // every scan is linked to the others through overlapping pairs
    bool cancelled = false;
};

// Progress in percent (0..100) and a cancel test; either may be empty.
struct RegistrationMonitor {
    std::function<void(double)> progress;
    std::function<bool()> cancelled;
    void report(double percent) const
    {
        if (progress)
            progress(percent);
    }
    bool stop() const { return cancelled && cancelled(); }
};

// Registers the scans; with no fixed scan the first keeps its pose. A
// cancelled run returns `cancelled` set and the poses as they were given.
CloudRegistrationResult registerClouds(const std::vector<RegistrationScan>& scans,
                                       const CloudRegistrationOptions& options,
                                       const RegistrationMonitor& monitor = {});

// The statistics of each pair of scans at the given poses (as the result
// of registerClouds reports them), and whether they link all scans.
std::vector<PairStatistics> pairStatistics(const std::vector<RegistrationScan>& scans,
                                           const CloudRegistrationOptions& options, bool* connected = nullptr);

// Distance of the origins and angle of the relative rotation (degrees)
// between two poses.
double translationDistance(const Pose& a, const Pose& b);
double rotationAngleDeg(const Pose& a, const Pose& b);

} // namespace Geo

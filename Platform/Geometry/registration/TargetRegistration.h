#pragma once

// Target-based registration: targets (sphere centres) seen in each scan are
// matched between scans by their distance pattern (triangles of targets with
// the same side lengths), the poses are solved by least squares from the
// matched targets, then adjusted over all target observations at once (the
// targets' positions and the moving scans' poses in turn, until they
// settle). Fixed scans keep their poses.

#include <cstddef>
#include <vector>

#include "Geometry/registration/CloudRegistration.h"

namespace Geo {

struct TargetScan {
    std::vector<Eigen::Vector3d> targets; // centres in the scanner frame
    Pose pose = Pose::Identity();         // stored pose
    bool fixed = false;
};

struct TargetOptions {
    double matchTolerance = 0.02; // largest difference of matching distances (metres)
    // Forced correspondences: pairs (scan, target index) that name one
    // target; they are used as given before any pattern matching.
    struct Link {
        std::size_t scanA, targetA, scanB, targetB;
    };
    std::vector<Link> forced;
};

// One observation's residual against the adjusted target position.
struct TargetTension {
    std::size_t target = 0;   // index into TargetResult::positions
    std::size_t scan = 0;
    std::size_t observation = 0; // index into that scan's targets
    double distance = 0.0;    // |observed - adjusted| (metres)
    double vertical = 0.0;    // |dz|
    double horizontal = 0.0;  // |dxy|
    double angle = 0.0;       // radians, as seen from the scanner
};

struct TargetResult {
    std::vector<Pose> poses;
    std::vector<Eigen::Vector3d> positions;     // adjusted targets, project frame
    std::vector<std::vector<long>> assignment;  // per scan and observation: target index or -1
    std::vector<TargetTension> tensions;
    bool connected = false;
    bool cancelled = false;
};

// With no fixed scan the first keeps its pose.
TargetResult registerTargets(const std::vector<TargetScan>& scans, const TargetOptions& options,
                             const RegistrationMonitor& monitor = {});

// The targets at the given poses: observations of different scans closer
// than `tolerance` in the project's frame are one target; their tensions.
TargetResult targetTensionsAt(const std::vector<TargetScan>& scans, double tolerance);

// The rigid transformation (least squares) that takes `from` onto `to`.
Pose rigidFit(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to);

} // namespace Geo

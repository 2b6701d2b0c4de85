#pragma once

// Filters that work on a scan's angular grid: each decides per point whether
// it stays. They never move points; the caller removes the points the mask
// drops and keeps the grid (removed cells then have no return).

#include <cstdint>
#include <vector>

#include "Geometry/Types.h"

namespace Yx {
class ICancelInfo;
}

namespace Geo {

struct GridFilterOptions {
    // Distance filter: a point stays when its range lies in [minRange, maxRange].
    bool distance = false;
    double minRange = 0.0;
    double maxRange = 100.0;
    // Dark-point filter: a point with an intensity below the threshold goes.
    bool dark = true;
    double darkThreshold = 0.15;
    // Stray-point filter: a point stays when at least `strayAllocation` of
    // the other cells of its strayGridSize x strayGridSize window (cells
    // inside the grid, with or without a return) hold a point whose range is
    // within the threshold of its own. The threshold is for 1 m of range and
    // grows with the range, as the grid's spacing does.
    bool stray = true;
    int strayGridSize = 3;
    double strayDistance = 0.02;
    double strayAllocation = 0.5;
    // Edge-artefact filter: mixed pixels at depth jumps, points whose range
    // lies between both neighbours of a row or column pair and away from
    // each by more than the jump (per metre of range, at least edgeJumpMin).
    bool edge = true;
    double edgeJump = 0.02;
    double edgeJumpMin = 0.03;
    // The older edge-artefact filter: like the stray filter, but the share is
    // taken over the window's cells that hold a return only.
    bool oldEdge = false;
    int oldEdgeGridSize = 3;
    double oldEdgeDistance = 0.02;
    double oldEdgeAllocation = 0.5;
};

struct GridFilterResult {
    std::vector<std::uint8_t> keep; // one per point: 1 stays, 0 goes
    std::uint64_t kept = 0;
    // Points each filter removed (a point counts for the first that took it).
    std::uint64_t byDistance = 0, byDark = 0, byStray = 0, byEdge = 0, byOldEdge = 0;
    bool canceled = false;
};

// Runs the enabled filters in the order distance, dark, edge, stray, old
// edge (each on the points the earlier ones kept). The cancel object is asked
// between the passes and every few thousand rows inside them; a canceled run
// returns with `canceled` set and its mask undefined. A cloud without a grid
// gets only the distance and dark filters.
GridFilterResult runGridFilters(const ScanCloud& cloud, const GridFilterOptions& options,
                                const Yx::ICancelInfo* cancel = nullptr);

// The points of `cloud` whose mask entry is set, grid indices kept.
ScanCloud applyMask(const ScanCloud& cloud, const std::vector<std::uint8_t>& keep);

} // namespace Geo

/*
 * Decides which points of a scan stay, as a mask of ones and zeros, and copies out the points a
 * mask keeps. Tests on a single point run first and need no grid; the neighbourhood tests then
 * work on a cell view built once from the grid indices. Each neighbourhood pass reads a snapshot
 * of the mask and writes to the live one, so it sees what earlier passes removed but not its own
 * removals. Cancellation ends the run early with the flag set, leaving the mask half done.
 */
#include "Geometry/filters/GridFilters.h"

#include <algorithm>
#include <cmath>

#include "Zeduvo/CancelInfo.h"

namespace Geo {

namespace {

constexpr std::uint32_t ROWS_PER_CANCEL_CHECK = 64;

bool canceled(const Yx::ICancelInfo* cancel)
{
    return cancel && cancel->isCanceled();
}

// The grid seen as cells: the point of each cell (or -1) and each point's range.
struct GridView {
    std::uint32_t width = 0, height = 0;
    std::vector<std::int32_t> cellPoint;
    std::vector<float> range;

    // Rows outside the grid give -1, as an empty cell does; columns wrap instead.
    std::int32_t at(long row, long column) const
    {
        if (row < 0 || row >= static_cast<long>(height))
            return -1;
        // The azimuth closes the circle: the first and last columns are neighbours.
        const long w = static_cast<long>(width);
        // The remainder of a negative number is negative in C++, hence the added width: with 100
        // columns, column -1 gives -1, then 99.
        column = ((column % w) + w) % w;
        return cellPoint[static_cast<std::size_t>(row) * width + static_cast<std::size_t>(column)];
    }
};

// Needs one grid index per point, which hasGrid() ensures in the caller. If two points share a
// cell the later one holds it; a point that holds no cell is not visited by the grid passes and
// keeps its mask value.
GridView makeView(const ScanCloud& cloud)
{
    GridView view;
    view.width = cloud.width;
    view.height = cloud.height;
    view.cellPoint.assign(static_cast<std::size_t>(cloud.width) * cloud.height, -1);
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        if (cloud.gridIndex[i] < view.cellPoint.size())
            view.cellPoint[cloud.gridIndex[i]] = static_cast<std::int32_t>(i);
    view.range.resize(cloud.points.size());
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        view.range[i] = cloud.points[i].norm();
    return view;
}

// The window test of the stray and old edge filters. `before` is the mask as
// the pass found it, so that the result does not depend on the visiting order.
bool windowPass(const GridView& view, const std::vector<std::uint8_t>& before, std::vector<std::uint8_t>& keep,
                int gridSize, double distance, double allocation, bool countEmptyCells, std::uint64_t& removed,
                const Yx::ICancelInfo* cancel)
{
    // An even size acts like the next odd one: 2 and 3 both give a half width of 1, a window of 3
    // x 3.
    const long half = std::max(1, gridSize) / 2;
    for (std::uint32_t row = 0; row < view.height; ++row) {
        if (row % ROWS_PER_CANCEL_CHECK == 0 && canceled(cancel))
            return false;
        for (std::uint32_t column = 0; column < view.width; ++column) {
            const std::int32_t i = view.cellPoint[static_cast<std::size_t>(row) * view.width + column];
            if (i < 0 || !before[static_cast<std::size_t>(i)])
                continue;
            const float r = view.range[static_cast<std::size_t>(i)];
            // The tolerance grows with range but not below one metre: with a distance of 0.02, a
            // point at 10 m allows 0.2 m and a point at 0.5 m allows 0.02 m.
            const double threshold = distance * std::max(1.0, static_cast<double>(r));
            int cells = 0, near = 0;
            for (long dr = -half; dr <= half; ++dr) {
                const long rr = static_cast<long>(row) + dr;
                // Rows beyond the grid are left out of the count altogether, so a point at the top
                // or bottom edge is judged by a smaller window.
                if (rr < 0 || rr >= static_cast<long>(view.height))
                    continue;
                for (long dc = -half; dc <= half; ++dc) {
                    if (dr == 0 && dc == 0)
                        continue;
                    const std::int32_t j = view.at(rr, static_cast<long>(column) + dc);
                    const bool present = j >= 0 && before[static_cast<std::size_t>(j)];
                    // This is where the two filters differ: the stray filter counts empty cells
                    // against the point, the old edge filter leaves them out. A point already
                    // masked counts as an empty cell.
                    if (countEmptyCells || present)
                        ++cells;
                    if (present && std::abs(view.range[static_cast<std::size_t>(j)] - r) <= threshold)
                        ++near;
                }
            }
            // With a share of 0.5 and 8 other cells, 4 near ones keep the point and 3 do not; in
            // the top row 5 cells remain and 3 are needed. A point with no cells to compare with
            // is removed.
            if (cells == 0 || near < allocation * cells) {
                keep[static_cast<std::size_t>(i)] = 0;
                ++removed;
            }
        }
    }
    return true;
}

// Whether point i breaks the surface on both sides along one grid direction:
// its neighbours a and b lie farther than the jump from it, each gap is much
// larger than the slope on that side (so a steep but smooth surface is not
// taken), and the point lies between them.
bool mixedAlong(const GridView& view, const std::vector<std::uint8_t>& before, long row, long column, long dRow,
                long dColumn, double jump)
{
    auto rangeAt = [&](long k, float& out) {
        const std::int32_t j = view.at(row + k * dRow, column + k * dColumn);
        if (j < 0 || !before[static_cast<std::size_t>(j)])
            return false;
        out = view.range[static_cast<std::size_t>(j)];
        return true;
    };
    float r = 0, a = 0, b = 0, aa = 0, bb = 0;
    // Both direct neighbours must be present. A point beside a gap, or beside one removed by an
    // earlier filter, is therefore not taken along this direction.
    if (!rangeAt(0, r) || !rangeAt(-1, a) || !rangeAt(1, b))
        return false;
    const double gapA = r - a, gapB = b - r;
    // Both gaps must have the same sign, which puts the point's range between its neighbours'. A
    // point nearer or farther than both is left to the other filters.
    if (!((gapA > jump && gapB > jump) || (gapA < -jump && gapB < -jump)))
        return false;
    // The slope is the step between the first and second neighbour on that side. Ranges 5, 6, 7
    // with flat surfaces beyond give gaps of 1 against slopes of 0, a mixed point; on an even ramp
    // 4, 5, 6, 7, 8 the gaps are 1 against 3, and it stays. A missing second neighbour counts as
    // slope 0.
    const double slopeA = rangeAt(-2, aa) ? std::abs(a - aa) : 0.0;
    const double slopeB = rangeAt(2, bb) ? std::abs(bb - b) : 0.0;
    return std::abs(gapA) > 3.0 * slopeA && std::abs(gapB) > 3.0 * slopeB;
}

} // namespace

GridFilterResult runGridFilters(const ScanCloud& cloud, const GridFilterOptions& options,
                                const Yx::ICancelInfo* cancel)
{
    GridFilterResult result;
    const std::size_t n = cloud.points.size();
    // Points start as kept and the filters only ever clear entries, so no filter can bring back
    // what another removed.
    result.keep.assign(n, 1);
    auto stop = [&] {
        result.canceled = true;
        return result;
    };

    if (options.distance || options.dark) {
        // Intensities that do not match the points in number cannot be assigned to them, so the
        // dark filter is then skipped.
        const bool hasIntensity = cloud.intensity.size() == n;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 65536 == 0 && canceled(cancel))
                return stop();
            if (options.distance) {
                const double r = cloud.points[i].norm();
                if (r < options.minRange || r > options.maxRange) {
                    result.keep[i] = 0;
                    ++result.byDistance;
                    // Skipping the dark test keeps the counters apart: a point that fails both
                    // counts for distance alone.
                    continue;
                }
            }
            if (options.dark && hasIntensity && cloud.intensity[i] < options.darkThreshold) {
                result.keep[i] = 0;
                ++result.byDark;
            }
        }
    }

    if (cloud.hasGrid() && (options.edge || options.stray || options.oldEdge)) {
        if (canceled(cancel))
            return stop();
        const GridView view = makeView(cloud);
        if (options.edge) {
            const std::vector<std::uint8_t> before = result.keep;
            for (std::uint32_t row = 0; row < view.height; ++row) {
                if (row % ROWS_PER_CANCEL_CHECK == 0 && canceled(cancel))
                    return stop();
                for (std::uint32_t column = 0; column < view.width; ++column) {
                    const std::int32_t i = view.cellPoint[static_cast<std::size_t>(row) * view.width + column];
                    if (i < 0 || !before[static_cast<std::size_t>(i)])
                        continue;
                    // The lower bound matters close to the scanner: with the defaults, 1 m gives
                    // 0.03 rather than 0.02, while 10 m gives 0.2.
                    const double jump = std::max(options.edgeJumpMin,
                                                 options.edgeJump * view.range[static_cast<std::size_t>(i)]);
                    // A break along the row or along the column is enough, which catches both
                    // upright and level edges.
                    if (mixedAlong(view, before, row, column, 0, 1, jump)
                        || mixedAlong(view, before, row, column, 1, 0, jump)) {
                        result.keep[static_cast<std::size_t>(i)] = 0;
                        ++result.byEdge;
                    }
                }
            }
        }
        if (options.stray) {
            const std::vector<std::uint8_t> before = result.keep;
            if (!windowPass(view, before, result.keep, options.strayGridSize, options.strayDistance,
                            options.strayAllocation, true, result.byStray, cancel))
                return stop();
        }
        if (options.oldEdge) {
            const std::vector<std::uint8_t> before = result.keep;
            if (!windowPass(view, before, result.keep, options.oldEdgeGridSize, options.oldEdgeDistance,
                            options.oldEdgeAllocation, false, result.byOldEdge, cancel))
                return stop();
        }
    }
    if (canceled(cancel))
        return stop();
    // Counted only after a complete run; a canceled result leaves this at zero.
    result.kept = static_cast<std::uint64_t>(std::count(result.keep.begin(), result.keep.end(), 1));
    return result;
}

// Points beyond the end of a shorter mask are dropped. Width and height are carried over
// unchanged, because the copied grid indices still refer to the full grid.
ScanCloud applyMask(const ScanCloud& cloud, const std::vector<std::uint8_t>& keep)
{
    ScanCloud out;
    out.width = cloud.width;
    out.height = cloud.height;
    // An optional array is copied only if it matches the points in number; otherwise it comes out
    // empty, which keeps the output's arrays in step.
    const bool withIntensity = cloud.intensity.size() == cloud.points.size();
    const bool withGrid = cloud.gridIndex.size() == cloud.points.size();
    for (std::size_t i = 0; i < cloud.points.size() && i < keep.size(); ++i) {
        if (!keep[i])
            continue;
        out.points.push_back(cloud.points[i]);
        if (withIntensity)
            out.intensity.push_back(cloud.intensity[i]);
        if (withGrid)
            out.gridIndex.push_back(cloud.gridIndex[i]);
    }
    return out;
}

} // namespace Geo

/*
 * Finds points of one scan that other scans looked past, and so are taken as moving. Each
 * reference scan becomes a grid of ranges plus a second grid with the nearest range inside an
 * angular window; project points are turned into that scanner's frame and looked up by direction.
 * The windowed grid gives cautious first hits, and the own-cell ranges then let the result grow
 * over neighbouring grid cells. Sampling and overlap give the share of a scan that a reference
 * could see.
 */
#include "Geometry/filters/moving/Occlusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Geo::Moving {

namespace {
constexpr double PI = 3.14159265358979323846;
constexpr float INF = std::numeric_limits<float>::infinity();
// Grids beyond this many cells (a damaged record) are refused.
constexpr std::size_t MAX_GRID_CELLS = std::size_t(1) << 31;
// How far from a point found by the full margin its neighbours may be taken along (metres).
constexpr double GROW_RADIUS = 0.3;
} // namespace

// Throws on a scan without a grid, an empty elevation span or too many cells, so a constructed
// grid has non-zero dimensions and a positive span to divide by.
RangeGrid::RangeGrid(const ScanCloud& scan, const Pose& pose, double angularToleranceDeg, GridModel model)
    : width_(scan.width), height_(scan.height), model_(model)
{
    if (!scan.hasGrid())
        throw std::invalid_argument("scan has no angular grid");
    if (!(model.maxElevationDeg > model.minElevationDeg))
        throw std::invalid_argument("empty elevation span");
    const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
    // The inverse of a rigid pose is the transposed rotation and -R^T t. This holds only for a
    // pure rotation; a pose with scale would give wrong ranges.
    toScannerR_ = r.transpose();
    toScannerT_ = -toScannerR_ * pose.topRightCorner<3, 1>();
    const std::size_t cells = std::size_t(width_) * height_;
    if (cells > MAX_GRID_CELLS)
        throw std::length_error("angular grid too large to hold");
    // Zero marks a cell without a return, and the lookups rely on that.
    range_.assign(cells, 0.f);
    for (std::size_t i = 0; i < scan.points.size(); ++i)
        if (scan.gridIndex[i] < cells)
            range_[scan.gridIndex[i]] = scan.points[i].norm();

    // Window minimum, separable: along each row (azimuth wraps round), then
    // along each column.
    const double cellDeg = std::min(360.0 / width_, (model.maxElevationDeg - model.minElevationDeg) / height_);
    // Rounded up from the finer of the two cell sizes, so the window covers the tolerance in both
    // directions: cells of 0.1 degrees and a tolerance of 0.25 give a radius of 3 cells.
    const int radius = std::max(0, static_cast<int>(std::ceil(angularToleranceDeg / cellDeg)));
    std::vector<float> rows(cells, INF);
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    // Half the width to either side already reaches round the full circle; going further would
    // only read the same cells again.
    const int rw = std::min(radius, w / 2);
    for (int y = 0; y < h; ++y) {
        const float* in = &range_[std::size_t(y) * w];
        float* out = &rows[std::size_t(y) * w];
        for (int x = 0; x < w; ++x) {
            float m = INF;
            for (int dx = -rw; dx <= rw; ++dx) {
                const float v = in[((x + dx) % w + w) % w];
                // Empty cells must not win the minimum with their zero; a window without returns
                // stays at infinity.
                if (v > 0.f && v < m)
                    m = v;
            }
            out[x] = m;
        }
    }
    nearest_.assign(cells, INF);
    for (int y = 0; y < h; ++y) {
        // Elevation does not wrap, so the window is cut off at the top and bottom rows.
        const int y0 = std::max(0, y - radius), y1 = std::min(h - 1, y + radius);
        float* out = &nearest_[std::size_t(y) * w];
        for (int yy = y0; yy <= y1; ++yy) {
            const float* in = &rows[std::size_t(yy) * w];
            for (int x = 0; x < w; ++x)
                out[x] = std::min(out[x], in[x]);
        }
    }
}

// Finds the cell from the direction alone and gives the distance separately. Returns false for
// directions above or below the grid; the point range has been written by then.
bool RangeGrid::cellOf(const Eigen::Vector3d& projectPoint, double& pointRange, std::size_t& cell) const
{
    const Eigen::Vector3d d = toScannerR_ * projectPoint + toScannerT_;
    pointRange = d.norm();
    // A point at the scanner itself has no direction. Written as a negated comparison, the test
    // also turns away NaN.
    if (!(pointRange > 1e-9))
        return false;
    double azimuth = std::atan2(d.y(), d.x()) * 180.0 / PI;
    if (azimuth < 0)
        azimuth += 360.0;
    const double elevation = std::asin(std::clamp(d.z() / pointRange, -1.0, 1.0)) * 180.0 / PI;
    const double span = model_.maxElevationDeg - model_.minElevationDeg;
    // Row 0 lies at the highest elevation. With a span from 90 down to -60 degrees and 1500 rows,
    // elevation 0 falls in row 900. Flooring before the range test keeps slightly negative values
    // from being cut to row 0.
    const double row = std::floor((model_.maxElevationDeg - elevation) / span * height_);
    if (row < 0 || row >= height_)
        return false;
    // A tiny negative azimuth plus 360 can round to exactly 360, which would give a column one
    // past the end; the minimum holds it in the last one.
    const auto col = std::min<std::uint32_t>(width_ - 1, static_cast<std::uint32_t>(azimuth / 360.0 * width_));
    cell = std::size_t(row) * width_ + col;
    return true;
}

bool RangeGrid::lookup(const Eigen::Vector3d& projectPoint, double& pointRange, float& nearestRange) const
{
    std::size_t cell = 0;
    // The point's own cell must have a return even though the windowed range is what is handed
    // out. That also keeps the result finite, as the window includes this cell.
    if (!cellOf(projectPoint, pointRange, cell) || range_[cell] <= 0.f)
        return false;
    nearestRange = nearest_[cell];
    return true;
}

bool RangeGrid::lookupCell(const Eigen::Vector3d& projectPoint, double& pointRange, float& range) const
{
    std::size_t cell = 0;
    if (!cellOf(projectPoint, pointRange, cell) || range_[cell] <= 0.f)
        return false;
    range = range_[cell];
    return true;
}

std::vector<Eigen::Vector3d> samplePoints(const ScanCloud& scan, const Pose& pose, std::size_t sampleSize)
{
    std::vector<Eigen::Vector3d> out;
    const std::size_t n = scan.points.size();
    if (n == 0 || sampleSize == 0)
        return out;
    const std::size_t take = std::min(n, sampleSize);
    out.reserve(take);
    for (std::size_t k = 0; k < take; ++k) {
        // Spreads the picks evenly over the scan: 10 points and a sample of 4 give indices 0, 2, 5
        // and 7. The product is formed in 128 bits so that it cannot overflow for large scans.
        const std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(k) * n) / take);
        out.push_back(pose.topLeftCorner<3, 3>() * scan.points[i].cast<double>() + pose.topRightCorner<3, 1>());
    }
    return out;
}

double overlap(const std::vector<Eigen::Vector3d>& sample, const RangeGrid& reference, double rangeRatio)
{
    if (sample.empty())
        return 0.0;
    std::size_t seen = 0;
    for (const auto& p : sample) {
        double pr = 0;
        float r = 0;
        // A reference that stopped well short of the point was blocked and does not count. With a
        // ratio of 0.9 and a point at 10 m, a return at 9.5 m counts and one at 8 m does not.
        // Points without a return in their direction stay in the divisor.
        if (reference.lookupCell(p, pr, r) && double(r) >= rangeRatio * pr)
            ++seen;
    }
    return double(seen) / double(sample.size());
}

// Returns one entry per point, 1 for moving; a canceled run returns an empty vector instead, so
// the size has to be checked before indexing.
std::vector<std::uint8_t> seenThrough(const ScanCloud& scan, const Pose& pose,
                                      const std::vector<const RangeGrid*>& references, double sensitivity,
                                      const std::function<bool()>& cancel)
{
    const std::size_t n = scan.points.size();
    std::vector<std::uint8_t> moving(n, 0);
    // The largest ratio of a reference's own-cell range to the point's
    // distance: above 1, the reference saw beyond the point in that direction.
    std::vector<float> beyond(n, 0.f);
    std::vector<Eigen::Vector3d> world(n);
    const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
    std::vector<std::size_t> seeds;
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 8191) == 0 && cancel && cancel())
            return {};
        const Eigen::Vector3d p = r * scan.points[i].cast<double>() + t;
        world[i] = p;
        for (const RangeGrid* ref : references) {
            double pr = 0;
            float nearest = 0, own = 0;
            if (!ref->lookup(p, pr, nearest))
                continue;
            // The nearest range in the window must clear the margin, so a close object beside the
            // ray prevents a hit. With a sensitivity of 0.1, a point at 10 m needs everything
            // there beyond 11 m.
            if (double(nearest) > pr * (1.0 + sensitivity))
                moving[i] = 1;
            // Kept going after a hit as well as a miss, because the growth step needs the largest
            // ratio over the references.
            if (ref->lookupCell(p, pr, own))
                beyond[i] = std::max(beyond[i], static_cast<float>(double(own) / pr));
        }
        if (moving[i])
            seeds.push_back(i);
    }
    // Where a moving thing meets a static surface (a person's feet on the
    // floor), the reference's ray ends just behind it and the margin cannot
    // be met. Around the points found, within GROW_RADIUS, neighbours on the
    // scan's grid that some reference saw beyond by a small margin belong to
    // the same thing.
    if (seeds.empty() || !scan.hasGrid())
        return moving;
    // An eighth of the full margin: a sensitivity of 0.08 asks for a ratio above 1.01 here instead
    // of 1.08.
    const double smallMargin = 1.0 + sensitivity / 8.0;
    const std::size_t w = scan.width, h = scan.height;
    std::vector<std::int32_t> pointOfCell(w * h, -1);
    for (std::size_t i = 0; i < n; ++i)
        if (scan.gridIndex[i] < w * h)
            pointOfCell[scan.gridIndex[i]] = static_cast<std::int32_t>(i);
    // Remembers for a grown point the seed it came from; the distance limit is measured from
    // there.
    std::vector<std::size_t> origin(n, 0);
    std::vector<std::size_t> queue = seeds;
    for (std::size_t s : seeds)
        origin[s] = s;
    // Goes by index because the queue grows while it is being read, which could invalidate
    // iterators.
    for (std::size_t q = 0; q < queue.size(); ++q) {
        if ((q & 8191) == 0 && cancel && cancel())
            return {};
        const std::size_t i = queue[q];
        const std::size_t cell = scan.gridIndex[i];
        const long row = static_cast<long>(cell / w), col = static_cast<long>(cell % w);
        for (long dr = -1; dr <= 1; ++dr) {
            const long rr = row + dr;
            if (rr < 0 || rr >= static_cast<long>(h))
                continue;
            for (long dc = -1; dc <= 1; ++dc) {
                const long cc = ((col + dc) % static_cast<long>(w) + static_cast<long>(w)) % static_cast<long>(w);
                const std::int32_t j = pointOfCell[static_cast<std::size_t>(rr) * w + static_cast<std::size_t>(cc)];
                if (j < 0 || moving[j] || double(beyond[j]) <= smallMargin)
                    continue;
                // Measured from the seed and not from the last point, so a chain of short steps
                // cannot creep along a surface past 0.3 m.
                if ((world[j] - world[origin[i]]).norm() > GROW_RADIUS)
                    continue;
                // Marked before it is queued, so a point enters the queue once and belongs to the
                // first seed that reaches it.
                moving[j] = 1;
                origin[j] = origin[i];
                queue.push_back(static_cast<std::size_t>(j));
            }
        }
    }
    return moving;
}

} // namespace Geo::Moving

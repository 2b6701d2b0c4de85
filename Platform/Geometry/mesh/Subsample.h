#pragma once

// Thinning of point lists for meshing: a container that keeps a point only
// when no point kept before lies closer than the minimum distance (a voxel
// hash of cells one distance wide, searched in the 27 cells around a point;
// kept points stay in the order they were added), and the reduction of a
// list to a cap (thinning with a growing distance, then a uniform random cut).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Geo::Subsample {

// The cell of a coordinate triple in a grid of cells `size` wide.
struct Cell {
    std::int64_t x, y, z;
    bool operator==(const Cell&) const = default;
};

struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept
    {
        std::uint64_t h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(c.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(c.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The minimum-distance container. `Position` gives a point's x, y, z as
// doubles. A distance that is not positive and finite keeps every point.
template <class Point, class Position>
class ThinningContainer {
public:
    explicit ThinningContainer(double distance, Position position = Position())
        : distance_(distance), position_(std::move(position))
    {
        thinning_ = distance_ > 0 && std::isfinite(distance_);
    }

    // Adds the point unless a kept point lies closer than the distance;
    // true when it was kept.
    bool add(const Point& point)
    {
        if (!thinning_) {
            points_.push_back(point);
            return true;
        }
        const std::array<double, 3> p = position_(point);
        const Cell c = cellOf(p);
        const double limit = distance_ * distance_;
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    auto it = heads_.find(Cell{c.x + dx, c.y + dy, c.z + dz});
                    if (it == heads_.end())
                        continue;
                    for (std::uint32_t i = it->second; i != NONE; i = next_[i]) {
                        const std::array<double, 3> q = position_(points_[i]);
                        const double ex = q[0] - p[0], ey = q[1] - p[1], ez = q[2] - p[2];
                        if (ex * ex + ey * ey + ez * ez < limit)
                            return false;
                    }
                }
        const auto index = static_cast<std::uint32_t>(points_.size());
        points_.push_back(point);
        auto [it, fresh] = heads_.try_emplace(c, index);
        next_.push_back(fresh ? NONE : it->second);
        it->second = index;
        return true;
    }

    std::size_t size() const { return points_.size(); }
    auto begin() const { return points_.begin(); }
    auto end() const { return points_.end(); }
    // Hands the kept points over (the container is empty afterwards).
    std::vector<Point> take()
    {
        heads_.clear();
        next_.clear();
        return std::move(points_);
    }

private:
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

    Cell cellOf(const std::array<double, 3>& p) const
    {
        // Cells far outside any scan are clamped; the distance test still decides.
        auto axis = [this](double v) {
            const double f = std::floor(v / distance_);
            constexpr double LIMIT = 4.0e18;
            return static_cast<std::int64_t>(std::clamp(std::isfinite(f) ? f : 0.0, -LIMIT, LIMIT));
        };
        return {axis(p[0]), axis(p[1]), axis(p[2])};
    }

    double distance_;
    bool thinning_ = false;
    Position position_;
    std::vector<Point> points_;
    std::vector<std::uint32_t> next_; // next kept point of the same cell
    std::unordered_map<Cell, std::uint32_t, CellHash> heads_;
};

// A starting distance for thinning `points` towards `target` points when
// none is given: the spacing `target` points would have spread over the
// square of the points' extent (scans sample surfaces). 0 when the points
// have no extent.
template <class Point, class Position>
double startDistance(const std::vector<Point>& points, std::size_t target, const Position& position)
{
    if (points.empty() || target == 0)
        return 0.0;
    std::array<double, 3> lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::max()};
    std::array<double, 3> hi{-lo[0], -lo[1], -lo[2]};
    for (const Point& point : points) {
        const std::array<double, 3> p = position(point);
        for (int k = 0; k < 3; ++k)
            if (std::isfinite(p[k])) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
    }
    double diagonal = 0;
    for (int k = 0; k < 3; ++k)
        if (hi[k] > lo[k])
            diagonal += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    diagonal = std::sqrt(diagonal);
    return diagonal > 0 ? diagonal / std::sqrt(static_cast<double>(target)) : 0.0;
}

// Brings `points` down to at most `cap`. Above twice the cap it thins with
// a growing distance (each pass multiplies it by sqrt(n / 2cap), at least
// 1.5) until at most twice the cap remain. A distance of 0 starts from
// startDistance (the first pass then thins at that distance); a pass that
// removes less than 1 % of the points ends the thinning, and so does one
// that would leave fewer than `cap` (its result is not taken). What remains
// above the cap is shuffled uniformly (a 64-bit Mersenne twister) and cut.
// `log` receives one text per step.
template <class Point, class Position>
void reduceToCap(std::vector<Point>& points, std::size_t cap, double distance, const Position& position,
                 const std::function<void(const std::string&)>& log, std::uint64_t seed = std::random_device{}())
{
    auto factorFor = [cap](std::size_t n) {
        return std::max(1.5, std::sqrt(static_cast<double>(n) / (2.0 * static_cast<double>(cap))));
    };
    if (points.size() > 2 * cap && cap > 0) {
        double d = distance;
        if (!(d > 0) || !std::isfinite(d))
            d = startDistance(points, 2 * cap, position) / factorFor(points.size());
        while (points.size() > 2 * cap && d > 0 && std::isfinite(d)) {
            d *= factorFor(points.size());
            ThinningContainer<Point, Position> container(d, position);
            for (const Point& p : points)
                container.add(p);
            if (container.size() < cap)
                break; // too coarse: the random cut keeps more of the points
            const std::size_t before = points.size();
            points = container.take();
            if (log)
                log("Num Points after homogen reduction: " + std::to_string(points.size()));
            if (static_cast<double>(before - points.size()) < 0.01 * static_cast<double>(before))
                break; // the points no longer thin out: the random cut takes over
        }
    }
    if (points.size() > cap) {
        std::mt19937_64 generator(seed);
        std::shuffle(points.begin(), points.end(), generator);
        points.resize(cap);
    }
    if (log)
        log("Num Points after reduction: " + std::to_string(points.size()));
}

} // namespace Geo::Subsample

// Thinning to a minimum distance and the reduction of point lists to a cap.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "Geometry/mesh/Subsample.h"

namespace {

struct P {
    double x, y, z;
    int id;
};

struct Pos {
    std::array<double, 3> operator()(const P& p) const { return {p.x, p.y, p.z}; }
};

using Container = Geo::Subsample::ThinningContainer<P, Pos>;

std::vector<P> line(int n, double step)
{
    std::vector<P> out;
    for (int i = 0; i < n; ++i)
        out.push_back({i * step, 0, 0, i});
    return out;
}

TEST(Subsample, TheContainerKeepsNoTwoPointsCloserThanTheDistanceInInsertionOrder)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<P> points;
    for (int i = 0; i < 5000; ++i)
        points.push_back({u(rng), u(rng), u(rng) * 0.1, i});
    Container c(0.05);
    for (const auto& p : points)
        c.add(p);
    std::vector<P> kept(c.begin(), c.end());
    ASSERT_GT(kept.size(), 100u);
    ASSERT_LT(kept.size(), points.size());
    for (size_t i = 1; i < kept.size(); ++i)
        EXPECT_LT(kept[i - 1].id, kept[i].id);
    auto d = [](const P& a, const P& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); };
    for (size_t i = 0; i < kept.size(); ++i)
        for (size_t j = i + 1; j < kept.size(); ++j)
            ASSERT_GE(d(kept[i], kept[j]), 0.05);
    // Every dropped point has a kept one near it.
    for (const auto& p : points)
        ASSERT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const P& k) { return d(k, p) < 0.05; }));
    // Distance 0 keeps every point, duplicates too.
    Container all(0.0);
    all.add(points[0]);
    all.add(points[0]);
    EXPECT_EQ(all.size(), 2u);
}

// Reduces and returns the result with the log lines.
std::pair<std::vector<P>, std::vector<std::string>> reduce(std::vector<P> points, size_t cap, double distance)
{
    std::vector<std::string> lines;
    Geo::Subsample::reduceToCap(points, cap, distance, Pos(), [&lines](const std::string& l) { lines.push_back(l); },
                                42);
    return {points, lines};
}

TEST(Subsample, ReductionToTheCap)
{
    struct Case {
        int n;
        double step;
        double distance;
        size_t thinningPasses;
        size_t expectedSize; // 0: check only that it is at most the cap
    } cases[] = {
        {100, 0.01, 0.01, 0, 100},     // at the cap: unchanged
        {150, 0.01, 0.01, 0, 100},     // below twice the cap: only cut
        {250, 0.012, 0.01, 1, 100},    // thinned with 1.5 x 0.01: every other point (125), then cut
        {250, 0.016, 0.01, 1, 100},    // 0.015 removes nothing here: the cut takes over
        {800, 0.0011, 0.001, 2, 100}, // sqrt(800 / 200) = 2: the first pass at 0.002 (400), then 1.5 times that
        {5000, 0.001, 0.0, 0, 100},    // distance 0: a distance from the extent (too coarse for a line), and it ends
    };
    for (const auto& c : cases) {
        const auto input = line(c.n, c.step);
        auto [out, lines] = reduce(input, 100, c.distance);
        SCOPED_TRACE(c.n);
        EXPECT_LE(out.size(), 100u);
        if (c.expectedSize) {
            EXPECT_EQ(out.size(), c.expectedSize);
        }
        size_t passes = 0;
        for (const auto& l : lines)
            passes += l.find("homogen") != std::string::npos;
        if (c.thinningPasses) {
            EXPECT_GE(passes, c.thinningPasses);
        } else if (c.n <= 200) {
            EXPECT_EQ(passes, 0u);
        }
        EXPECT_EQ(lines.back(), "Num Points after reduction: " + std::to_string(out.size()));
        // Every point is one of the input, each at most once.
        std::set<int> ids;
        for (const auto& p : out) {
            ASSERT_TRUE(ids.insert(p.id).second);
            ASSERT_DOUBLE_EQ(p.x, input[size_t(p.id)].x);
        }
    }
    // The 1.5 floor: 250 points 0.012 apart thin to every other point.
    auto [thinned, lines] = reduce(line(250, 0.012), 1000, 0.0);
    EXPECT_EQ(thinned.size(), 250u) << "below twice the cap nothing happens";
    auto [half, halfLines] = reduce(line(250, 0.012), 100, 0.01);
    ASSERT_GE(halfLines.size(), 2u);
    EXPECT_EQ(halfLines[0], "Num Points after homogen reduction: 125");
}

TEST(Subsample, DistanceZeroWithManyDistinctPointsEnds)
{
    // Many distinct points, a small cap: neither a distance that stays 0
    // nor points that no longer thin out may keep the loop going.
    std::vector<P> points;
    for (int i = 0; i < 20000; ++i)
        points.push_back({double(i % 200) * 1e-3, double(i / 200) * 1e-3, 0, i});
    auto [out, lines] = reduce(points, 50, 0.0);
    EXPECT_LE(out.size(), 50u);
    EXPECT_LT(lines.size(), 40u);
    // Coincident points (no extent) fall through to the cut at once.
    std::vector<P> same(1000, P{1, 2, 3, 0});
    for (int i = 0; i < 1000; ++i)
        same[size_t(i)].id = i;
    auto [cut, cutLines] = reduce(same, 10, 0.0);
    EXPECT_EQ(cut.size(), 10u);
}

TEST(Subsample, TheCutIsAUniformShuffle)
{
    // Over many cuts of 10 out of 100, every point is kept about equally often.
    std::vector<int> kept(100);
    for (uint64_t seed = 0; seed < 2000; ++seed) {
        auto points = line(100, 1.0);
        Geo::Subsample::reduceToCap(points, 10, 0.0, Pos(), {}, seed);
        ASSERT_EQ(points.size(), 10u);
        for (const auto& p : points)
            ++kept[size_t(p.id)];
    }
    for (int k : kept) {
        EXPECT_GT(k, 130);
        EXPECT_LT(k, 270);
    }
}

} // namespace

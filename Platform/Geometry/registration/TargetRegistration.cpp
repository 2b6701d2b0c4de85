/*
 * Places scans by the targets they share and reports how far each observation lies from its
 * adjusted target. registerTargets collects links between observations, forced ones first and
 * otherwise from matchPattern, and groupTargets merges them into targets. Poses then spread from
 * the fixed scans, or scan 0, to their neighbours through rigidFit, and an alternating adjustment
 * refines positions and poses. targetTensionsAt moves nothing: it links observations that already
 * lie close together at the given poses. Both end with updatePositions and then computeTensions,
 * in that order, because tensions are measured against the updated means.
 */
#include "Geometry/registration/TargetRegistration.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include <Eigen/Dense>

namespace Geo {

namespace {

// Takes a point from the scanner's frame into the frame the pose leads to.
Eigen::Vector3d apply(const Pose& pose, const Eigen::Vector3d& p)
{
    return pose.block<3, 3>(0, 0) * p + pose.block<3, 1>(0, 3);
}

// Disjoint groups, used for observations in groupTargets and for scans in targetTensionsAt. find
// shortens the chains it walks, so it changes parent.
struct UnionFind {
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::size_t find(std::size_t i) { return parent[i] == i ? i : parent[i] = find(parent[i]); }
    void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
    std::vector<std::size_t> parent;
};

// The matches of scan b's targets to scan a's (b's index -> a's index) that
// the distance pattern supports best: every triangle of a's targets is
// tried against every triangle of b's with the same side lengths; the
// transformation of the triangles that brings most targets together wins.
std::map<std::size_t, std::size_t> matchPattern(const std::vector<Eigen::Vector3d>& a,
                                                const std::vector<Eigen::Vector3d>& b, double tolerance)
{
    std::map<std::size_t, std::size_t> best;
    double bestError = 0.0;
    const std::size_t na = a.size(), nb = b.size();
    // Three targets are the least that fix a rotation, so smaller scans give no matches.
    if (na < 3 || nb < 3)
        return best;
    for (std::size_t i = 0; i < na; ++i)
        for (std::size_t j = 0; j < na; ++j)
            for (std::size_t k = 0; k < na; ++k) {
                // Keeps i < j < k, so each triangle of a is tried once. The corners of b run
                // through all orders instead, as it is unknown which corner belongs to which. With
                // 10 targets in each scan that makes 120 * 720 = 86400 comparisons, and the side
                // test spares most of the fitting.
                if (i == j || j == k || i == k || !(i < j && j < k))
                    continue;
                const double dij = (a[i] - a[j]).norm(), djk = (a[j] - a[k]).norm(), dik = (a[i] - a[k]).norm();
                for (std::size_t p = 0; p < nb; ++p)
                    for (std::size_t q = 0; q < nb; ++q)
                        for (std::size_t r = 0; r < nb; ++r) {
                            if (p == q || q == r || p == r)
                                continue;
                            if (std::abs((b[p] - b[q]).norm() - dij) > tolerance ||
                                std::abs((b[q] - b[r]).norm() - djk) > tolerance ||
                                std::abs((b[p] - b[r]).norm() - dik) > tolerance)
                                continue;
                            // The fit takes b's frame into a's. It never mirrors, so a mirrored
                            // pattern of more targets can't be brought fully into place.
                            const Pose t = rigidFit({b[p], b[q], b[r]}, {a[i], a[j], a[k]});
                            std::map<std::size_t, std::size_t> matches;
                            double error = 0.0;
                            for (std::size_t m = 0; m < nb; ++m) {
                                const Eigen::Vector3d moved = apply(t, b[m]);
                                // na stands for "none found". Starting at tolerance means that a
                                // target farther away, or exactly that far, is no match.
                                std::size_t nearest = na;
                                double nearestDistance = tolerance;
                                for (std::size_t n = 0; n < na; ++n)
                                    if ((a[n] - moved).norm() < nearestDistance) {
                                        nearestDistance = (a[n] - moved).norm();
                                        nearest = n;
                                    }
                                if (nearest < na) {
                                    matches[m] = nearest;
                                    error += nearestDistance;
                                }
                            }
                            // More matches win first, and the smaller sum of distances breaks
                            // ties, as between the corner orders of a triangle with equal sides.
                            if (matches.size() > best.size() ||
                                (matches.size() == best.size() && error < bestError)) {
                                best = matches;
                                bestError = error;
                            }
                        }
            }
    return best;
}

// Compares each assigned observation, taken at its scan's pose, with the target's position. Poses
// and positions must be final by now, since nothing here recomputes them.
void computeTensions(const std::vector<TargetScan>& scans, TargetResult& result)
{
    result.tensions.clear();
    for (std::size_t s = 0; s < scans.size(); ++s)
        for (std::size_t o = 0; o < scans[s].targets.size(); ++o) {
            const long t = result.assignment[s][o];
            if (t < 0)
                continue;
            const Eigen::Vector3d observed = apply(result.poses[s], scans[s].targets[o]);
            const Eigen::Vector3d adjusted = result.positions[static_cast<std::size_t>(t)];
            // An offset of (0.003, 0.004, 0.012) gives horizontal 0.005, vertical 0.012 and
            // distance 0.013.
            const Eigen::Vector3d d = observed - adjusted;
            TargetTension tension;
            tension.target = static_cast<std::size_t>(t);
            tension.scan = s;
            tension.observation = o;
            tension.distance = d.norm();
            tension.vertical = std::abs(d.z());
            tension.horizontal = d.head<2>().norm();
            // The scanner's own position in the project frame, from which the angle is seen.
            const Eigen::Vector3d origin = result.poses[s].block<3, 1>(0, 3);
            const Eigen::Vector3d u = (observed - origin).normalized(), v = (adjusted - origin).normalized();
            // atan2 stays accurate for tiny angles, where acos of a value near 1 loses its digits.
            // An offset of 5 mm across the line of sight at 10 m gives about 0.0005.
            tension.angle = std::atan2(u.cross(v).norm(), u.dot(v));
            result.tensions.push_back(tension);
        }
}

// Groups observations linked by `links` (scan, observation pairs) into
// targets and counts a target only when two scans or more see it.
void groupTargets(const std::vector<TargetScan>& scans,
                  const std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>>& links,
                  TargetResult& result)
{
    // Gives each observation one running number. Scans with 4, 3 and 5 targets give offsets 0, 4,
    // 7 and 12, so observation 2 of scan 1 is number 6. The last entry is the total.
    std::vector<std::size_t> offset(scans.size() + 1, 0);
    for (std::size_t s = 0; s < scans.size(); ++s)
        offset[s + 1] = offset[s] + scans[s].targets.size();
    UnionFind groups(offset.back());
    for (const auto& [x, y] : links)
        groups.join(offset[x.first] + x.second, offset[y.first] + y.second);
    std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> members;
    // Every observation lands in a group, those without a link in a group of their own.
    for (std::size_t s = 0; s < scans.size(); ++s)
        for (std::size_t o = 0; o < scans[s].targets.size(); ++o)
            members[groups.find(offset[s] + o)].push_back({s, o});
    result.assignment.assign(scans.size(), {});
    for (std::size_t s = 0; s < scans.size(); ++s)
        result.assignment[s].assign(scans[s].targets.size(), -1);
    result.positions.clear();
    for (const auto& [root, list] : members) {
        // The callers link only observations of different scans, so a group of two or more has at
        // least two scans in it. Lone observations keep -1 and take no part in adjustment or
        // tensions.
        if (list.size() < 2)
            continue;
        const long index = static_cast<long>(result.positions.size());
        // Only a placeholder; updatePositions must run before the position is used.
        result.positions.push_back(Eigen::Vector3d::Zero());
        for (const auto& [s, o] : list)
            result.assignment[s][o] = index;
    }
}

// Target positions as the mean of their observations at the current poses.
void updatePositions(const std::vector<TargetScan>& scans, TargetResult& result)
{
    // Sums are kept apart from result.positions, so the old positions don't enter the new means.
    // Each observation weighs the same.
    std::vector<Eigen::Vector3d> sum(result.positions.size(), Eigen::Vector3d::Zero());
    std::vector<int> count(result.positions.size(), 0);
    for (std::size_t s = 0; s < scans.size(); ++s)
        for (std::size_t o = 0; o < scans[s].targets.size(); ++o)
            if (const long t = result.assignment[s][o]; t >= 0) {
                sum[static_cast<std::size_t>(t)] += apply(result.poses[s], scans[s].targets[o]);
                ++count[static_cast<std::size_t>(t)];
            }
    for (std::size_t t = 0; t < sum.size(); ++t)
        if (count[t] > 0)
            result.positions[t] = sum[t] / count[t];
}

} // namespace

// Pairs from[i] with to[i]; surplus points of the longer list are ignored and no points give
// identity. The rotation comes from a singular value decomposition of the centred points'
// covariance. Three pairs not on one line are needed to fix it, which is why the callers ask for
// at least three.
Pose rigidFit(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to)
{
    const std::size_t n = std::min(from.size(), to.size());
    Pose pose = Pose::Identity();
    if (n == 0)
        return pose;
    Eigen::Vector3d cf = Eigen::Vector3d::Zero(), ct = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        cf += from[i];
        ct += to[i];
    }
    cf /= static_cast<double>(n);
    ct /= static_cast<double>(n);
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < n; ++i)
        h += (from[i] - cf) * (to[i] - ct).transpose();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // Without this sign the best orthogonal matrix could be a reflection. The singular values are
    // sorted in falling order, so flipping the third axis costs the least fit; for three points,
    // which lie in one plane, it costs nothing.
    d(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1.0 : 1.0;
    const Eigen::Matrix3d r = svd.matrixV() * d * svd.matrixU().transpose();
    pose.block<3, 3>(0, 0) = r;
    // Makes the centroid of from land exactly on the centroid of to.
    pose.block<3, 1>(0, 3) = ct - r * cf;
    return pose;
}

// Runs in a fixed order: links, targets, initial poses, then adjustment. The adjustment only
// refines poses, so it needs the initial placement to start from.
TargetResult registerTargets(const std::vector<TargetScan>& scans, const TargetOptions& options,
                             const RegistrationMonitor& monitor)
{
    TargetResult result;
    for (const auto& s : scans)
        result.poses.push_back(s.pose);
    if (scans.empty())
        return result;
    // Matches between every two scans: forced links, then the pattern.
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>> links;
    // pairMatches[a][b] maps b's target index to a's. Both directions are filled, so either scan
    // can later be the placed one.
    std::vector<std::vector<std::map<std::size_t, std::size_t>>> pairMatches(
        scans.size(), std::vector<std::map<std::size_t, std::size_t>>(scans.size()));
    // Scan indices are tested before they are used to reach the target lists; a link that is out
    // of range or within one scan is skipped. A link of scan 0's target 2 to scan 1's target 5
    // gives pairMatches[0][1][5] = 2 and pairMatches[1][0][2] = 5.
    for (const auto& f : options.forced)
        if (f.scanA < scans.size() && f.scanB < scans.size() && f.targetA < scans[f.scanA].targets.size() &&
            f.targetB < scans[f.scanB].targets.size() && f.scanA != f.scanB) {
            links.push_back({{f.scanA, f.targetA}, {f.scanB, f.targetB}});
            pairMatches[f.scanA][f.scanB][f.targetB] = f.targetA;
            pairMatches[f.scanB][f.scanA][f.targetA] = f.targetB;
        }
    for (std::size_t a = 0; a < scans.size(); ++a)
        for (std::size_t b = a + 1; b < scans.size(); ++b) {
            if (monitor.stop()) {
                result.cancelled = true;
                return result;
            }
            // One forced link switches pattern matching off for the whole pair, so the pair can
            // place a scan directly only if three or more links are forced.
            if (!pairMatches[a][b].empty())
                continue; // forced
            for (const auto& [ib, ia] : matchPattern(scans[a].targets, scans[b].targets, options.matchTolerance)) {
                links.push_back({{a, ia}, {b, ib}});
                pairMatches[a][b][ib] = ia;
                pairMatches[b][a][ia] = ib;
            }
        }
    monitor.report(40.0);
    // Works from the links alone, so it can run before any pose is known.
    groupTargets(scans, links, result);

    // Initial poses: from the reference outwards, each scan fitted to a
    // placed scan it shares three targets or more with.
    std::vector<bool> placed(scans.size(), false);
    bool anyFixed = false;
    // All fixed scans are starting points, not just the first.
    for (std::size_t i = 0; i < scans.size(); ++i)
        if (scans[i].fixed)
            placed[i] = anyFixed = true;
    if (!anyFixed)
        placed[0] = true;
    // Passes repeat until one places nothing. If scan 1 matches only scan 2, and scan 2 matches
    // scan 0, the first pass places 2 and the second places 1.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t b = 0; b < scans.size(); ++b) {
            if (placed[b])
                continue;
            for (std::size_t a = 0; a < scans.size() && !placed[b]; ++a) {
                if (!placed[a] || pairMatches[a][b].size() < 3)
                    continue;
                std::vector<Eigen::Vector3d> from, to;
                for (const auto& [ib, ia] : pairMatches[a][b]) {
                    from.push_back(scans[b].targets[ib]);
                    // Scan a is already placed, so its targets can serve as goals in the project
                    // frame.
                    to.push_back(apply(result.poses[a], scans[a].targets[ia]));
                }
                result.poses[b] = rigidFit(from, to);
                placed[b] = grew = true;
            }
        }
    }
    // True when every scan is fixed, the starting scan, or reached through three matches; a scan
    // that was not reached keeps its stored pose.
    result.connected = std::all_of(placed.begin(), placed.end(), [](bool p) { return p; });

    // Adjustment over all observations: targets as the mean of their
    // observations, then every moving scan fitted to the targets it sees.
    for (int round = 0; round < 50; ++round) {
        if (monitor.stop()) {
            result.cancelled = true;
            for (std::size_t i = 0; i < scans.size(); ++i)
                result.poses[i] = scans[i].pose;
            return result;
        }
        // Positions stay put while all scans of the round are fitted, so the order of the scans
        // has no influence.
        updatePositions(scans, result);
        double change = 0.0;
        for (std::size_t s = 0; s < scans.size(); ++s) {
            // Something must hold still, or the whole group could drift: the fixed scans, or scan
            // 0 without them.
            if (scans[s].fixed || (!anyFixed && s == 0) || !placed[s])
                continue;
            std::vector<Eigen::Vector3d> from, to;
            for (std::size_t o = 0; o < scans[s].targets.size(); ++o)
                if (const long t = result.assignment[s][o]; t >= 0) {
                    from.push_back(scans[s].targets[o]);
                    to.push_back(result.positions[static_cast<std::size_t>(t)]);
                }
            // Too few shared targets to fix a pose, so the scan stays as it is.
            if (from.size() < 3)
                continue;
            const Pose next = rigidFit(from, to);
            change = std::max(change, translationDistance(next, result.poses[s]));
            result.poses[s] = next;
        }
        // Settled when no scan's origin moved by 1e-7 m or more in this round; rotation is not
        // tested on its own. Otherwise it ends after 50 rounds.
        if (change < 1e-7)
            break;
    }
    // The last round moved scans after the means were taken, so they are taken once more for the
    // final poses.
    updatePositions(scans, result);
    computeTensions(scans, result);
    monitor.report(100.0);
    return result;
}

// Links are transitive: with a tolerance of 0.02, observations of three scans in a row 0.015 apart
// become one target, though the outer two are 0.03 apart.
TargetResult targetTensionsAt(const std::vector<TargetScan>& scans, double tolerance)
{
    TargetResult result;
    for (const auto& s : scans)
        result.poses.push_back(s.pose);
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>> links;
    for (std::size_t a = 0; a < scans.size(); ++a)
        for (std::size_t b = a + 1; b < scans.size(); ++b)
            for (std::size_t i = 0; i < scans[a].targets.size(); ++i)
                for (std::size_t j = 0; j < scans[b].targets.size(); ++j)
                    if ((apply(scans[a].pose, scans[a].targets[i]) - apply(scans[b].pose, scans[b].targets[j])).norm() <
                        tolerance)
                        links.push_back({{a, i}, {b, j}});
    groupTargets(scans, links, result);
    updatePositions(scans, result);
    computeTensions(scans, result);
    // One shared target is enough to link two scans here, while registerTargets needs three
    // matches to place one.
    UnionFind seen(scans.size());
    for (const auto& [x, y] : links)
        seen.join(x.first, y.first);
    // No scans count as not connected, a single scan as connected.
    result.connected = !scans.empty();
    for (std::size_t i = 1; i < scans.size(); ++i)
        result.connected = result.connected && seen.find(i) == seen.find(0);
    return result;
}

} // namespace Geo

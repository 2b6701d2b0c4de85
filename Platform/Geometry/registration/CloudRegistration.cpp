/*
 * Brings overlapping scans into one common frame and then measures how well they fit.
 * registerClouds prepares the clouds once, runs alignPair on each pair i < j, puts the usable
 * results as edges into an Open3D pose graph and shifts the optimised graph so that the reference
 * scan is back at its stored pose. statisticsAt then judges the pairs afresh at the final poses;
 * pairStatistics takes that last step alone, at the stored poses. Relative transformations are
 * built as inverse(target pose) * source pose, so they lead from the source's frame through the
 * project's into the target's.
 */
#include "Geometry/registration/CloudRegistration.h"

#include <algorithm>

#include <cmath>
#include <future>
#include <memory>
#include <numeric>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Feature.h>
#include <open3d/pipelines/registration/GlobalOptimization.h>
#include <open3d/pipelines/registration/PoseGraph.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/utility/Logging.h>

#include "Geometry/registration/CloudPreparation.h"

namespace Geo {

namespace reg = open3d::pipelines::registration;

namespace {

// The ICP stages: the search distance first, then finer ones, so that the
// final correspondences are close partners only.
std::vector<double> icpDistances(const CloudRegistrationOptions& options)
{
    // With the defaults (voxel 0.05, search 0.5) the stages are 0.5, 0.2 and 0.075. A distance
    // that is not finer than the last one is left out: a search distance of 0.1 gives 0.1 and
    // 0.075. The list always has at least one entry.
    std::vector<double> distances{options.maxSearchDistance};
    for (double d : {4.0 * options.voxelSize, 1.5 * options.voxelSize})
        if (d < distances.back())
            distances.push_back(d);
    return distances;
}

// How near a partner must be to count when overlap and residuals are measured: 0.15 with the
// defaults. alignPair and statisticsAt share it, so both compare the same kind of fraction with
// minOverlap.
double statisticsDistance(const CloudRegistrationOptions& options)
{
    return std::min(options.maxSearchDistance, 3.0 * options.voxelSize);
}

// transformation and information stay identity unless usable is set. registerClouds fills in the
// two indices, which alignPair doesn't know.
struct PairAlignment {
    std::size_t target = 0, source = 0; // source's frame -> target's frame
    Pose transformation = Pose::Identity();
    Eigen::Matrix6d information = Eigen::Matrix6d::Identity();
    double fitness = 0.0;
    bool usable = false;
};

// Finds source's pose in target's frame: pick a start (the stored poses or a feature match),
// refine it by ICP at falling distances, then accept it only if enough points have close partners.
PairAlignment alignPair(const PreparedCloud& target, const PreparedCloud& source, const Pose& initial,
                        const CloudRegistrationOptions& options)
{
    PairAlignment result;
    const double near = statisticsDistance(options);
    const auto atStart = reg::EvaluateRegistration(*source.sample, *target.cloud, options.maxSearchDistance, initial);
    // With a positive minOverlap this gives up only when no sample point has a partner within the
    // full search distance; a small overlap goes on and is judged after ICP.
    if (atStart.fitness_ < options.minOverlap && atStart.fitness_ <= 0.0)
        return result;
    Pose start = initial;
    // Measured at the narrow distance, since at the wide one even a badly placed scan can find
    // many partners.
    const double closeAtStart = reg::EvaluateRegistration(*source.sample, *target.cloud, near, initial).fitness_;
    if (closeAtStart < options.coarseBelowOverlap) {
        // Far off: a coarse alignment from matched features, kept when it
        // brings more points together than the stored poses do.
        const double distance = 1.5 * options.voxelSize;
        // The list holds references, so both checkers must live until RANSAC returns. The edge
        // check compares lengths as a ratio: an edge of 1.0 m needs a counterpart between 0.9 and
        // about 1.11 m.
        std::vector<std::reference_wrapper<const reg::CorrespondenceChecker>> checkers;
        reg::CorrespondenceCheckerBasedOnEdgeLength edges(0.9);
        reg::CorrespondenceCheckerBasedOnDistance pairs(distance);
        checkers.push_back(edges);
        checkers.push_back(pairs);
        // Only mutual feature matches are used (true), without scaling (false), from samples of 3
        // matches. The search ends after 100000 rounds, or sooner at 99.9 % confidence.
        const auto coarse = reg::RegistrationRANSACBasedOnFeatureMatching(
            *source.cloud, *target.cloud, *source.features(options.voxelSize), *target.features(options.voxelSize),
            true, distance, reg::TransformationEstimationPointToPoint(false), 3, checkers,
            reg::RANSACConvergenceCriteria(100000, 0.999));
        // Same sample and distance as closeAtStart, so the fractions compare directly; a tie keeps
        // the stored start.
        if (reg::EvaluateRegistration(*source.sample, *target.cloud, near, coarse.transformation_).fitness_ >
            closeAtStart)
            start = coarse.transformation_;
    }
    Pose current = start;
    const std::vector<double> distances = icpDistances(options);
    for (std::size_t stage = 0; stage < distances.size(); ++stage) {
        const double distance = distances[stage];
        // The wide first stages only bring the scans close; the last one,
        // with close partners, fixes the pose and uses the larger sample.
        const auto& moving = stage + 1 < distances.size() ? *source.coarseSample : *source.sample;
        // Point-to-plane uses the target's normals, so the target cloud must have them. Each stage
        // starts from the pose the one before it reached.
        const auto icp = reg::RegistrationICP(moving, *target.cloud, distance, current,
                                              reg::TransformationEstimationPointToPlane(),
                                              reg::ICPConvergenceCriteria(1e-6, 1e-6, options.maxIterations));
        // No partners at this distance: the last good stage's pose stands, or the start if the
        // first stage fails.
        if (icp.fitness_ <= 0.0)
            break;
        current = icp.transformation_;
    }
    const auto final = reg::EvaluateRegistration(*source.sample, *target.cloud, near, current);
    result.fitness = final.fitness_;
    if (result.fitness < options.minOverlap)
        return result;
    result.transformation = current;
    // Weighs this edge in the pose graph: a pair with many close partners pulls harder than one
    // with few.
    result.information = reg::GetInformationMatrixFromPointClouds(*source.sample, *target.cloud, near, current);
    result.usable = true;
    return result;
}

// Disjoint groups of scan indices. find points the entries it passes straight at the root, which
// keeps later lookups short but means that even a lookup writes to parent.
struct UnionFind {
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::size_t find(std::size_t i) { return parent[i] == i ? i : parent[i] = find(parent[i]); }
    void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
    std::vector<std::size_t> parent;
};

// Moves each point of first into second's frame and looks up its nearest neighbour there. Points
// without a neighbour within distance lower the overlap but don't enter the errors.
PairStatistics statisticsOf(const PreparedCloud& first, const PreparedCloud& second, const Pose& firstToSecond,
                            double distance)
{
    PairStatistics s;
    const auto& points = first.cloud->points_;
    const auto& targetPoints = second.cloud->points_;
    const auto& targetNormals = second.cloud->normals_;
    std::vector<int> index(1);
    std::vector<double> distanceSq(1);
    double sum = 0.0, sumSq = 0.0;
    for (const auto& p : points) {
        const Eigen::Vector3d q = firstToSecond.block<3, 3>(0, 0) * p + firstToSecond.block<3, 1>(0, 3);
        if (second.tree->SearchHybrid(q, distance, 1, index, distanceSq) < 1)
            continue;
        // The index is used on second's points and normals alike, so the tree must be built over
        // that same cloud.
        const auto k = static_cast<std::size_t>(index[0]);
        // Distance along the normal only, so different sampling of one surface doesn't count as
        // error: a point 0.04 sideways and 0.003 above its partner's plane gives 0.003.
        const double residual = std::abs(targetNormals[k].dot(q - targetPoints[k]));
        sum += residual;
        sumSq += residual * residual;
        s.maxError = std::max(s.maxError, residual);
        ++s.correspondences;
    }
    if (!points.empty())
        s.overlap = static_cast<double>(s.correspondences) / static_cast<double>(points.size());
    if (s.correspondences > 0) {
        s.meanError = sum / static_cast<double>(s.correspondences);
        s.rmsError = std::sqrt(sumSq / static_cast<double>(s.correspondences));
    }
    return s;
}

std::vector<PairStatistics> statisticsAt(const std::vector<PreparedCloud>& clouds, const std::vector<Pose>& poses,
                                         const CloudRegistrationOptions& options, bool* connected)
{
    std::vector<PairStatistics> result;
    UnionFind groups(clouds.size());
    for (std::size_t i = 0; i < clouds.size(); ++i)
        for (std::size_t j = i + 1; j < clouds.size(); ++j) {
            // Overlap is taken one way, as the share of scan i's points that find a partner in
            // scan j, with i < j.
            PairStatistics s = statisticsOf(clouds[i], clouds[j], poses[j].inverse() * poses[i],
                                            statisticsDistance(options));
            if (s.overlap < options.minOverlap)
                continue;
            s.first = i;
            s.second = j;
            groups.join(i, j);
            result.push_back(s);
        }
    if (connected) {
        // No scans count as not connected, a single scan as connected.
        bool all = !clouds.empty();
        for (std::size_t i = 1; i < clouds.size(); ++i)
            all = all && groups.find(i) == groups.find(0);
        *connected = all;
    }
    return result;
}

// Needs a non-null cloud in each scan. The tasks refer to the elements of scans, which stay valid
// because the results are collected before returning.
std::vector<PreparedCloud> prepareAll(const std::vector<RegistrationScan>& scans, double voxel)
{
    // One task per scan; Open3D's own loops share the cores within each.
    std::vector<std::future<PreparedCloud>> pending;
    for (const auto& scan : scans)
        pending.push_back(std::async(std::launch::async, [&scan, voxel] { return prepareCloud(*scan.cloud, voxel); }));
    std::vector<PreparedCloud> clouds;
    // Collected in starting order, so clouds[i] belongs to scans[i]; an exception from a task is
    // rethrown here.
    for (auto& p : pending)
        clouds.push_back(p.get());
    return clouds;
}

} // namespace

CloudRegistrationResult registerClouds(const std::vector<RegistrationScan>& scans,
                                       const CloudRegistrationOptions& options, const RegistrationMonitor& monitor)
{
    // This setting holds for the whole process, not just for this call.
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    CloudRegistrationResult result;
    for (const auto& scan : scans)
        result.poses.push_back(scan.pose);
    if (scans.empty())
        return result;
    monitor.report(0.0);
    const std::vector<PreparedCloud> clouds = prepareAll(scans, options.voxelSize);
    monitor.report(30.0);
    if (monitor.stop()) {
        result.cancelled = true;
        return result;
    }

    std::vector<PairAlignment> alignments;
    const std::size_t pairCount = scans.size() * (scans.size() - 1) / 2;
    std::size_t done = 0;
    for (std::size_t i = 0; i < scans.size(); ++i)
        for (std::size_t j = i + 1; j < scans.size(); ++j) {
            if (monitor.stop()) {
                result.cancelled = true;
                result.poses.clear();
                for (const auto& scan : scans)
                    result.poses.push_back(scan.pose);
                return result;
            }
            // Scan j is the source and scan i the target, hence the inverse on i's pose.
            PairAlignment a = alignPair(clouds[i], clouds[j], scans[i].pose.inverse() * scans[j].pose, options);
            a.target = i;
            a.source = j;
            if (a.usable)
                alignments.push_back(a);
            ++done;
            // Pairs fill the range from 30 to 85: with 4 scans there are 6 pairs, and the third
            // brings 57.5.
            monitor.report(30.0 + 55.0 * static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(pairCount, 1)));
        }

    // The pose graph: nodes are the scans' poses, edges the pairwise
    // alignments; the reference scan stays where it is.
    std::size_t reference = 0;
    // The first fixed scan is the reference, or scan 0 if none is fixed.
    for (std::size_t i = 0; i < scans.size(); ++i)
        if (scans[i].fixed) {
            reference = i;
            break;
        }
    reg::PoseGraph graph;
    for (const auto& scan : scans)
        graph.nodes_.emplace_back(scan.pose);
    // The edges are marked as certain (false), so the optimiser doesn't discard any as a doubtful
    // loop closure.
    for (const auto& a : alignments)
        graph.edges_.emplace_back(static_cast<int>(a.source), static_cast<int>(a.target), a.transformation,
                                  a.information, false, 1.0);
    if (!alignments.empty()) {
        reg::GlobalOptimizationOption option(statisticsDistance(options), 0.25, 1.0, static_cast<int>(reference));
        reg::GlobalOptimization(graph, reg::GlobalOptimizationLevenbergMarquardt(),
                                reg::GlobalOptimizationConvergenceCriteria(), option);
    }
    monitor.report(95.0);
    // result.poses still holds the stored poses here, so nothing needs restoring.
    if (monitor.stop()) {
        result.cancelled = true;
        return result;
    }
    // The graph's nodes are relative to the reference scan's stored pose.
    const Pose anchor = scans[reference].pose * graph.nodes_[reference].pose_.inverse();
    // Other fixed scans get their stored pose back too, whatever the optimiser did with their
    // nodes.
    for (std::size_t i = 0; i < scans.size(); ++i)
        result.poses[i] = scans[i].fixed ? scans[i].pose : Pose(anchor * graph.nodes_[i].pose_);
    // Pairs are chosen anew by overlap, so this list can differ from the pairs that gave an edge.
    result.pairs = statisticsAt(clouds, result.poses, options, &result.connected);
    monitor.report(100.0);
    return result;
}

std::vector<PairStatistics> pairStatistics(const std::vector<RegistrationScan>& scans,
                                           const CloudRegistrationOptions& options, bool* connected)
{
    const std::vector<PreparedCloud> clouds = prepareAll(scans, options.voxelSize);
    std::vector<Pose> poses;
    for (const auto& scan : scans)
        poses.push_back(scan.pose);
    return statisticsAt(clouds, poses, options, connected);
}

double translationDistance(const Pose& a, const Pose& b)
{
    return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).norm();
}

// The trace of a rotation is 1 + 2 cos(angle): a quarter turn has trace 1, so c is 0 and the
// result 90.
double rotationAngleDeg(const Pose& a, const Pose& b)
{
    const Eigen::Matrix3d r = a.block<3, 3>(0, 0).transpose() * b.block<3, 3>(0, 0);
    // Rounding can push the value just past 1 for equal poses, and acos would then return NaN.
    const double c = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * 180.0 / M_PI;
}

} // namespace Geo

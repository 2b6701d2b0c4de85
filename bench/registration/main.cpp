// registration_bench: cloud-to-cloud registration of the sample's scans by
// the geometry library (and the host's engine around it) against the same
// Open3D pipeline called directly on the same points, side by side in one
// run; accuracy against the sample's true poses before and after (cloud to
// cloud and target-based); time for 3, 6 and 12 scans.
//
//   registration_bench [--repeat N] [--growth] [--grid W H]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/GlobalOptimization.h>
#include <open3d/pipelines/registration/PoseGraph.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/utility/Logging.h>

#include "Geometry/registration/CloudRegistration.h"
#include "Geometry/registration/TargetRegistration.h"
#include "Geometry/targets/SphereDetection.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/ScanPoints.h"
#include "Host/processing/ClusterRegistration.h"

namespace reg = open3d::pipelines::registration;
using Clock = std::chrono::steady_clock;

namespace {

// Times and scores registration code on one generated sample whose true poses are known. makeInput
// builds the scans once in two layouts, and open3dDirect, ours and hostEngine each turn that same
// Input and the same options into one pose per scan. main interleaves the three, sorts their times
// for the medians and passes pose lists to relativeError, which compares them with the truth.
// Target registration and the optional growth runs follow, timed through median. Both ours and
// hostEngine hand out pointers into the Input, so it has to outlive their calls.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The vectors run in parallel: index i is the same scan in each. clouds and points carry the same
// coordinates, once for the geometry library and once for the host.
struct Input {
    std::vector<Geo::ScanCloud> clouds;
    std::vector<Geo::Pose> truth, stored;
    std::vector<Yx::ScanPoints> points;
};

Input makeInput(int width, int height, int scans)
{
    Yx::SampleScene::Options options;
    options.gridWidth = width;
    options.gridHeight = height;
    options.scanCount = scans;
    const auto scene = Yx::SampleScene::generate(options);
    Input in;
    for (const auto& s : scene.scans) {
        Geo::ScanCloud c;
        Yx::ScanPoints p;
        p.width = static_cast<uint32_t>(s.width);
        p.height = static_cast<uint32_t>(s.height);
        // Both layouts are filled in one pass, so point k is the same point in each. Only the
        // host's copy takes intensity and colour.
        for (const auto& q : s.points) {
            c.points.emplace_back(q.x, q.y, q.z);
            p.points.push_back({q.x, q.y, q.z, q.intensity, q.r, q.g, q.b});
        }
        c.gridIndex = s.gridIndex;
        p.gridIndex = s.gridIndex;
        c.width = p.width;
        c.height = p.height;
        // The moves come after the last use of c and p, since c takes its width and height from p
        // just above.
        in.clouds.push_back(std::move(c));
        in.points.push_back(std::move(p));
        in.truth.push_back(Geo::poseFromRowMajor(s.truePose.data()));
        in.stored.push_back(Geo::poseFromRowMajor(s.storedPose.data()));
    }
    return in;
}

// The worst error of the poses relative to scan 0 against the true relative poses.
void relativeError(const std::vector<Geo::Pose>& poses, const std::vector<Geo::Pose>& truth, double& metres,
                   double& degrees)
{
    // Clearing the results here lets main reuse the same two variables for one pose list after
    // another.
    metres = degrees = 0.0;
    for (std::size_t i = 1; i < poses.size(); ++i) {
        // Taking every pose relative to scan 0 cancels a movement shared by the whole set: if all
        // the poses sit 5 m off in the same direction, the error is still 0. Scan 0 itself would
        // compare equal by construction, so the loop starts at 1. The metres and degrees may come
        // from different scans.
        const Geo::Pose got = poses[0].inverse() * poses[i], want = truth[0].inverse() * truth[i];
        metres = std::max(metres, Geo::translationDistance(got, want));
        degrees = std::max(degrees, Geo::rotationAngleDeg(got, want));
    }
}

// The pipeline written directly against Open3D, with the library's settings:
// voxel thinning, normals towards the scanner, the even samples, three ICP
// stages per pair, the information matrices and the pose graph.
std::vector<Geo::Pose> open3dDirect(const Input& in, const Geo::CloudRegistrationOptions& o)
{
    // cloud is the ICP target with all thinned points. sample and coarse are the sources, and in a
    // small scan they share the same cloud object instead of copying it.
    struct Prepared {
        std::shared_ptr<open3d::geometry::PointCloud> cloud, sample, coarse;
    };
    std::vector<Prepared> prepared;
    for (const auto& c : in.clouds) {
        open3d::geometry::PointCloud full;
        for (const auto& p : c.points)
            full.points_.push_back(p.cast<double>());
        Prepared p;
        p.cloud = full.VoxelDownSample(o.voxelSize);
        // Normals are estimated before the samples are drawn, and the target needs them for the
        // point-to-plane steps below. With a voxel of 0.05 m the search radius is 0.1 m, with at
        // most 30 neighbours.
        p.cloud->EstimateNormals(open3d::geometry::KDTreeSearchParamHybrid(2.0 * o.voxelSize, 30), true);
        // The points are still in the scan's own frame, so the scanner is at the origin.
        p.cloud->OrientNormalsTowardsCameraLocation(Eigen::Vector3d::Zero());
        const std::size_t n = p.cloud->points_.size();
        // The step is rounded up so that the sample stays within 20000 points. With n = 45000 it
        // is 64999 / 20000 = 3, which leaves 15000 points; the coarse step is 49999 / 5000 = 9,
        // which leaves 5000.
        p.sample = n > 20000 ? p.cloud->UniformDownSample((n + 19999) / 20000) : p.cloud;
        p.coarse = n > 5000 ? p.cloud->UniformDownSample((n + 4999) / 5000) : p.cloud;
        prepared.push_back(p);
    }
    // At the defaults this is min(0.5, 0.15) = 0.15 m. The overlap test, the information matrices
    // and the optimisation share it, so they agree on what counts as a matching point.
    const double near = std::min(o.maxSearchDistance, 3.0 * o.voxelSize);
    reg::PoseGraph graph;
    for (const auto& pose : in.stored)
        graph.nodes_.emplace_back(pose);
    for (std::size_t i = 0; i < prepared.size(); ++i)
        for (std::size_t j = i + 1; j < prepared.size(); ++j) {
            // t maps scan j into the frame of scan i, starting from the stored poses. Source,
            // target and edge direction below must all keep to this order.
            Eigen::Matrix4d t = in.stored[i].inverse() * in.stored[j];
            // Each stage starts from the previous result with a tighter limit, at the defaults
            // 0.5, 0.2 and 0.075 m. The wide stages use the coarse sample to save time, and the
            // last one uses the fuller sample.
            const std::vector<double> distances{o.maxSearchDistance, 4.0 * o.voxelSize, 1.5 * o.voxelSize};
            for (std::size_t k = 0; k < distances.size(); ++k)
                t = reg::RegistrationICP(k + 1 < distances.size() ? *prepared[j].coarse : *prepared[j].sample,
                                         *prepared[i].cloud, distances[k], t, reg::TransformationEstimationPointToPlane(),
                                         reg::ICPConvergenceCriteria(1e-6, 1e-6, o.maxIterations))
                        .transformation_;
            // A pair whose share of matched sample points is below minOverlap adds no edge, so a
            // poor match cannot pull on the graph.
            if (reg::EvaluateRegistration(*prepared[j].sample, *prepared[i].cloud, near, t).fitness_ < o.minOverlap)
                continue;
            // The edge runs from source j to target i, matching the direction of t. The false
            // marks it as certain, so the optimiser does not prune it.
            graph.edges_.emplace_back(static_cast<int>(j), static_cast<int>(i), t,
                                      reg::GetInformationMatrixFromPointClouds(*prepared[j].sample, *prepared[i].cloud,
                                                                               near, t),
                                      false, 1.0);
        }
    reg::GlobalOptimization(graph, reg::GlobalOptimizationLevenbergMarquardt(),
                            reg::GlobalOptimizationConvergenceCriteria(),
                            reg::GlobalOptimizationOption(near, 0.25, 1.0, 0));
    std::vector<Geo::Pose> poses;
    // Moves the whole solution so that scan 0 lands exactly on its stored pose: anchor times node
    // 0 gives stored[0]. The relative poses are unchanged.
    const Geo::Pose anchor = in.stored[0] * graph.nodes_[0].pose_.inverse();
    for (const auto& node : graph.nodes_)
        poses.push_back(anchor * node.pose_);
    return poses;
}

std::vector<Geo::Pose> ours(const Input& in, const Geo::CloudRegistrationOptions& o)
{
    std::vector<Geo::RegistrationScan> scans;
    // The scans hold pointers into in.clouds and not copies, so preparing them costs little of the
    // measured time.
    for (std::size_t i = 0; i < in.clouds.size(); ++i)
        scans.push_back({&in.clouds[i], in.stored[i], false});
    return Geo::registerClouds(scans, o).poses;
}

// The host's engine: the scans' points as the host holds them, converted,
// registered and judged (point statistics; no target statistics).
std::vector<Geo::Pose> hostEngine(const Input& in, const Geo::CloudRegistrationOptions& o)
{
    std::vector<Yx::EngineScan> scans;
    for (std::size_t i = 0; i < in.points.size(); ++i) {
        Yx::EngineScan s;
        s.uuid = Yx::Uuid::generate();
        s.name = "Scan " + std::to_string(i + 1);
        s.pose = in.stored[i];
        // The empty deleter makes this a borrowed pointer: the points stay owned by the Input, and
        // releasing the last reference frees nothing.
        s.points = std::shared_ptr<const Yx::ScanPoints>(&in.points[i], [](const Yx::ScanPoints*) {});
        scans.push_back(s);
    }
    Yx::RegistrationParameters p;
    p.method = Yx::RegistrationParameters::CLOUD_TO_CLOUD;
    // The same voxel size, iteration limit and search distance as the other two runs, so that the
    // times compare like with like.
    p.subsamplingC2C = o.voxelSize;
    p.maxIterationsC2C = o.maxIterations;
    p.maxSearchRadiusC2C = o.maxSearchDistance;
    p.calcTargetStatisticsC2C = false;
    Yx::EngineOutcome outcome;
    Yx::runRegistrationEngine(scans, p, {}, [](double) {}, [] { return false; }, outcome);
    return outcome.poses;
}

// Runs f repeat times and returns the middle time, the upper one for an even count: with 4 runs it
// is index 2, the third shortest. With repeat 1 it is a plain stopwatch. repeat must be at least
// 1, or there is no element to return.
template <class F>
double median(int repeat, F&& f)
{
    std::vector<double> times;
    for (int r = 0; r < repeat; ++r) {
        const auto start = Clock::now();
        f();
        times.push_back(seconds(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Silences Open3D's messages below errors, which would otherwise mix with the printed results.
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    int repeat = 3, width = 1440, height = 720;
    bool growth = false;
    // Arguments that are not recognised, or that lack their values, are passed over and the
    // defaults stay. A repeat count that is not a number becomes 0 and is then raised to 1, so the
    // medians have a time to pick.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--growth"))
            growth = true;
        else if (!std::strcmp(argv[i], "--grid") && i + 2 < argc) {
            width = std::atoi(argv[++i]);
            height = std::atoi(argv[++i]);
        }
    }
    const Geo::CloudRegistrationOptions options; // the settings' defaults: 0.05 m, 50 iterations, 0.5 m
    const Input in = makeInput(width, height, 3);
    std::size_t points = 0;
    for (const auto& c : in.clouds)
        points += c.points.size();
    std::printf("sample: 3 scans, %dx%d grid, %zu points\n", width, height, points);

    // Side by side, alternating, so that load on the machine falls on both.
    std::vector<Geo::Pose> direct, library, host;
    std::vector<double> td, tl, th;
    for (int r = 0; r < repeat; ++r) {
        // The clock is restarted before each of the three calls, so a time covers that pipeline's
        // own conversion of the input as well as its registration.
        auto start = Clock::now();
        direct = open3dDirect(in, options);
        td.push_back(seconds(start));
        start = Clock::now();
        library = ours(in, options);
        tl.push_back(seconds(start));
        start = Clock::now();
        host = hostEngine(in, options);
        th.push_back(seconds(start));
    }
    // Goes through pointers so that the three vectors themselves are sorted; the medians below
    // depend on it.
    for (auto* v : {&td, &tl, &th})
        std::sort(v->begin(), v->end());
    const double d = td[td.size() / 2], l = tl[tl.size() / 2], h = th[th.size() / 2];
    std::printf("cloud to cloud, median of %d: Open3D directly %.3f s, geometry library %.3f s (%.2fx), "
                "host engine %.3f s (%.2fx)\n",
                repeat, d, l, l / d, h, h / d);

    double m = 0, deg = 0;
    relativeError(in.stored, in.truth, m, deg);
    std::printf("accuracy (relative to scan 1, worst scan): stored %.4f m %.3f deg\n", m, deg);
    relativeError(direct, in.truth, m, deg);
    std::printf("  after Open3D directly   %.4f m %.3f deg\n", m, deg);
    relativeError(library, in.truth, m, deg);
    std::printf("  after cloud to cloud    %.4f m %.3f deg\n", m, deg);

    // Target-based: spheres found in each scan, matched and adjusted.
    std::vector<Geo::TargetScan> targets;
    Geo::TargetResult targetResult;
    // The lambda fills targets by reference for the solving step below, so detection has to run
    // first. Clearing at the start keeps a repeated run from adding the scans twice.
    const double detection = median(1, [&] {
        targets.clear();
        for (std::size_t i = 0; i < in.clouds.size(); ++i) {
            Geo::SphereDetectionOptions so;
            so.radii = {0.0725, 0.1};
            std::vector<Eigen::Vector3d> centres;
            for (const auto& s : Geo::detectSpheres(in.clouds[i], so))
                centres.push_back(s.centre);
            targets.push_back({centres, in.stored[i], false});
        }
    });
    const double solve = median(1, [&] { targetResult = Geo::registerTargets(targets, {}); });
    relativeError(targetResult.poses, in.truth, m, deg);
    std::printf("  after target-based      %.4f m %.3f deg (spheres per scan:", m, deg);
    for (const auto& t : targets)
        std::printf(" %zu", t.targets.size());
    std::printf("; detection %.3f s, solution %.4f s)\n", detection, solve);

    if (growth) {
        for (const auto& [w, hh] : {std::pair{720, 360}, std::pair{1440, 720}})
            for (int count : {3, 6, 12}) {
                // The input is generated outside the timed lambda. The scan counts matter because
                // pairs grow faster than scans: matching every pair, as open3dDirect does, means
                // 3, 15 and 66 pairs for 3, 6 and 12 scans.
                const Input g = makeInput(w, hh, count);
                std::vector<Geo::Pose> poses;
                const double t = median(1, [&] { poses = ours(g, options); });
                relativeError(poses, g.truth, m, deg);
                std::printf("growth: %2d scans at %dx%d: %.3f s (worst %.4f m %.3f deg)\n", count, w, hh, t, m, deg);
            }
    }
    return 0;
}

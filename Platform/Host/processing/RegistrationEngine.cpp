/*
 * Aligns a set of scans by detected spheres, by top view, by their point clouds, or by top view
 * followed by clouds. runRegistrationEngine converts the points once, passes the poses from one
 * stage to the next and turns the geometry results into statistics that name the scans. Results
 * refer to scans by index, so the order of `scans` must hold throughout. Sphere centres are kept
 * in a cache shared by all runs and guarded by a mutex. A stop request is reported through
 * outcome.cancelled, not as an error.
 */
#include "Host/processing/ClusterRegistration.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "Geometry/registration/CloudRegistration.h"
#include "Geometry/registration/TargetRegistration.h"
#include "Geometry/registration/TopViewRegistration.h"
#include "Geometry/targets/SphereDetection.h"

namespace Yx {

namespace {

// Valid as long as both the stamp and the radii match the request. There is one entry per scan, so
// a request with other radii replaces it.
struct CachedSpheres {
    long long stamp = 0;
    std::vector<double> radii;
    std::vector<Eigen::Vector3d> centres;
};

std::mutex sphereCacheMutex;
// Callers must hold sphereCacheMutex for as long as they use the returned map or an iterator into
// it.
std::map<Uuid, CachedSpheres>& sphereCache()
{
    static std::map<Uuid, CachedSpheres> cache;
    return cache;
}

ScanRef refOf(const EngineScan& scan)
{
    return {scan.uuid, scan.name};
}

Geo::CloudRegistrationOptions cloudOptions(const RegistrationParameters& p)
{
    Geo::CloudRegistrationOptions o;
    o.voxelSize = p.subsamplingC2C;
    o.maxIterations = p.maxIterationsC2C;
    o.maxSearchDistance = p.maxSearchRadiusC2C;
    return o;
}

// The pairs hold indexes into `scans`, so they must come from a call that was given the scans in
// this same order.
RV_1_1::SmartPtr<C2CRegStatisticsContainer> pointFigures(const std::vector<EngineScan>& scans,
                                                         const std::vector<Geo::PairStatistics>& pairs,
                                                         const RegistrationParameters& parameters)
{
    std::vector<C2CRegStatisticsContainer::Pair> list;
    for (const auto& s : pairs)
        list.push_back({refOf(scans[s.first]), refOf(scans[s.second]), s.overlap, s.meanError, s.rmsError, s.maxError,
                        s.correspondences});
    return RV_1_1::SmartPtr<C2CRegStatisticsContainer>(new C2CRegStatisticsContainer(std::move(list), parameters));
}

RV_1_1::SmartPtr<TargetTensionsField> targetFigures(const std::vector<EngineScan>& scans, const Geo::TargetResult& r,
                                                    const RegistrationParameters& parameters)
{
    std::vector<TargetTensionsField::Tension> list;
    for (const auto& t : r.tensions) {
        char name[32];
        // Targets are counted from 0 and shown from 1: target 0 becomes "Sphere 1".
        std::snprintf(name, sizeof name, "Sphere %zu", t.target + 1);
        list.push_back({name, refOf(scans[t.scan]), t.distance, t.vertical, t.horizontal, t.angle});
    }
    return RV_1_1::SmartPtr<TargetTensionsField>(new TargetTensionsField(std::move(list), parameters));
}

// Entry i belongs to scans[i]; forcedLinks and targetFigures rely on that. The progress is spread
// evenly over the scans: from 0 to 60 with four scans it reports 15, 30, 45 and 60.
std::vector<Geo::TargetScan> targetScans(const std::vector<EngineScan>& scans, const std::vector<Geo::Pose>& poses,
                                         const RegistrationParameters& parameters,
                                         const std::function<void(double)>& progress, double from, double to)
{
    std::vector<Geo::TargetScan> result;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        result.push_back({sphereCentres(scans[i].uuid, scans[i].pointsStamp, *scans[i].points, parameters.sphereRadii),
                          poses[i], scans[i].fixed});
        progress(from + (to - from) * static_cast<double>(i + 1) / static_cast<double>(scans.size()));
    }
    return result;
}

// The forced correspondences as links between detected targets: each
// centre names the nearest detection of its scan (within 5 cm).
std::vector<Geo::TargetOptions::Link> forcedLinks(const std::vector<EngineScan>& scans,
                                                  const std::vector<Geo::TargetScan>& targets,
                                                  const std::vector<ForcedCorrespondence>& forced)
{
    // Returns scans.size() for an unknown uuid, which the caller tests as "not found".
    const auto indexOf = [&](const Uuid& uuid) {
        for (std::size_t i = 0; i < scans.size(); ++i)
            if (scans[i].uuid == uuid)
                return i;
        return scans.size();
    };
    // Compares with the detected centres as they are, without a pose, so `centre` must be in the
    // scan's own coordinates. The limit shrinks with each hit: of detections 0.03 and 0.01 away
    // the second wins. One exactly 0.05 away does not count, and the number of targets is returned
    // when none is near enough.
    const auto nearest = [&](std::size_t scan, const Eigen::Vector3d& centre) {
        std::size_t best = targets[scan].targets.size();
        double bestDistance = 0.05;
        for (std::size_t t = 0; t < targets[scan].targets.size(); ++t)
            if ((targets[scan].targets[t] - centre).norm() < bestDistance) {
                bestDistance = (targets[scan].targets[t] - centre).norm();
                best = t;
            }
        return best;
    };
    std::vector<Geo::TargetOptions::Link> links;
    // A correspondence is dropped silently when one of its scans is not in this run or has no
    // detection near the given centre.
    for (const auto& f : forced) {
        const std::size_t a = indexOf(f.scanA), b = indexOf(f.scanB);
        if (a >= scans.size() || b >= scans.size())
            continue;
        const std::size_t ta = nearest(a, f.centreA), tb = nearest(b, f.centreB);
        if (ta < targets[a].targets.size() && tb < targets[b].targets.size())
            links.push_back({a, ta, b, tb});
    }
    return links;
}

} // namespace

Geo::ScanCloud toScanCloud(const ScanPoints& points)
{
    Geo::ScanCloud cloud;
    cloud.points.reserve(points.points.size());
    for (const auto& p : points.points)
        cloud.points.emplace_back(p.x, p.y, p.z);
    // The grid is taken over only when there is one index per point and both sides are positive;
    // otherwise the cloud goes on as plain points.
    if (points.gridIndex.size() == points.points.size() && points.width > 0 && points.height > 0) {
        cloud.gridIndex = points.gridIndex;
        cloud.width = points.width;
        cloud.height = points.height;
    }
    return cloud;
}

// Detection runs outside the lock, so that other scans are not held up. Two threads may then
// detect the same scan at once, and the later one overwrites the entry. The radii are compared in
// order, so {0.0725, 0.1} and {0.1, 0.0725} do not match.
std::vector<Eigen::Vector3d> sphereCentres(const Uuid& scan, long long pointsStamp, const ScanPoints& points,
                                           const std::vector<double>& radii)
{
    {
        std::lock_guard<std::mutex> lock(sphereCacheMutex);
        auto it = sphereCache().find(scan);
        if (it != sphereCache().end() && it->second.stamp == pointsStamp && it->second.radii == radii)
            return it->second.centres;
    }
    Geo::SphereDetectionOptions options;
    options.radii = radii;
    std::vector<Eigen::Vector3d> centres;
    for (const auto& sphere : Geo::detectSpheres(toScanCloud(points), options))
        centres.push_back(sphere.centre);
    std::lock_guard<std::mutex> lock(sphereCacheMutex);
    sphereCache()[scan] = {pointsStamp, radii, centres};
    return centres;
}

// The returned error is null on every path, so callers have to read outcome.cancelled and
// outcome.successful. Every scan's `points` must be set, since it is dereferenced without a test.
ErrorPtr runRegistrationEngine(const std::vector<EngineScan>& scans, const RegistrationParameters& parameters,
                               const std::vector<ForcedCorrespondence>& forced,
                               const std::function<void(double)>& progress, const std::function<bool()>& stop,
                               EngineOutcome& outcome)
{
    outcome = EngineOutcome{};
    for (const auto& s : scans)
        outcome.poses.push_back(s.pose);
    // The lists built by `input` point into this vector, so it must not grow or shrink after this
    // loop.
    std::vector<Geo::ScanCloud> clouds;
    for (const auto& s : scans)
        clouds.push_back(toScanCloud(*s.points));
    // Called anew for each stage, so that each one starts from the poses it is given while the
    // clouds are shared.
    const auto input = [&](const std::vector<Geo::Pose>& poses) {
        std::vector<Geo::RegistrationScan> list;
        for (std::size_t i = 0; i < scans.size(); ++i)
            list.push_back({&clouds[i], poses[i], scans[i].fixed});
        return list;
    };
    // Maps a stage's own 0 to 100 onto its share of the whole: in part(60, 75), 50 is reported as
    // 67.5.
    const auto part = [&](double from, double to) {
        return Geo::RegistrationMonitor{[&progress, from, to](double p) { progress(from + (to - from) * p / 100.0); },
                                        stop};
    };
    const int method = parameters.method;
    bool wantTargets = false;
    if (method == RegistrationParameters::TARGET) {
        auto targets = targetScans(scans, outcome.poses, parameters, progress, 0.0, 60.0);
        if (stop()) {
            outcome.cancelled = true;
            return nullptr;
        }
        Geo::TargetOptions options;
        options.forced = forcedLinks(scans, targets, forced);
        const Geo::TargetResult result = Geo::registerTargets(targets, options, part(60.0, 75.0));
        if (result.cancelled) {
            outcome.cancelled = true;
            outcome.poses.clear();
            for (const auto& s : scans)
                outcome.poses.push_back(s.pose);
            return nullptr;
        }
        outcome.poses = result.poses;
        outcome.connected = result.connected;
        outcome.targets = targetFigures(scans, result, parameters);
        if (parameters.calcPointStatisticsTB)
            outcome.points = pointFigures(scans, Geo::pairStatistics(input(outcome.poses), cloudOptions(parameters)),
                                          parameters);
    } else {
        double at = 0.0;
        if (method == RegistrationParameters::TOP_VIEW || method == RegistrationParameters::TOP_VIEW_AND_CLOUD_TO_CLOUD) {
            Geo::TopViewOptions options;
            options.cellSize = parameters.subsamplingTVB;
            options.reliability = parameters.reliabilityTVB;
            options.maxSearchDistance = parameters.maxSearchRadiusC2C;
            options.maxIterations = parameters.maxIterationsC2C;
            // Alone, the top view takes the progress up to 80; with a cloud stage to follow it
            // stops at 30, where that stage begins.
            const double end = method == RegistrationParameters::TOP_VIEW ? 80.0 : 30.0;
            const Geo::TopViewResult result = Geo::registerTopView(input(outcome.poses), options, part(0.0, end));
            if (result.cancelled) {
                outcome.cancelled = true;
                return nullptr;
            }
            outcome.poses = result.poses;
            outcome.connected = result.connected;
            at = end;
            wantTargets = parameters.calcTargetStatisticsTVB;
        }
        if (method == RegistrationParameters::TOP_VIEW) {
            // The statistics use the top view's own sampling size in place of the cloud one.
            Geo::CloudRegistrationOptions options = cloudOptions(parameters);
            options.voxelSize = parameters.subsamplingTVB;
            bool linked = false;
            outcome.points = pointFigures(scans, Geo::pairStatistics(input(outcome.poses), options, &linked), parameters);
            // Both the alignment and the overlap statistics must find the scans linked.
            outcome.connected = outcome.connected && linked;
        } else {
            // Any method other than TARGET and TOP_VIEW ends up here. In the combined method the
            // poses are the top view's result, otherwise the scans' own.
            const Geo::CloudRegistrationResult result =
                Geo::registerClouds(input(outcome.poses), cloudOptions(parameters), part(at, 90.0));
            if (result.cancelled) {
                outcome.cancelled = true;
                // After a top view stage the poses are no longer the scans' own, so a cancelled
                // run puts the starting ones back.
                outcome.poses.clear();
                for (const auto& s : scans)
                    outcome.poses.push_back(s.pose);
                return nullptr;
            }
            outcome.poses = result.poses;
            outcome.connected = result.connected;
            outcome.points = pointFigures(scans, result.pairs, parameters);
            // Overrides the top view's choice: the combined method follows the cloud setting.
            wantTargets = parameters.calcTargetStatisticsC2C;
        }
        // The tensions are measured at the final poses and do not change them. Centres already in
        // the cache are not detected again.
        if (wantTargets && !stop()) {
            auto targets = targetScans(scans, outcome.poses, parameters, progress, 90.0, 99.0);
            outcome.targets = targetFigures(scans, Geo::targetTensionsAt(targets, 0.1), parameters);
        }
    }
    if (stop()) {
        outcome.cancelled = true;
        return nullptr;
    }
    // Figures that were not computed do not count against the result; scans that are not connected
    // always do.
    outcome.successful = outcome.connected && (!outcome.points || outcome.points->allAcceptable()) &&
                         (!outcome.targets || outcome.targets->allAcceptable());
    progress(100.0);
    return nullptr;
}

} // namespace Yx

/*
 * Turns a scan's raw points into filtered points and a list of detected targets, then stores both
 * in the scan. processPoints() does the computing without touching the model: the grid filters run
 * first, then three detectors and the caller's side work run on threads of their own.
 * runProcessing() wraps it for a scan object, using the side work to write the spatial file under
 * a temporary name. Only when all of that has succeeded does it rename the file and call
 * applyToScan() under the model lock.
 */
#include "Host/processing/PreProcessScan.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <future>

#include "Geometry/octree/Octree.h"
#include "Geometry/targets/CheckerboardDetection.h"
#include "Geometry/targets/PlaneDetection.h"
#include "Geometry/targets/SphereDetection.h"
#include "Host/model/TargetObjects.h"
#include "Zeduvo/CancelInfo.h"

namespace Yx::PreProcessScan {

namespace {

// A null cancel object means the run cannot be cancelled.
bool canceled(const ICancelInfo* cancel)
{
    return cancel && cancel->isCanceled();
}

// Copies position and intensity. A grid index whose length differs from the point count is left
// out, and processPoints() drops it from its output by the same test.
Geo::ScanCloud toCloud(const ScanPoints& points)
{
    Geo::ScanCloud cloud;
    cloud.width = points.width;
    cloud.height = points.height;
    cloud.points.reserve(points.points.size());
    cloud.intensity.reserve(points.points.size());
    for (const ScanPoint& p : points.points) {
        cloud.points.emplace_back(p.x, p.y, p.z);
        cloud.intensity.push_back(p.intensity);
    }
    if (points.gridIndex.size() == points.points.size())
        cloud.gridIndex = points.gridIndex;
    return cloud;
}

// Formats up to three numbers, all as double, so counts are cast by the caller and printed with
// %.0f. Arguments the format does not use are ignored, and text beyond 255 characters is cut.
std::string line(const char* format, double a = 0, double b = 0, double c = 0)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return std::string(buffer) + "\n";
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Dividing the limit by the height avoids a product that could overflow, and 3ull widens the left
// side to 64 bits. For height 10000 the quotient is 214748: width 71582 gives 214746 and passes,
// 71583 gives 214749 and fails. Height 0 is answered first, as it cannot be a divisor.
bool gridFits(uint32_t width, uint32_t height)
{
    if (height == 0)
        return true;
    return 3ull * width <= static_cast<unsigned long long>(INT32_MAX / static_cast<long long>(height));
}

int processPoints(const ScanPoints& points, const PreprocessOptions& options, const ICancelInfo* cancel, Output& out,
                  const SideWork& sideWork)
{
    // Both early returns come before out is reset, so they leave the caller's output as it was.
    if (options.gridSizeCheck && !gridFits(points.width, points.height))
        return RESULT_GRID_TOO_LARGE;
    if (canceled(cancel))
        return RESULT_CANCELED;
    out = Output{};
    out.pointsBefore = points.points.size();
    auto start = std::chrono::steady_clock::now();

    const Geo::ScanCloud cloud = toCloud(points);
    const Geo::GridFilterResult filtered = Geo::runGridFilters(cloud, options.filters, cancel);
    if (filtered.canceled)
        return RESULT_CANCELED;
    out.points.width = points.width;
    out.points.height = points.height;
    out.points.hasColor = points.hasColor;
    out.points.points.reserve(filtered.kept);
    const bool withGrid = points.gridIndex.size() == points.points.size();
    for (size_t i = 0; i < points.points.size(); ++i) {
        if (!filtered.keep[i])
            continue;
        out.points.points.push_back(points.points[i]);
        if (withGrid)
            out.points.gridIndex.push_back(points.gridIndex[i]);
    }
    out.log += line("Filters: %.0f of %.0f points kept (%.1f ms)", double(filtered.kept), double(out.pointsBefore),
                    millisecondsSince(start));
    out.log += line("  distance %.0f, dark %.0f, edge %.0f", double(filtered.byDistance), double(filtered.byDark),
                    double(filtered.byEdge));
    out.log += line("  stray %.0f, old edge %.0f", double(filtered.byStray), double(filtered.byOldEdge));
    if (canceled(cancel))
        return RESULT_CANCELED;

    // The detectors only read the filtered cloud: they run at the same time.
    const Geo::ScanCloud kept = Geo::applyMask(cloud, filtered.keep);
    // The clock restarts once for all detectors. Each time in the log runs from this common start,
    // so the times overlap and do not add up to the run's length.
    start = std::chrono::steady_clock::now();
    // Side work reads out.points on its own thread, so this thread must not change them before
    // side.get(). The tasks capture locals by reference; a future from std::async waits in its
    // destructor, so even if a get() throws, the tasks end before those locals are destroyed.
    auto side = std::async(std::launch::async, [&]() -> ErrorPtr { return sideWork ? sideWork(out.points) : nullptr; });
    auto spheres = std::async(std::launch::async, [&] {
        std::vector<Geo::DetectedSphere> found;
        // Without radii the search is skipped, yet the log still reports 0 spheres, since that
        // line depends on findSpheres alone.
        if (options.findSpheres && !options.sphereRadii.empty()) {
            Geo::SphereDetectionOptions sphereOptions;
            sphereOptions.radii = options.sphereRadii;
            found = Geo::detectSpheres(kept, sphereOptions, cancel);
        }
        return std::pair(found, millisecondsSince(start));
    });
    auto planes = std::async(std::launch::async, [&] {
        std::vector<Geo::Plane> found;
        if (options.findPlanes)
            found = Geo::detectPlanes(kept, Geo::PlaneOptions{}, cancel);
        return std::pair(found, millisecondsSince(start));
    });
    auto boards = std::async(std::launch::async, [&] {
        std::vector<Geo::Checkerboard> found;
        if (options.findCheckerboards)
            found = Geo::detectCheckerboards(kept, Geo::CheckerboardOptions{}, cancel);
        return std::pair(found, millisecondsSince(start));
    });
    // All four tasks are joined before any result is judged, so no return below leaves one
    // running.
    const auto [sphereList, sphereMs] = spheres.get();
    const auto [planeList, planeMs] = planes.get();
    const auto [boardList, boardMs] = boards.get();
    const ErrorPtr sideError = side.get();
    // Cancel is tested before the side work's error, so a cancelled run reports RESULT_CANCELED
    // even if writing failed too.
    if (canceled(cancel))
        return RESULT_CANCELED;
    if (sideError)
        return RESULT_WRITE_FAILED;

    // Numbering starts at 1 for each kind. The order of the parameters is what readers of the
    // target rely on, and it differs by kind: spheres end with rms then inliers, planes with
    // inliers then rms.
    int number = 0;
    for (const Geo::DetectedSphere& s : sphereList)
        out.targets.push_back({ScanTarget::SPHERE, "Sphere " + std::to_string(++number),
                               {s.centre.x(), s.centre.y(), s.centre.z(), s.radius, s.rms, double(s.inliers)}});
    if (options.findSpheres)
        out.log += line("Spheres: %.0f found (%.1f ms)", double(sphereList.size()), sphereMs);
    number = 0;
    for (const Geo::Plane& p : planeList)
        out.targets.push_back({ScanTarget::PLANE, "Plane " + std::to_string(++number),
                               {p.normal.x(), p.normal.y(), p.normal.z(), p.offset, p.centroid.x(), p.centroid.y(),
                                p.centroid.z(), double(p.inliers), p.rms}});
    if (options.findPlanes)
        out.log += line("Planes: %.0f found (%.1f ms)", double(planeList.size()), planeMs);
    number = 0;
    for (const Geo::Checkerboard& b : boardList) {
        // Seven fixed values come first, then three per corner, so a board with four corners has
        // 19 parameters.
        std::vector<double> parameters = {b.center.x(), b.center.y(), b.center.z(), b.normal.x(),
                                          b.normal.y(), b.normal.z(), b.squareSize};
        for (const Eigen::Vector3d& c : b.corners)
            parameters.insert(parameters.end(), {c.x(), c.y(), c.z()});
        out.targets.push_back({ScanTarget::CHECKERBOARD, "Checkerboard " + std::to_string(++number),
                               std::move(parameters)});
    }
    if (options.findCheckerboards)
        out.log += line("Checkerboards: %.0f found (%.1f ms)", double(boardList.size()), boardMs);
    return RESULT_DONE;
}

// Replaces the last extension or adds one if there is none: "a.pts" and "a" both give "a.qcl".
std::filesystem::path spatialFileFor(const std::filesystem::path& pointFile)
{
    std::filesystem::path file = pointFile;
    return file.replace_extension(".qcl");
}

ErrorPtr writeSpatialFile(const std::filesystem::path& file, const ScanPoints& points)
{
    // Standard exceptions become an error value here, which is how SideWork reports a failure to
    // processPoints().
    try {
        Geo::Octree::writeScanFile(file, toCloud(points), Geo::Pose::Identity());
    } catch (const std::exception& e) {
        return std::make_unique<WriteError>(file.string(), e.what(), nullptr);
    }
    return nullptr;
}

void applyToScan(PtSetObject& scan, Output&& out)
{
    // A new run's targets replace the earlier run's.
    std::vector<Object*> earlier;
    // Collected first and removed afterwards, because removeChild() changes the list this loop
    // walks. Children that are not targets stay.
    for (const auto& child : scan.getChildren())
        if (dynamic_cast<ScanTarget*>(child.get()))
            earlier.push_back(child.get());
    for (Object* child : earlier)
        scan.removeChild(child);
    for (FoundTarget& t : out.targets) {
        RV_1_1::SmartPtr<ScanTarget> target(new ScanTarget(RV_1_1::String::fromUTF8(t.name)));
        target->setTarget(t.kind, std::move(t.parameters));
        scan.addChild(target);
    }
    // The points are moved into a new shared object, so anyone still holding the earlier pointer
    // keeps the old points unchanged.
    scan.setPoints(std::make_shared<const ScanPoints>(std::move(out.points)));
}

int runProcessing(const RV_1_1::SmartPtr<Object>& object, int /*extractBehavior*/, bool /*force*/,
                  const PreprocessOptions& options, const std::shared_ptr<ICancelInfo>& cancel)
{
    RV_1_1::SmartPtr<PtSetObject> scan = RV_1_1::dynamicCast<PtSetObject>(object);
    if (!scan)
        return RESULT_NO_SCAN;
    ErrorPtr error;
    std::shared_ptr<const ScanPoints> points = scan->points(&error);
    if (!points)
        return RESULT_READ_FAILED;
    Output out;
    const std::filesystem::path pointFile = scan->getPointFile();
    // Written under another name first: a canceled or failed run leaves the
    // scan's point cloud file as it was.
    const bool withSpatial = options.createScanPointClouds && !pointFile.empty();
    // The suffix is appended, giving "a.qcl.processing" in the same directory, so the later rename
    // stays within one file system. Without a point file the name has no meaning, and withSpatial
    // keeps it from being used.
    std::filesystem::path spatialTemporary = spatialFileFor(pointFile);
    spatialTemporary += ".processing";
    SideWork spatial;
    // Capturing by reference is enough, as processPoints() waits for the side work before it
    // returns.
    if (withSpatial)
        spatial = [&](const ScanPoints& filtered) { return writeSpatialFile(spatialTemporary, filtered); };
    const int code = processPoints(*points, options, cancel.get(), out, spatial);
    std::error_code ec;
    if (code != RESULT_DONE) {
        // The file may not exist if the run stopped before the side work began; the error_code
        // form lets that pass without an exception.
        if (withSpatial)
            std::filesystem::remove(spatialTemporary, ec);
        return code;
    }
    if (withSpatial) {
        // The rename comes before the scan is changed: if it fails, the scan keeps its points and
        // targets.
        std::filesystem::rename(spatialTemporary, spatialFileFor(pointFile), ec);
        if (ec) {
            std::filesystem::remove(spatialTemporary, ec);
            return RESULT_WRITE_FAILED;
        }
    }
    ModelContext* context = findContextOf(scan.get());
    // Locked only now, so the long computation does not hold up other users of the model. A scan
    // without a context has no model lock to take.
    AllocMain lock(context != nullptr, context);
    applyToScan(*scan, std::move(out));
    if (context)
        context->setModified(true);
    return RESULT_DONE;
}

} // namespace Yx::PreProcessScan

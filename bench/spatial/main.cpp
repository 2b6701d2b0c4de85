// spatial_bench: the moving-objects filter on the sample's three scans (time
// and truth figures), the project point cloud build of 10 scans of about 1M
// points beside Open3D's voxel down-sampling of the same points at the same
// distance (rate, resident memory growth), and a box query returning about
// 1M points of that database.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <open3d/geometry/PointCloud.h>

#include "../BenchTiming.h"
#include "Geometry/octree/Octree.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/MovingObjectsFilter.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::millisSince;

namespace {

// Measures three spatial operations on one generated scene and prints each figure beside its
// target. filterBench scores the moving-objects filter against the scene's known movers, ppcBench
// builds a point database from ten placed scans, and queryBench reads that database back. The
// database file is the only link between the last two, so a build has to come before the query.
// Memory growth is found by reading the process's resident size before the build and sampling it
// from a thread while the build runs.
long rssKb()
{
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    // statm counts in pages, so the count is scaled by the page size: 2560 pages of 4096 bytes
    // give 2560 * 4 = 10240 kB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident size while it lives; peak() is the largest seen.
class RssWatch {
public:
    RssWatch() : peak_(rssKb()), thread_([this] {
        while (!stop_) {
            // Only this thread writes peak_ after construction, so the separate load and store
            // cannot lose another thread's update.
            peak_ = std::max(peak_.load(), rssKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~RssWatch() { stopNow(); }
    // Ends the sampling and returns the peak, including one last reading for growth since the
    // final sample. The destructor calls it again, which does no harm because the thread is no
    // longer joinable by then.
    long stopNow()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return std::max(peak_.load(), rssKb());
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_;
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread reads stop_ and peak_ as soon as it starts.
    std::thread thread_;
};

Geo::Pose poseOf(const std::array<double, 16>& m) { return Geo::poseFromRowMajor(m.data()); }

void filterBench(const Yx::SampleScene::Scene& scene)
{
    std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> scans;
    for (const auto& s : scene.scans) {
        RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(RV_1_1::String::fromUTF8(s.name)));
        auto p = std::make_shared<Yx::ScanPoints>();
        p->width = s.width;
        p->height = s.height;
        for (const auto& q : s.points)
            p->points.push_back({q.x, q.y, q.z, q.intensity, q.r, q.g, q.b});
        p->gridIndex = s.gridIndex;
        scan->setPoints(p);
        Yx::Mat4 m;
        // The filter gets the stored poses and not the true ones, so its score includes the effect
        // of their misalignment.
        std::copy(s.storedPose.begin(), s.storedPose.end(), m.begin());
        scan->setTransformation(m);
        scans.push_back(scan);
    }
    RV_1_1::SmartPtr<Yx::OcclusionBasedFilter> filter(new Yx::OcclusionBasedFilter());
    filter->sensitivity = 0.2f;
    Yx::PairwiseFilterFramework framework(scans, filter,
                                          RV_1_1::SmartPtr<Yx::ScanOverlapCalculator>(new Yx::ScanOverlapCalculator(0.75, 100000)));
    framework.maxRefScans = 2;
    framework.overlapThreshold = 0.30;
    // Only execute is timed; converting the scans and setting up the filter stay outside.
    const auto start = Clock::now();
    framework.execute();
    const double ms = millisSince(start);
    std::size_t moving = 0, movingGone = 0;
    double worstStatic = 1.0;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const auto& truth = scene.scans[i];
        const auto kept = scans[i]->points();
        // Removal shifts positions in the point list, so surviving points are recognised by their
        // grid cell. The truth lists movers by position in the unfiltered scan, and
        // truth.gridIndex[k] links the two: if point 7 lies in cell 4123, it survived when 4123 is
        // among the kept cells.
        const std::set<std::uint32_t> cells(kept->gridIndex.begin(), kept->gridIndex.end());
        const std::set<std::uint32_t> movers(truth.movingPoints.begin(), truth.movingPoints.end());
        std::size_t statics = 0, staticKept = 0;
        for (std::uint32_t k = 0; k < truth.points.size(); ++k) {
            const bool stays = cells.count(truth.gridIndex[k]) > 0;
            if (movers.count(k)) {
                ++moving;
                movingGone += stays ? 0 : 1;
            } else {
                ++statics;
                staticKept += stays ? 1 : 0;
            }
        }
        const double share = double(staticKept) / double(statics);
        // The lowest share is reported, so one badly filtered scan cannot hide behind the average
        // of the others.
        worstStatic = std::min(worstStatic, share);
        std::printf("  scan %zu: %zu points, %llu removed, static kept %.3f %%\n", i + 1, truth.points.size(),
                    static_cast<unsigned long long>(framework.removedPoints()[i]), 100.0 * share);
    }
    std::printf("moving-objects filter, 3 scans as stored (sensitivity 0.2, overlap 30 %%, 2 references): "
                "%.0f ms (target < 2000); moving box removed %.2f %% of %zu (target >= 95); static kept, "
                "worst scan %.3f %% (target >= 99.5)\n",
                ms, 100.0 * double(movingGone) / double(moving), moving, 100.0 * worstStatic);
}

struct Placed {
    const Yx::SampleScene::Scan* scan;
    Geo::Pose pose;
};

void ppcBench(const Yx::SampleScene::Scene& scene, const fs::path& dir, double distance)
{
    // Ten scans: the three scans at their poses and shifted copies beside
    // the room (each copy a room of its own), ~1M points each.
    std::vector<Geo::ScanCloud> clouds;
    for (const auto& s : scene.scans) {
        Geo::ScanCloud c;
        for (const auto& q : s.points) {
            c.points.emplace_back(q.x, q.y, q.z);
            c.intensity.push_back(q.intensity);
        }
        clouds.push_back(std::move(c));
    }
    // Each entry is a scan index and a pose, so ten placements share the points of the three
    // clouds in memory. k = 7 gives scan 7 % 3 = 1, shifted along x by 12 * (7 / 3) = 24 m; k = 9
    // gives scan 0 shifted by 36 m.
    std::vector<std::pair<std::size_t, Geo::Pose>> placed;
    for (int k = 0; k < 10; ++k) {
        Geo::Pose pose = poseOf(scene.scans[k % 3].truePose);
        pose(0, 3) += 12.0 * (k / 3);
        placed.emplace_back(k % 3, pose);
    }
    std::size_t total = 0, largest = 0;
    for (const auto& p : placed) {
        total += clouds[p.first].points.size();
        largest = std::max(largest, clouds[p.first].points.size());
    }
    const fs::path file = dir / "bench.qcl";

    // Read after the input clouds exist, so that they do not count as growth of the build.
    const long base = rssKb();
    RssWatch watch;
    const auto start = Clock::now();
    Geo::Octree::BuildParams params;
    params.minPointDistance = distance;
    Geo::Octree::Builder builder(file, params);
    for (const auto& p : placed)
        builder.addScan(clouds[p.first], p.second);
    // finish belongs inside the timing, as the build is complete only once it has returned the
    // stored count.
    const std::uint64_t stored = builder.finish();
    const double ms = millisSince(start);
    // Sampling stops here so that the large Open3D cloud below stays out of the peak.
    const long peak = watch.stopNow();

    // Open3D: the same points in one cloud (made outside the timing), voxel
    // down-sampled at the same distance.
    double o3dMs = 0;
    std::size_t o3dPoints = 0;
    // Voxel down-sampling needs a positive voxel size, so a build at distance 0 has no
    // counterpart, and the ratio is left out of the output as well.
    if (distance > 0) {
        open3d::geometry::PointCloud cloud;
        cloud.points_.reserve(total);
        for (const auto& p : placed)
            for (const auto& q : clouds[p.first].points)
                cloud.points_.push_back(p.second.topLeftCorner<3, 3>() * q.cast<double>() + p.second.topRightCorner<3, 1>());
        const auto o3dStart = Clock::now();
        auto down = cloud.VoxelDownSample(distance);
        o3dMs = millisSince(o3dStart);
        o3dPoints = down->points_.size();
    }
    const double hostScanMb = double(largest) * sizeof(Yx::ScanPoint) / 1e6 + double(largest) * 4 / 1e6;
    // Points per millisecond divided by 1000 are millions per second: 10,000,000 points in 2000 ms
    // give 5.00.
    std::printf("project point cloud, 10 scans, %zu points, MinPointDistance %.3f m: %.0f ms, %.2f M points/s "
                "(target >= 5), %llu stored",
                total, distance, ms, double(total) / ms / 1e3, static_cast<unsigned long long>(stored));
    if (distance > 0)
        std::printf("; Open3D voxel down-sampling %.0f ms (%zu points), ratio %.2f (target <= 2)", o3dMs, o3dPoints,
                    ms / o3dMs);
    std::printf("; resident growth %.1f MB, largest scan in memory %.1f MB (target growth < %.1f MB)\n",
                double(peak - base) / 1024.0, hostScanMb, 2 * hostScanMb);
}

void queryBench(const fs::path& file)
{
    const auto reader = Geo::Octree::Reader::open(file);
    const Eigen::AlignedBox3d b = reader->bounds();
    // A slab along x holding about 1M points.
    double lo = 0, hi = 1;
    Eigen::AlignedBox3d box;
    std::size_t n = 0;
    // Bisects the slab's width as a fraction of the bounds, which works because a wider slab never
    // holds fewer points. If half the width returns 4M points, hi becomes 0.5 and the next try is
    // 0.25. The search ends within 1 % of a million, or after 30 halvings; a database with too few
    // points ends with a slab of nearly the full width.
    for (int it = 0; it < 30; ++it) {
        const double mid = (lo + hi) / 2;
        box = Eigen::AlignedBox3d(b.min(), Eigen::Vector3d(b.min().x() + mid * b.sizes().x(), b.max().y(), b.max().z()));
        Geo::Octree::PointSet s;
        n = reader->queryBox(box, -1, s);
        if (n > 1010000)
            hi = mid;
        else if (n < 990000)
            lo = mid;
        else
            break;
    }
    std::vector<double> times;
    // Repeats the box the search ended on, so the same region has been read before the first timed
    // run. A new PointSet each time makes every run pay for its own result storage.
    for (int i = 0; i < 7; ++i) {
        Geo::Octree::PointSet s;
        const auto start = Clock::now();
        n = reader->queryBox(box, -1, s);
        times.push_back(millisSince(start));
    }
    std::printf("box query returning %zu points: median %.1f ms of 7 (target < 100)\n", n, bench::median(times));
}

} // namespace

int main()
{
    // The process id keeps two runs at the same time from writing to the same directory.
    const fs::path dir = fs::temp_directory_path() / ("spatial-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto scene = Yx::SampleScene::generate();
    filterBench(scene);
    ppcBench(scene, dir, 0.01);
    // Uses the same file path as the build before it, so the query below opens what this second
    // build, with distance 0, has left.
    ppcBench(scene, dir, 0.0);
    queryBench(dir / "bench.qcl");
    // The reader is local to queryBench and already gone, so the directory is removed after its
    // last user.
    fs::remove_all(dir);
    return 0;
}

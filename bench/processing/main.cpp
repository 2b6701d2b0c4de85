// processing_bench: the scan processing job on the sample project (three
// scans of about 850,000 points, every filter, sphere and plane detection,
// checkerboards and the scan point cloud file on):
//   1. one scan processed in the host and by the worker program, rounds
//      alternated on fresh copies of the project, median times side by side;
//   2. the three scans as three worker jobs at once against one after another;
//   3. sphere detection alone on the sample's first scan at 1M and at 10M points.
// Jobs run through the job service as the route runs them (no HTTP); the
// scans' start delay is set to none and registration after processing is off,
// so that only the processing is timed.
//
//   processing_bench [--rounds N] [--skip-10m]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Geometry/targets/SphereDetection.h"
#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Servex/frame/JobService.h"
#include "Servex/processing/ScanProcessingHttpJob.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Bench {
    Yx::HostRuntime runtime{Yx::HostRuntime::Options{}};
    Yx::JobService jobs{1 << 30};
    fs::path base = fs::temp_directory_path() / ("servex-processing-bench-" + std::to_string(::getpid()));
    fs::path sample = base / "sample";
    int copies = 0;

    Bench()
    {
        fs::remove_all(base);
        if (Yx::SampleProject::write(sample))
            throw std::runtime_error("cannot write the sample project");
        jobs.registerJob(Yx::ScanProcessingHttpJob::JOB_TYPE, Yx::ScanProcessingHttpJob::perform,
                         Yx::ScanProcessingHttpJob::resourceEstimate, Yx::ScanProcessingHttpJob::startupDelay);
    }
    ~Bench()
    {
        runtime.app().closeProject();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // A fresh copy of the sample, opened; its scans.
    std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> open()
    {
        runtime.app().closeProject();
        const fs::path dir = base / ("copy-" + std::to_string(++copies));
        fs::copy(sample, dir, fs::copy_options::recursive);
        if (runtime.app().openProject(
                RV_1_1::String::fromUTF8((dir / (Yx::SampleProject::PROJECT_NAME + ".rvproj")).string())) != 0)
            throw std::runtime_error("cannot open the sample project");
        auto scans = Yx::collectScans(*runtime.models().context(Yx::Models::CURRENT)->root());
        for (auto& scan : scans)
            scan->setScanResolution(64); // no start delay between the timed jobs
        return scans;
    }

    void nodes(bool on) { runtime.app().ensureAttribute(Yx::APP_ATTR_MULTI_NODE_PROCESSING)->setValue(on); }

    Yx::Uuid start(const Yx::PtSetObject& scan)
    {
        Json::Value parameters;
        parameters["ObjectUuid"] = scan.getUuid().str();
        parameters["Force"] = false;
        parameters["Settings"]["Processing.FindPlanes"] = true;
        parameters["Settings"]["Processing.AutoRegistration"] = false; // the processing alone
        Yx::Uuid id;
        Json::Value job;
        if (jobs.createJob(Yx::ScanProcessingHttpJob::JOB_TYPE, parameters, id, job))
            throw std::runtime_error("job refused");
        return id;
    }

    void wait(const std::vector<Yx::Uuid>& ids)
    {
        for (const Yx::Uuid& id : ids)
            for (;;) {
                Json::Value job;
                jobs.getJobDetails(id, job);
                if (job["Status"] == "Finished") {
                    if (!job["Error"].isNull())
                        throw std::runtime_error("job failed: " + job["Error"].toStyledString());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
    }

    double timeOne(bool onNode)
    {
        auto scans = open();
        nodes(onNode);
        const auto t0 = Clock::now();
        wait({start(*scans[0])});
        return seconds(Clock::now() - t0);
    }
};

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    bool skip10m = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--skip-10m"))
            skip10m = true;
    }
#ifdef NODE_RUNNER
    if (!std::getenv("KAVEN_NODE_RUNNER"))
        ::setenv("KAVEN_NODE_RUNNER", NODE_RUNNER, 1);
#endif
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    try {
        Bench bench;
        std::vector<double> local, node;
        for (int r = 0; r < rounds; ++r) {
            local.push_back(bench.timeOne(false));
            node.push_back(bench.timeOne(true));
        }
        std::printf("one scan, local run:  median %.3f s (best %.3f)\n", median(local),
                    *std::min_element(local.begin(), local.end()));
        std::printf("one scan, node run:   median %.3f s (best %.3f)\n", median(node),
                    *std::min_element(node.begin(), node.end()));
        std::printf("node - local:         %.3f s\n", median(node) - median(local));

        std::vector<double> together, sequential;
        for (int r = 0; r < std::max(1, rounds / 2); ++r) {
            auto scans = bench.open();
            bench.nodes(true);
            auto t0 = Clock::now();
            bench.wait({bench.start(*scans[0]), bench.start(*scans[1]), bench.start(*scans[2])});
            together.push_back(seconds(Clock::now() - t0));
            scans = bench.open();
            t0 = Clock::now();
            for (auto& scan : scans)
                bench.wait({bench.start(*scan)});
            sequential.push_back(seconds(Clock::now() - t0));
        }
        std::printf("three node jobs at once:      median %.3f s\n", median(together));
        std::printf("three node jobs in a row:     median %.3f s\n", median(sequential));
        std::printf("speed-up:                     %.2fx\n", median(sequential) / median(together));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "processing_bench: %s\n", e.what());
        return 1;
    }

    // Sphere detection alone, at the sample's density and a denser grid.
    for (auto [width, height] : skip10m ? std::vector<std::pair<int, int>>{{1440, 720}}
                                        : std::vector<std::pair<int, int>>{{1440, 720}, {4560, 2280}}) {
        Yx::SampleScene::Options options;
        options.gridWidth = width;
        options.gridHeight = height;
        const Yx::SampleScene::Scene scene = Yx::SampleScene::generate(options);
        const Yx::SampleScene::Scan& s = scene.scans[0];
        Geo::ScanCloud cloud;
        cloud.width = static_cast<uint32_t>(s.width);
        cloud.height = static_cast<uint32_t>(s.height);
        for (const auto& p : s.points) {
            cloud.points.emplace_back(p.x, p.y, p.z);
            cloud.intensity.push_back(p.intensity);
        }
        cloud.gridIndex = s.gridIndex;
        Geo::SphereDetectionOptions sphereOptions;
        sphereOptions.radii = {Yx::SampleScene::SPHERE_RADIUS};
        std::vector<double> times;
        size_t found = 0;
        for (int r = 0; r < 3; ++r) {
            const auto t0 = Clock::now();
            found = Geo::detectSpheres(cloud, sphereOptions).size();
            times.push_back(seconds(Clock::now() - t0));
        }
        std::printf("sphere detection, %zu points (%d x %d): median %.3f s, %zu spheres\n", cloud.points.size(),
                    width, height, median(times), found);
    }
    return 0;
}

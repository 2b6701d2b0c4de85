// extent_bench: GET /kv/v1/view3dprojectpointcloudextent on the real host
// against the echo route, at 64 connections, alternated in one run. The
// sample project is written to a temporary directory and opened, and a 3D
// view of its root becomes the lead view; its scans' points are loaded
// before the runs, so each extent request measures the kept scan boxes
// under the model lock.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "../LoadGenerator.h"
#include "../RealHost.h"
#include "Host/app/AppInterface.h"
#include "Host/model/Models.h"
#include "Host/project/SampleProject.h"

namespace fs = std::filesystem;

namespace {

// Runs one blocking load at a fixed 64 connections, so the echo and extent runs differ only in
// their request. body is read at index 0 and must not be null; pass "" for a request without a
// body, which leaves the content type empty too.
bench::LoadResult load(uint16_t port, const char* method, const char* target, const char* body, double seconds)
{
    bench::LoadPlan plan;
    plan.port = port;
    plan.method = method;
    plan.target = target;
    plan.contentType = body[0] ? "text/plain" : "";
    plan.body = body;
    plan.connections = 64;
    // The cast drops any fraction of a millisecond: 3.0 s becomes 3000 ms.
    plan.duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return bench::runLoad(plan);
}

} // namespace

int main(int argc, char** argv)
{
    // atof gives 0 for text that is not a number, so such an argument ends up at the 0.2 s floor
    // instead of being refused.
    const double seconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 3.0;
    // The process id in the name keeps two benches running at once from deleting each other's
    // project.
    const fs::path dir = fs::temp_directory_path() / ("servex-extent-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    int status = 0;
    try {
        // The host lives inside the try block, so it is destroyed before the directory is removed
        // at the end, also when an exception is thrown.
        bench::RealHost host;
        if (Yx::ErrorPtr e = Yx::SampleProject::write(dir))
            throw std::runtime_error("cannot write the sample project: " + e->toJson().toStyledString());
        Yx::AppInterface* app = Yx::Models::getOrCreate()->appInterface();
        // The null test comes first and short-circuits the call; openProject reports success as 0.
        if (!app
            || app->openProject(RV_1_1::String::fromUTF8((dir / (Yx::SampleProject::PROJECT_NAME + ".rvproj")).string()))
                   != 0)
            throw std::runtime_error("cannot open the sample project");
        RV_1_1::SmartPtr<Yx::Object> root = Yx::Models::getOrCreate()->context(Yx::Models::CURRENT)->root();
        if (!app->create3dView(root, nullptr, false, 0))
            throw std::runtime_error("cannot open a 3D view of the project");

        // One request before the load proves the route answers 200, and its body is the extent
        // printed above the table.
        std::string reply, what;
        if (!bench::probe(host.port(), "/kv/v1/view3dprojectpointcloudextent", "", "", reply, what, "GET"))
            throw std::runtime_error("the extent does not answer 200: " + what);
        std::printf("extent_bench: sample project, 3D view of its root; extent %s\n", reply.c_str());
        std::printf("%-10s %12s %10s %10s %8s\n", "route", "requests/s", "p50 us", "p99 us", "errors");
        // Rates are summed over both rounds, and the ratio is taken from the sums. Echo at 40000
        // and 44000 with extent at 21000 twice gives 42000 / 84000 = 0.50.
        double echoRate = 0, extentRate = 0;
        for (int round = 0; round < 2; ++round) {
            const bench::LoadResult echo = load(host.port(), "POST", "/kv/v1/echo", "hello", seconds);
            const bench::LoadResult extent =
                load(host.port(), "GET", "/kv/v1/view3dprojectpointcloudextent", "", seconds);
            // The first element spells out the pair type so that the second can be a plain braced
            // pair; the reference member saves copying the results.
            for (const auto& [name, r] : {std::pair<const char*, const bench::LoadResult&>{"echo", echo},
                                          {"extent", extent}})
                std::printf("%-10s %12.0f %10.0f %10.0f %8llu%s%s\n", name, r.requestsPerSecond, r.p50Micros,
                            r.p99Micros, static_cast<unsigned long long>(r.errors), r.firstError.empty() ? "" : "  ",
                            r.firstError.c_str());
            echoRate += echo.requestsPerSecond;
            extentRate += extent.requestsPerSecond;
        }
        // The floor of 1.0 keeps the division defined when echo completed no request at all.
        std::printf("ratio extent/echo at 64 connections: %.2f\n", extentRate / std::max(echoRate, 1.0));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "extent_bench: %s\n", e.what());
        status = 1;
    }
    // Success and failure both pass here, so the sample project is removed either way and status
    // alone carries the outcome.
    fs::remove_all(dir);
    return status;
}

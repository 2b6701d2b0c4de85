// objects_bench: GET /kv/v1/objects on generated projects.
//   1. a project of 10,000 objects under load at 8 connections: requests/s, p50, p99;
//   2. the class filter (a class only a few objects have) at 1k, 10k and 100k
//      objects: median latency of single requests and its cost per 1,000 objects;
//   3. POST /kv/v1/objects into a tree of 1k and of 100k objects at 8
//      connections (a folder below the pictures folder, which a walk of the
//      tree reaches last): objects/s at each size and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "../LoadGenerator.h"
#include "../RealHost.h"
#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectDocument.h"

namespace fs = std::filesystem;

namespace {

// A project of `count` objects: root, scan manager, scan folders of 99
// subfolders each, and one plain folder with 1 picture per 1,000 objects
// (its uuid goes to `pictures` when asked for).
fs::path writeProject(const fs::path& base, size_t count, std::string* pictures = nullptr)
{
    const fs::path dir = base / ("objects-" + std::to_string(count));
    fs::create_directories(dir);
    Yx::ProjectDocument doc("Objects", Yx::Uuid::generate());
    doc.directory = dir;
    auto manager = doc.scanManager();
    RV_1_1::SmartPtr<Yx::Object> folder(new Yx::Folder(L"Pictures"));
    doc.root->addChild(folder);
    if (pictures)
        *pictures = folder->getUuid().str();
    size_t made = 3;
    for (size_t i = 0; i < count / 1000 && made < count; ++i, ++made)
        folder->addChild(RV_1_1::SmartPtr<Yx::Object>(new Yx::Picture(L"Picture " + std::to_wstring(i))));
    while (made < count) {
        RV_1_1::SmartPtr<Yx::Object> top(new Yx::PtSetFolder(L"Group " + std::to_wstring(made)));
        manager->addChild(top);
        ++made;
        for (int j = 0; j < 99 && made < count; ++j, ++made)
            top->addChild(RV_1_1::SmartPtr<Yx::Object>(new Yx::PtSetFolder(L"Folder " + std::to_wstring(j))));
    }
    const fs::path entry = Yx::ProjectDocument::entryFileFor(dir, doc.name);
    if (doc.write(entry)) {
        std::fprintf(stderr, "cannot write %s\n", entry.string().c_str());
        std::exit(1);
    }
    return entry;
}

void open(const fs::path& entry)
{
    if (Yx::HostRuntime::current()->app().openProject(RV_1_1::String::fromUTF8(entry.string())) != 0) {
        std::fprintf(stderr, "cannot open %s\n", entry.string().c_str());
        std::exit(1);
    }
}

double medianMicros(uint16_t port, const std::string& target, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        std::string body, what;
        const auto start = std::chrono::steady_clock::now();
        if (!bench::probe(port, target, "", "", body, what, "GET")) {
            std::fprintf(stderr, "request failed: %s\n", what.c_str());
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Objects added per second by POST /kv/v1/objects at 8 connections into the
// project of `count` objects (opened afresh); the tree grows by what the run adds.
double insertionRate(uint16_t port, const fs::path& base, size_t count, bool quick)
{
    std::string pictures;
    open(writeProject(base, count, &pictures));
    bench::LoadPlan plan;
    plan.port = port;
    plan.method = "POST";
    plan.target = "/kv/v1/objects";
    plan.contentType = "application/json";
    plan.body = R"({"Class":"Folder","Name":"Added","ParentUuid":")" + pictures + "\"}";
    plan.connections = 8;
    plan.warmup = std::chrono::milliseconds(quick ? 100 : 250);
    plan.duration = std::chrono::milliseconds(quick ? 500 : 1500);
    const bench::LoadResult r = bench::runLoad(plan);
    std::printf("  into %7zu objects: %7.0f objects/s, p50 %.2f ms, p99 %.2f ms, %llu errors%s%s\n", count,
                r.requestsPerSecond, r.p50Micros / 1000.0, r.p99Micros / 1000.0,
                static_cast<unsigned long long>(r.errors), r.firstError.empty() ? "" : ": ", r.firstError.c_str());
    return r.requestsPerSecond;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const fs::path base = fs::temp_directory_path() / ("objects-bench-" + std::to_string(::getpid()));
    int status = 0;
    try {
        bench::RealHost host;
        open(writeProject(base, 10000));
        {
            std::string body, what;
            bench::probe(host.port(), "/kv/v1/objects", "", "", body, what, "GET");
            std::printf("reply of 10,000 objects: %zu bytes\n", body.size());
        }
        std::printf("GET /kv/v1/objects, 10,000 objects, one request at a time: median %.2f ms\n",
                    medianMicros(host.port(), "/kv/v1/objects", 21) / 1000.0);
        bench::LoadPlan plan;
        plan.port = host.port();
        plan.method = "GET";
        plan.target = "/kv/v1/objects";
        plan.connections = 8;
        plan.warmup = std::chrono::milliseconds(quick ? 250 : 500);
        plan.duration = std::chrono::milliseconds(quick ? 1000 : 5000);
        const bench::LoadResult r = bench::runLoad(plan);
        std::printf("GET /kv/v1/objects, 10,000 objects, 8 connections: %.0f req/s, p50 %.2f ms, p99 %.2f ms, "
                    "%llu errors%s%s\n",
                    r.requestsPerSecond, r.p50Micros / 1000.0, r.p99Micros / 1000.0,
                    static_cast<unsigned long long>(r.errors), r.firstError.empty() ? "" : ": ",
                    r.firstError.c_str());

        std::printf("class filter (?class=Picture), median of single requests:\n");
        for (size_t count : {size_t(1000), size_t(10000), size_t(100000)}) {
            open(writeProject(base, count));
            const int runs = count >= 100000 ? 11 : 31;
            const double filtered = medianMicros(host.port(), "/kv/v1/objects?class=Picture", runs);
            std::printf("  %7zu objects: %9.0f us  (%.1f us per 1,000 objects)\n", count, filtered,
                        filtered * 1000.0 / static_cast<double>(count));
        }
        std::printf("POST /kv/v1/objects, 8 connections:\n");
        const double small = insertionRate(host.port(), base, 1000, quick);
        const double large = insertionRate(host.port(), base, 100000, quick);
        std::printf("  ratio 100k / 1k: %.2f (target at least 0.5)\n", small > 0 ? large / small : 0.0);
        host.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "objects_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return status;
}

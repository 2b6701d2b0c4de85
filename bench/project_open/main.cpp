// project_open_bench: opening a project with large scans against reading its
// entry file. A project with 10 scans of 1M points each is generated in a
// temporary directory; then, alternating, the entry file is read and parsed
// and the project is opened through the application (which reads the entry
// file and builds the tree, but no points). Prints the medians and their
// difference; the difference should stay under 50 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <json/reader.h>

#include "../BenchTiming.h"
#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/engines/PointFile.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectFormats.h"
#include "Host/project/ScanDataRepository.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Builds a completely filled grid: there is one point per cell, and gridIndex maps point i to cell
// i.
Yx::ScanPoints bigScan(uint32_t width, uint32_t height)
{
    Yx::ScanPoints p;
    p.width = width;
    p.height = height;
    p.hasColor = true;
    p.points.resize(size_t(width) * height);
    p.gridIndex.resize(p.points.size());
    // Points run row by row. With a width of 1000, i = 1234 gives column 234 and row 1, so x =
    // 2.34 and y = 0.01; z is 70 * 0.001 = 0.07. The colour is the low three bytes of i: r = 210,
    // g = 4, b = 0.
    for (uint32_t i = 0; i < p.points.size(); ++i) {
        Yx::ScanPoint& q = p.points[i];
        q.x = float(i % width) * 0.01f;
        q.y = float(i / width) * 0.01f;
        q.z = float(i % 97) * 0.001f;
        q.intensity = float(i % 255) / 255.0f;
        q.r = uint8_t(i);
        q.g = uint8_t(i >> 8);
        q.b = uint8_t(i >> 16);
        p.gridIndex[i] = i;
    }
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    const int scans = 10;
    // A round count below 3, or text that atoi reads as 0, becomes 3, so the medians always have
    // samples.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const fs::path root = fs::temp_directory_path() / ("project-open-bench-" + std::to_string(::getpid()));
    // Process ids are reused, so a directory of the same name may remain from an earlier run.
    fs::remove_all(root);
    fs::create_directories(root / "data");
    const fs::path dir = root / "Big";
    fs::create_directories(dir);

    Yx::HostRuntime::Options options;
    options.dataDir = root / "data";
    Yx::HostRuntime host(options);

    std::cout << "writing a project with " << scans << " scans of 1,000,000 points..." << std::flush;
    const auto writeStart = Clock::now();
    // Both calls report failure by a value that tests true, and the project is opened only if it
    // could be created.
    if (Yx::ProjectFormat_Rvproj::createProject(RV_1_1::Directory(dir), "Big", Yx::Uuid::generate())
        || host.app().openProject(RV_1_1::String::fromUTF8((dir / "Big.rvproj").string())) != 0) {
        std::cerr << "\ncannot create the project\n";
        return 1;
    }
    {
        auto repo = host.models().context(Yx::Models::CURRENT)->getScanDataRepository();
        // The million points are generated once, and the ten scans are given the same read-only
        // set.
        auto points = std::make_shared<const Yx::ScanPoints>(bigScan(1000, 1000));
        // Held while the scans are added to the tree and released by hand before the commit, not
        // at the end of the block.
        Yx::AllocMain lock(true, host.models().context(Yx::Models::CURRENT));
        for (int i = 0; i < scans; ++i) {
            RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(RV_1_1::String::fromUTF8("Scan " + std::to_string(i))));
            scan->setPoints(points);
            repo->root()->getScanManager()->addChild(RV_1_1::SmartPtr<Yx::Object>(scan.get()));
        }
        lock.release();
        if (repo->commitUpdateNonInteractive(false, false, true, L"bench", L"bench", nullptr) != 0) {
            std::cerr << "\ncannot save the project\n";
            return 1;
        }
    }
    // The project just written must be closed, or the first timed open would start with a project
    // already open, unlike the later rounds.
    host.app().closeProject();
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            bytes += e.file_size();
    std::cout << " done in " << ms(Clock::now() - writeStart) / 1000 << " s (" << bytes / (1024 * 1024)
              << " MiB on disk)\n";

    const fs::path entry = dir / "Big.rvproj";
    std::vector<double> readTimes, openTimes;
    for (int r = 0; r < rounds; ++r) {
        // This is the baseline. The inner block ends before the clock is read, so closing the
        // stream and freeing the JSON tree count as part of the reading time.
        auto t0 = Clock::now();
        {
            std::ifstream in(entry, std::ios::binary);
            Json::Value json;
            Json::CharReaderBuilder builder;
            std::string errors;
            if (!Json::parseFromStream(builder, in, &json, &errors)) {
                std::cerr << "cannot read the entry file\n";
                return 1;
            }
        }
        readTimes.push_back(ms(Clock::now() - t0));

        t0 = Clock::now();
        if (host.app().openProject(RV_1_1::String::fromUTF8(entry.string())) != 0) {
            std::cerr << "cannot open the project\n";
            return 1;
        }
        // The sample is stored before the scans are inspected, so the check below costs the
        // measurement nothing.
        openTimes.push_back(ms(Clock::now() - t0));
        auto repo = host.models().context(Yx::Models::CURRENT)->getScanDataRepository();
        // The comparison holds only if opening reads no points. One loaded scan therefore ends the
        // benchmark instead of merely showing up as a slower time.
        for (const auto& s : Yx::collectScans(*repo->root()))
            if (s->isLoaded()) {
                std::cerr << "a scan was loaded at open\n";
                return 1;
            }
        // Closing is left out of both times and gives every round the same starting state.
        host.app().closeProject();
    }
    // The result is the difference of two medians, not the median of per-round differences: 12 ms
    // read and 40 ms open give 28 ms, which is within the limit.
    const double read = median(readTimes), open = median(openTimes);
    std::printf("entry file read + parse: median %.3f ms\n", read);
    std::printf("project open:            median %.3f ms\n", open);
    std::printf("open - read:             %.3f ms (limit 50 ms) %s\n", open - read, open - read <= 50 ? "OK" : "OVER");
    fs::remove_all(root);
    // The limit also decides the exit code, so a script can detect an overrun without parsing the
    // output.
    return open - read <= 50 ? 0 : 1;
}

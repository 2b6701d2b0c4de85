// images_bench: scan previews, 304 revalidation and file import on the real
// host, each beside its reference: the render time of a 512x256 preview of a
// 1M-point scan (target under 50 ms); the rate of 304 replies to a matching
// If-None-Match at 64 connections beside the echo route (target at least
// half), and of the same preview asked for again without a tag (target at
// least half of echo); the import of a 1M-point PLY beside Open3D reading the same file
// alone (target at most 2x).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <open3d/t/geometry/PointCloud.h>
#include <open3d/t/io/PointCloudIO.h>
#include <opencv2/core.hpp>

#include "Host/app/AppInterface.h"
#include "Host/engines/ImageOps.h"
#include "Host/engines/PointFile.h"
#include "Host/engines/PreviewCreators.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Host/project/ScanDataRepository.h"
#include "../BenchTiming.h"
#include "../LoadGenerator.h"
#include "../RealHost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::millisSince;

// A scan of a 10 x 7 x 3 m room from a point off its centre: `count` points
// in random directions, each where its ray meets a wall, with intensity and
// colour from the wall it hits.
std::shared_ptr<Yx::ScanPoints> roomScan(size_t count, uint32_t seed)
{
    auto points = std::make_shared<Yx::ScanPoints>();
    points->hasColor = true;
    points->points.resize(count);
    // The seed is mixed into a fixed start value, so the same seed gives the same cloud in each
    // run of the bench, while the import rounds get different clouds from different seeds.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    auto next = [&state] {
        // The step relies on unsigned 64-bit wraparound, which is well defined; a signed state
        // would overflow.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits divided by 2^53 fit a double exactly and give a value from 0 up to, but
        // not including, 1.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    // The corners are relative to the scanner at the origin: -4 to 6 is 10 m, -3 to 4 is 7 m and
    // -1.2 to 1.8 is 3 m. The origin must stay strictly inside, or a ray could get a zero or
    // negative distance to a wall.
    const double lo[3] = {-4.0, -3.0, -1.2}, hi[3] = {6.0, 4.0, 1.8};
    for (auto& p : points->points) {
        // A uniform height z with a uniform angle a spreads directions evenly over the sphere; r
        // makes (x, y, z) a unit vector, so t below is a distance in metres.
        const double z = 2 * next() - 1, a = 2 * M_PI * next(), r = std::sqrt(1 - z * z);
        const double d[3] = {r * std::cos(a), r * std::sin(a), z};
        // The start value only has to exceed the real distances. A unit vector has a component of
        // at least 0.577, so the nearest wall is at most about 10.4 m away.
        double t = 1e9;
        int wall = 0;
        for (int k = 0; k < 3; ++k)
            if (d[k] != 0) {
                // The sign of the component picks the wall the ray heads for, and the smallest
                // distance wins. Direction (0.6, 0, 0.8) gives 6 / 0.6 = 10 in x, skips y, and
                // gives 1.8 / 0.8 = 2.25 in z. So t is 2.25, wall is 2 * 2 + 1 = 5 and the point
                // is (1.35, 0, 1.8).
                const double tk = (d[k] > 0 ? hi[k] : lo[k]) / d[k];
                if (tk < t) {
                    t = tk;
                    wall = 2 * k + (d[k] > 0);
                }
            }
        p.x = static_cast<float>(d[0] * t);
        p.y = static_cast<float>(d[1] * t);
        p.z = static_cast<float>(d[2] * t);
        // With wall from 0 to 5 and the sine term within 0.05, intensity stays between 0.25 and
        // 0.85.
        p.intensity = static_cast<float>(0.3 + 0.1 * wall + 0.05 * std::sin(8 * a));
        // The factors keep the colours inside a byte for the six walls: wall 5 gives red 210,
        // green 75 and blue 140.
        p.r = static_cast<uint8_t>(60 + 30 * wall);
        p.g = static_cast<uint8_t>(200 - 25 * wall);
        p.b = static_cast<uint8_t>(100 + 20 * (wall % 3));
    }
    return points;
}

// Puts a backslash before quotes and backslashes and wraps the text in quotes, so a"b becomes
// "a\"b". Other characters pass unchanged, so the text must not hold control characters, which
// JSON does not allow raw.
std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// Returns 2 for bad arguments, 1 when a step throws and 0 otherwise. The targets are only printed
// next to the figures; missing one does not change the exit status.
int main(int argc, char** argv)
{
    double seconds = 2.0;
    for (int i = 1; i < argc; ++i) {
        // Options are applied in order, so the later of --quick and --seconds wins. A --seconds
        // with nothing after it falls through to the usage text.
        if (!std::strcmp(argv[i], "--quick")) {
            seconds = 0.5;
        } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::clamp(std::atof(argv[++i]), 0.1, 600.0);
        } else {
            std::fprintf(stderr, "usage: images_bench [--seconds N] [--quick]\n");
            return 2;
        }
    }
    const fs::path work = fs::temp_directory_path() / ("images-bench-" + std::to_string(::getpid()));
    fs::remove_all(work);
    try {
        // Declared inside the try block so that unwinding destroys the host before the handler
        // deletes the directory with the project it has open.
        bench::RealHost host;
        const fs::path project = work / "project";
        if (Yx::ErrorPtr error = Yx::SampleProject::write(project))
            throw std::runtime_error("cannot write the sample project");
        // The model list is read only after the host has been constructed, and a null is treated
        // as a failure to open. The bench uses the host's own models directly, as both share this
        // process.
        Yx::Models* models = Yx::Models::list.load();
        auto entry = Yx::ScanDataRepository::getProjectEntryFile(RV_1_1::Directory(project));
        if (!models || !models->appInterface() || !entry || models->appInterface()->openProject(entry->getPath()) != 0)
            throw std::runtime_error("cannot open the sample project");
        Yx::ModelContext* ctx = models->context(Yx::Models::CURRENT);

        // --- preview of a 1M-point scan --------------------------------------
        RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(L"Bench scan"));
        // The points are set before the scan joins the project tree, so nothing that walks the
        // tree meets it without them.
        scan->setPoints(roomScan(1000000, 1));
        {
            // The braces limit the lock to the change of the tree; without them it would still be
            // held while the host serves the requests below.
            Yx::AllocMain lock(true, ctx);
            auto top = RV_1_1::dynamicCast<Yx::RootObject>(ctx->root());
            top->getScanManager()->addChild(RV_1_1::SmartPtr<Yx::Object>(scan.get()));
        }
        std::vector<double> render, encode;
        // Drawing and encoding are timed apart by restarting the clock between them, as the 50 ms
        // target is for drawing only. An odd count of passes makes one real sample the middle one.
        for (int i = 0; i < 21; ++i) {
            cv::Mat image;
            auto start = Clock::now();
            if (!Yx::PointSetOps::renderPanoramaPreview(image, scan.get(), 512, 256))
                throw std::runtime_error("the preview was not drawn");
            render.push_back(millisSince(start));
            start = Clock::now();
            (void)OpenCVHelpers::dumpImageAsJpeg(image, 90);
            encode.push_back(millisSince(start));
        }
        const std::string previewTarget = "/kv/v1/scans/" + scan->getUuid().str() + "/previewimage?width=512&height=256";
        // The first request draws the preview; the ones after it find it kept.
        std::vector<double> route;
        size_t previewBytes = 0;
        for (int i = 0; i < 12; ++i) {
            std::string reply, what;
            const auto start = Clock::now();
            if (!bench::probe(host.port(), previewTarget, "", "", reply, what, "GET"))
                throw std::runtime_error("preview route: " + what);
            route.push_back(millisSince(start));
            previewBytes = reply.size();
        }
        const double firstRoute = route.front();
        // The first request is taken out before the median, leaving the eleven repeats; its
        // drawing time would otherwise mix with replies from the kept preview.
        route.erase(route.begin());
        std::printf("scan preview 512x256 of 1,000,000 points: render %.1f ms, JPEG %.1f ms (median of 21; target "
                    "render < 50 ms); route %.1f ms the first time, %.2f ms again (median); %zu bytes of JPEG\n",
                    median(render), median(encode), firstRoute, median(route), previewBytes);

        // --- memory of the largest accepted images ---------------------------
        // The peak resident size above the one before, for a full-size
        // panorama of the 1M-point scan, and for eight pictures scaled to the
        // largest size at once.
        auto peakAbove = [](const std::function<void()>& work) {
            // Reads word by word until the key, whose colon is part of the word, and takes the
            // number after it in kB. A missing key gives 0.
            auto read = [](const char* key) {
                std::ifstream in("/proc/self/status");
                std::string word;
                long long kb = 0;
                while (in >> word)
                    if (word == key) {
                        in >> kb;
                        break;
                    }
                return kb;
            };
            // Writing 5 here makes Linux reset the process's peak resident size to the current
            // size; otherwise an earlier, higher peak would be reported. The temporary stream
            // closes at the end of the statement, so the reset is done before work starts.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long long before = read("VmRSS:");
            work();
            // The kB difference becomes MB: 400000 before and a peak of 604800 gives 204800 / 1024
            // = 200. The figure covers the whole process, so the client side's reply buffers count
            // along with the host's memory.
            return static_cast<double>(read("VmHWM:") - before) / 1024.0;
        };
        const std::string bigPreview = "/kv/v1/scans/" + scan->getUuid().str() + "/previewimage?width=8192&height=4096";
        double bigPreviewMs = 0;
        const double previewPeak = peakAbove([&] {
            std::string reply, what;
            const auto start = Clock::now();
            if (!bench::probe(host.port(), bigPreview, "", "", reply, what, "GET"))
                throw std::runtime_error("large preview: " + what);
            bigPreviewMs = millisSince(start);
        });
        std::string pictureUuid;
        {
            std::string reply, what;
            if (bench::probe(host.port(), "/kv/v1/objects?class=Picture", "", "", reply, what, "GET")) {
                // The reply is searched as text for its first Uuid key. Skipping the six
                // characters of the quoted key makes the next quote the one that opens the value,
                // and 36 characters is the length of a UUID in text form. In "Uuid":"..." the key
                // is at 0, the quote at 7 and the value starts at 8.
                const size_t key = reply.find("\"Uuid\"");
                const size_t open = key == std::string::npos ? key : reply.find('"', key + 6);
                if (open != std::string::npos)
                    pictureUuid = reply.substr(open + 1, 36);
            }
        }
        double picturesMs = 0;
        // Without a picture the measurement is skipped, and the -1 shows up in the printed line in
        // place of a size.
        const double picturesPeak = pictureUuid.empty() ? -1 : peakAbove([&] {
            const auto start = Clock::now();
            std::vector<std::thread> clients;
            for (int i = 0; i < 8; ++i)
                clients.emplace_back([&] {
                    std::string reply, what;
                    // A failure is printed here, not thrown: an exception that leaves a thread's
                    // function ends the whole process.
                    if (!bench::probe(host.port(), "/kv/v1/images/" + pictureUuid + "?width=8192&height=4096", "", "",
                                      reply, what, "GET"))
                        std::fprintf(stderr, "picture route: %s\n", what.c_str());
                });
            // Joining inside the measured function makes the peak and the time cover the eight
            // replies, and keeps the captured references valid while the threads run.
            for (auto& client : clients)
                client.join();
            picturesMs = millisSince(start);
        });
        std::printf("peak memory above the start: preview 8192x4096 of 1,000,000 points %.0f MB (%.0f ms); "
                    "8 pictures at 8192x4096 at once %.0f MB (%.0f ms) (target < 512 MB)\n",
                    previewPeak, bigPreviewMs, picturesPeak, picturesMs);

        // --- 304 revalidation against echo, 64 connections --------------------
        long long stamp = 0;
        scan->getPreviewTimestamp(stamp);
        bench::LoadPlan revalidate;
        revalidate.port = host.port();
        revalidate.method = "GET";
        revalidate.target = previewTarget;
        // The preview's timestamp, in decimal, serves as the tag. It is read after the preview
        // requests above, and the run expects 304 for as long as the stamp still matches.
        revalidate.headers = {"If-None-Match: " + std::to_string(stamp)};
        revalidate.expectedStatus = 304;
        revalidate.connections = 64;
        revalidate.duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        // Copying the plan keeps connections and duration equal, so only the request differs. The
        // tag has to be cleared and the expected status put back to 200, since both belong to the
        // revalidation.
        bench::LoadPlan echo = revalidate;
        echo.method = "POST";
        echo.target = "/kv/v1/echo";
        echo.contentType = "text/plain";
        echo.body = "hello";
        echo.headers.clear();
        echo.expectedStatus = 200;
        // The same preview asked for again without a tag: the client's cache
        // missed, the server's need not.
        bench::LoadPlan repeat = revalidate;
        repeat.headers.clear();
        repeat.expectedStatus = 200;
        // The three loads run one after the other, so none competes with another for the host.
        const bench::LoadResult e = bench::runLoad(echo);
        const bench::LoadResult r = bench::runLoad(revalidate);
        const bench::LoadResult again = bench::runLoad(repeat);
        std::printf("64 connections: echo %.0f req/s (p50 %.0f us, p99 %.0f us, %llu errors); preview 304 %.0f req/s "
                    "(p50 %.0f us, p99 %.0f us, %llu errors%s%s); ratio %.2f (target >= 0.5)\n",
                    e.requestsPerSecond, e.p50Micros, e.p99Micros, static_cast<unsigned long long>(e.errors),
                    r.requestsPerSecond, r.p50Micros, r.p99Micros, static_cast<unsigned long long>(r.errors),
                    r.firstError.empty() ? "" : ": ", r.firstError.c_str(),
                    e.requestsPerSecond > 0 ? r.requestsPerSecond / e.requestsPerSecond : 0.0);
        std::printf("64 connections: preview 200 without a tag %.0f req/s (p50 %.0f us, p99 %.0f us, %llu errors%s%s); "
                    "ratio %.2f against echo (target >= 0.5)\n",
                    again.requestsPerSecond, again.p50Micros, again.p99Micros,
                    static_cast<unsigned long long>(again.errors), again.firstError.empty() ? "" : ": ",
                    again.firstError.c_str(), e.requestsPerSecond > 0 ? again.requestsPerSecond / e.requestsPerSecond : 0.0);

        // --- import of a 1M-point PLY against Open3D alone -------------------
        std::vector<double> open3dRead, imported;
        // Each round writes a new cloud under a new name, so the host is not asked to import the
        // same file twice.
        for (uint32_t round = 0; round < 3; ++round) {
            auto points = roomScan(1000000, 100 + round);
            const fs::path file = work / ("cloud-" + std::to_string(round) + ".ply");
            if (Yx::ErrorPtr error = Yx::PointFile::write(file, *points))
                throw std::runtime_error("cannot write " + file.string());
            // Open3D and the route read the same file, written just before, so both normally find
            // it in the page cache and the disk weighs little in the ratio. The clock starts
            // before the cloud is constructed, so its setup counts as well.
            auto start = Clock::now();
            open3d::t::geometry::PointCloud cloud;
            if (!open3d::t::io::ReadPointCloud(file.string(), cloud))
                throw std::runtime_error("Open3D cannot read " + file.string());
            open3dRead.push_back(millisSince(start));
            std::string reply, what;
            // This time spans the whole HTTP round trip, not only the reading of the file; the
            // ratio therefore charges the host for all it does before it replies.
            start = Clock::now();
            if (!bench::probe(host.port(), "/kv/v1/import", "application/json",
                              "{\"Path\": " + jsonText(file.string()) + "}", reply, what))
                throw std::runtime_error("import route: " + what);
            imported.push_back(millisSince(start));
        }
        std::printf("1,000,000-point PLY (%.1f MB): Open3D read %.0f ms, import route %.0f ms (median of 3); "
                    "ratio %.2f (target <= 2)\n",
                    static_cast<double>(fs::file_size(work / "cloud-0.ply")) / 1e6, median(open3dRead),
                    median(imported), median(imported) / median(open3dRead));
        // The host is stopped before its project directory is removed below.
        host.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "images_bench: %s\n", e.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}

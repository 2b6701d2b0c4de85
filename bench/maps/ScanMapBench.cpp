// scan_map_bench: tiles of the sample project's scan map over HTTP (distinct
// tiles with a cold cache, cached tiles against the echo route, both at 64
// kept-alive connections) and the map service's update over three scans of
// one million points each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


#include "../RealHost.h"
#include "Host/app/AppInterface.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Host/services/TiledScanMapService.h"
#include "Zeduvo/ServiceLocator.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking HTTP/1.1 client on one kept-alive connection.
class Connection {
public:
    // Connects to the loopback address right away and throws if that fails, so a constructed
    // object holds a connected socket.
    explicit Connection(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect");
        // Nagle's algorithm is switched off so that a small request leaves at once instead of
        // waiting for earlier data to be acknowledged, which would distort the measured rates.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }

    // Status of a GET, 0 on a transport failure; `body` receives the body.
    int get(const std::string& target, std::string& body)
    {
        // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is
        // needed for the next get() to reuse the socket.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE
        // would end the whole process. A short write counts as a failure too.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return 0;
        size_t end;
        // One recv may bring part of a head, or a head with some of its body, so bytes collect in
        // buffer_ until the blank line shows up.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return 0;
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
        const int status = std::atoi(head.c_str() + 9);
        size_t length = 0;
        const size_t at = head.find("Content-Length: ");
        if (at == std::string::npos && head.find("content-length: ") == std::string::npos)
            return 0;
        // Both header spellings are 16 characters long including the colon and space, so one
        // offset reaches the digits for either. A response without a length was already refused
        // above, because the end of its body could not be found on a kept-alive connection.
        length = std::strtoul(head.c_str() + (at != std::string::npos ? at : head.find("content-length: ")) + 16,
                              nullptr, 10);
        while (buffer_.size() < length)
            if (!fill())
                return 0;
        body.assign(buffer_, 0, length);
        // Exactly one response is taken out of the buffer; bytes beyond it would belong to the
        // next response and have to stay.
        buffer_.erase(0, length);
        return status;
    }

private:
    // Appends whatever one recv delivers, up to 64 KiB. False means that the peer closed the
    // connection or that the read failed.
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }
    int fd_ = -1;
    std::string buffer_;
};

struct Rate {
    double perSecond = 0;
    // Only responses with status 200 count as done, and perSecond is computed from them alone;
    // other statuses and transport failures go to errors.
    uint64_t done = 0, errors = 0;
};

// `connections` threads, each on its own connection, request targets(i) for
// i = 0, 1, 2, ... (one shared counter) for `seconds`.
template <class Targets>
Rate load(uint16_t port, unsigned connections, double seconds, Targets targets)
{
    // The threads capture these locals by reference, which holds because all of them are joined
    // before the function returns. They also share `targets`, so it must be callable from several
    // threads at once.
    std::atomic<uint64_t> next{0}, done{0}, errors{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (unsigned c = 0; c < connections; ++c)
        threads.emplace_back([&] {
            Connection connection(port);
            std::string body;
            while (!stop.load(std::memory_order_relaxed)) {
                const int status = connection.get(targets(next.fetch_add(1)), body);
                (status == 200 ? done : errors).fetch_add(1);
                // After a transport failure the stream has no known position, so the thread gives
                // up its connection. The rest of the run then has one connection fewer.
                if (status == 0)
                    return;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    // The clock is read after the joins: requests still in flight at the stop are counted in done,
    // so their time has to be in the divisor as well.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {double(done.load()) / elapsed, done.load(), errors.load()};
}

// Finds the scan folder by its name among the scan manager's direct children and returns its id as
// text, the form that the tile URLs need.
std::string folderOf(Yx::ModelContext* context)
{
    auto root = RV_1_1::dynamicCast<Yx::RootObject>(context->root());
    for (const auto& child : root->getScanManager()->getChildren())
        if (child->getName().stringUTF8() == Yx::SampleProject::SCAN_FOLDER_NAME)
            return child->getUuid().str();
    throw std::runtime_error("the sample project has no scan folder");
}

// updateMapOfObject over three scans of a million points each (in memory).
void benchUpdate()
{
    Yx::Models* models = Yx::Models::getOrCreate();
    Yx::ModelContext* context = models->openContext();
    RV_1_1::SmartPtr<Yx::Object> root(new Yx::RootObject());
    RV_1_1::SmartPtr<Yx::Object> folder(new Yx::PtSetFolder());
    root->addChild(folder);
    // A fixed seed gives the same points in every run, so timings stay comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> across(-15.0f, 15.0f), up(0.0f, 3.0f);
    for (int s = 0; s < 3; ++s) {
        auto points = std::make_shared<Yx::ScanPoints>();
        points->width = 1000;
        points->height = 1000;
        points->points.resize(1000000);
        for (auto& p : points->points)
            p = {across(random), across(random), up(random), 0.5f, 0, 0, 0};
        RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject());
        scan->setPoints(points);
        // Row-major 4x4 matrix with the translation in the last column: scan 2 is moved by (6, 2,
        // 0), so the scans overlap without coinciding.
        scan->setTransformation({1, 0, 0, 3.0 * s, 0, 1, 0, 1.0 * s, 0, 0, 1, 0, 0, 0, 0, 1});
        folder->addChild(RV_1_1::SmartPtr<Yx::Object>(scan.get()));
    }
    // The service is given only the folder's id, so the tree has to be in the context before the
    // first update.
    context->setProject(nullptr, nullptr, root);
    Yx::TiledScanMapService service;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        if (auto error = service.updateMapOfObject(folder->getUuid(), nullptr, nullptr))
            throw std::runtime_error("update failed");
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    Yx::TiledScanMapInfo info;
    service.getTiledScanMapInfo(folder->getUuid(), info);
    std::printf("updateMapOfObject, 3 scans x 1,000,000 points: %.0f ms (best of 3; levels 0..%u; target < 1000 ms)\n",
                best * 1000.0, info.maxZoomLevel);
    models->closeContext(context);
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 here, which leaves each load run with no time to speak
    // of.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const unsigned connections = 64;
    // The process id in the name keeps simultaneous runs out of each other's project folder.
    const fs::path project = fs::temp_directory_path() / ("scan_map_bench-" + std::to_string(::getpid()));
    try {
        fs::remove_all(project);
        if (Yx::SampleProject::write(project))
            throw std::runtime_error("cannot write the sample project");
        bench::RealHost host;
        Yx::AppInterface* app = Yx::Models::getOrCreate()->appInterface();
        if (!app || app->openProject(RV_1_1::String::fromUTF8(project.string())) != 0)
            throw std::runtime_error("cannot open the sample project");
        const std::string folder = folderOf(Yx::Models::getOrCreate()->context(Yx::Models::CURRENT));

        // The map, built through the service as the POST route does (the
        // scans' points are read from the project's files).
        auto start = Clock::now();
        auto service = Yx::ServiceLocator::getService<Yx::ITiledScanMapService>();
        if (!service)
            throw std::runtime_error("no map service");
        Yx::Uuid id;
        id.fromStr(folder);
        if (service->updateMapOfObject(id, nullptr, nullptr))
            throw std::runtime_error("cannot build the map");
        std::printf("map of the sample's 3 scans built (points read from the project): %.0f ms\n",
                    std::chrono::duration<double>(Clock::now() - start).count() * 1000.0);
        Yx::TiledScanMapInfo geometry;
        service->getTiledScanMapInfo(id, geometry);
        {
            // One thread, in process: the cost of one uncached tile per level.
            std::vector<unsigned char> png;
            bool inRange = false, hasContent = false;
            unsigned char shade = 0;
            // The foreground's red value rises with each call, 1 to 50 on the first level and 51
            // to 100 on the second. It wraps after 255, but the 50 calls of one level still differ
            // from each other.
            for (uint32_t z = geometry.minZoomLevel; z <= geometry.maxZoomLevel; ++z) {
                const auto t0 = Clock::now();
                const int rounds = 50;
                for (int r = 0; r < rounds; ++r)
                    service->getTileOfMapAsPNG(id, 0, 0, z, png, inRange, hasContent,
                                               RV_1_1::Color4d<unsigned char>(++shade, 0, 0, 255),
                                               RV_1_1::Color4d<unsigned char>(255, 255, 255, 255));
                std::printf("  level %u: %.2f ms per uncached tile (one thread, %zu bytes)\n", z,
                            std::chrono::duration<double>(Clock::now() - t0).count() * 1000.0 / rounds, png.size());
            }
        }

        // Every tile of every level, each request in a colour of its own, so
        // that no request finds its tile in the cache.
        std::vector<std::string> tiles;
        // Each level doubles the tiles per side, starting from one: levels 0 to 3 give 1 + 4 + 16
        // + 64 = 85 tiles. The path order is level, y, x.
        for (uint32_t z = geometry.minZoomLevel; z <= geometry.maxZoomLevel; ++z)
            for (uint32_t y = 0; y < (1u << (z - geometry.minZoomLevel)); ++y)
                for (uint32_t x = 0; x < (1u << (z - geometry.minZoomLevel)); ++x)
                    tiles.push_back("/kv/v1/maps/" + folder + "/" + std::to_string(z) + "/" + std::to_string(y) +
                                    "/" + std::to_string(x));
        // The colour changes once per pass over the list. With 85 tiles, request 200 asks for tile
        // 30 in colour 000002. The "%%23" prints as %23, the encoded "#" of the colour.
        const auto cold = load(host.port(), connections, seconds, [&tiles](uint64_t i) {
            char colour[64];
            std::snprintf(colour, sizeof colour, "?foreground=%%23%06llx&background=%%23ffffff",
                          static_cast<unsigned long long>((i / tiles.size()) % 0xffffff));
            return tiles[i % tiles.size()] + colour;
        });
        std::printf("distinct tiles, cold cache, %u connections: %.0f tiles/s (%zu tiles of levels %u..%u; %llu "
                    "errors; target >= 2000)\n",
                    connections, cold.perSecond, tiles.size(), geometry.minZoomLevel, geometry.maxZoomLevel,
                    static_cast<unsigned long long>(cold.errors));

        // Cached: the same few tiles again and again, against the echo route.
        const size_t few = std::min<size_t>(tiles.size(), 16);
        // These requests carry no colour query, so a tile's URL is the same each time and only its
        // first rendering has to be paid for.
        const auto cached = load(host.port(), connections, seconds,
                                 [&tiles, few](uint64_t i) { return tiles[i % few]; });
        const auto echo = load(host.port(), connections, seconds, [](uint64_t) { return std::string("/kv/v1/echo"); });
        std::printf("cached tiles, %u connections: %.0f tiles/s; echo: %.0f req/s; ratio %.2f (target >= 0.50; "
                    "errors %llu/%llu)\n",
                    connections, cached.perSecond, echo.perSecond, cached.perSecond / echo.perSecond,
                    static_cast<unsigned long long>(cached.errors), static_cast<unsigned long long>(echo.errors));
        host.stop();
        fs::remove_all(project);
        // Runs after the host has stopped and the project is deleted, since it builds its own
        // scans in memory. If it throws, the second remove_all in the handler finds nothing, which
        // is not an error.
        benchUpdate();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scan_map_bench: %s\n", e.what());
        fs::remove_all(project);
        return 1;
    }
    return 0;
}

// devices_bench: the scanner query against a direct request of the same
// URL, the time an unreachable loopback address takes to answer, and the
// cost of the web-API server's allow-list check at 64 connections.
//
//   devices_bench [--rounds N] [--never-answers]
//
// --never-answers also times a scanner that never answers with the real
// time-outs (about 30 s).

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Host/devices/IWebAPIService.h"
#include "Host/net/HttpClient.h"
#include "LoadGenerator.h"
#include "RealHost.h"
#include "Reqhub/HttpServer.h"
#include "Reqhub/IRouter.h"
#include "WebAPIService.h"
#include "Zeduvo/ServiceLocator.h"
#include "peers/scanner/ScannerPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the length of the reply but not its bytes, by appending as many blanks to the caller's
// string. It must return the full byte count: libcurl treats a smaller number as a write error and
// aborts the transfer.
size_t discard(char*, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(size * count, ' ');
    return size * count;
}

// One GET on a fresh handle (a fresh connection), as the host's client makes it.
double getMicros(const std::string& url, long& status, CURL* reuse = nullptr)
{
    std::string body;
    // Without `reuse` the time includes opening a connection; a handle passed in keeps its
    // connection between calls and stays the caller's to clean up.
    CURL* curl = reuse ? reuse : curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Turns off a proxy set in the environment, which could otherwise take the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // Set anew on every call, because a reused handle still holds the address of the previous
    // call's string, which no longer exists.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Stays 0 when the transfer itself fails, so a caller that compares with the expected status
    // notices that too.
    status = 0;
    if (code == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (!reuse)
        curl_easy_cleanup(curl);
    return micros;
}

// Nearest rank on a sorted copy, without interpolation. With 50 values, p = 0.5 gives index 25
// (24.5 + 0.5), the 26th smallest, and p = 1.0 gives the maximum. An empty list gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

void scannerQuery(int rounds)
{
    scannerpeer::ScannerPeer peer;
    // The route names the scanner by address only, while the peer listens on a port of its own,
    // which is handed over here. The setting is static and outlives this function, so it is put
    // back to 0 at the end.
    Yx::HttpClient::setTestPortFor80(peer.port());
    bench::RealHost host;
    const std::string direct = "http://127.0.0.1:" + std::to_string(peer.port()) + "/rvwebapi/scanner-infos";
    const std::string route = "http://127.0.0.1:" + std::to_string(host.port()) + "/kv/v1/scanners/127.0.0.1";
    CURL* client = curl_easy_init(); // the route's client keeps its connection to the host
    std::vector<double> viaRoute, viaCurl;
    long status = 0;
    // The results are dropped. The first pass also opens the client's connection to the host, so
    // no measured route request pays for it.
    for (int i = 0; i < 50; ++i) { // warm-up
        getMicros(direct, status);
        getMicros(route, status, client);
    }
    // Alternating the two lets a drift in the machine's load hit both lists alike. The direct
    // request connects anew each time, while the route is asked over a kept connection.
    for (int i = 0; i < rounds; ++i) {
        viaCurl.push_back(getMicros(direct, status));
        // A wrong status is only reported; the time stays in the list.
        if (status != 200)
            std::fprintf(stderr, "direct request: status %ld\n", status);
        viaRoute.push_back(getMicros(route, status, client));
        if (status != 200)
            std::fprintf(stderr, "route: status %ld\n", status);
    }
    std::printf("scanner information, %d requests each, alternated:\n", rounds);
    std::printf("  direct curl of the scanner's URL   p50 %8.0f us  p99 %8.0f us\n", percentile(viaCurl, 0.5),
                percentile(viaCurl, 0.99));
    std::printf("  GET /kv/v1/scanners/127.0.0.1       p50 %8.0f us  p99 %8.0f us\n", percentile(viaRoute, 0.5),
                percentile(viaRoute, 0.99));
    // These are differences of percentiles, not percentiles of differences: medians of 900 and 700
    // us print as +200.
    std::printf("  route over direct                   p50 %+8.0f us  p99 %+8.0f us\n",
                percentile(viaRoute, 0.5) - percentile(viaCurl, 0.5),
                percentile(viaRoute, 0.99) - percentile(viaCurl, 0.99));

    // Nothing listens on 127.0.0.77: the connection is refused at once.
    std::vector<double> unreachable;
    // Here 500 is the expected answer, and any other status is reported.
    for (int i = 0; i < 50; ++i) {
        unreachable.push_back(getMicros("http://127.0.0.1:" + std::to_string(host.port()) +
                                            "/kv/v1/scanners/127.0.0.77",
                                        status, client));
        if (status != 500)
            std::fprintf(stderr, "unreachable: status %ld\n", status);
    }
    std::printf("  unreachable loopback address (500)  p50 %8.0f us  max %8.0f us\n",
                percentile(unreachable, 0.5), percentile(unreachable, 1.0));
    curl_easy_cleanup(client);
    Yx::HttpClient::setTestPortFor80(0);
}

// Makes the peer hang on the information request and times one query through the host. getMicros
// sets no time-out of its own, so the time is how long the host takes to give up.
void neverAnswers()
{
    scannerpeer::ScannerPeer peer;
    peer.setFault(scannerpeer::ScannerPeer::INFO, scannerpeer::Fault::hang());
    Yx::HttpClient::setTestPortFor80(peer.port());
    bench::RealHost host;
    long status = 0;
    const double micros =
        getMicros("http://127.0.0.1:" + std::to_string(host.port()) + "/kv/v1/scanners/127.0.0.1", status);
    std::printf("  a scanner that never answers: %ld after %.2f s\n", status, micros / 1e6);
    Yx::HttpClient::setTestPortFor80(0);
}

// The web-API server's reply, served with and without an allow list.
std::shared_ptr<Reqhub::IRouter> scannerRouter()
{
    // The same type and version that allowListCost passes to the web-API service, so the servers
    // compared there describe the same scanner.
    Json::Value description;
    description["FirmwareVersion"] = "2.4.1";
    description["Type"] = "SIM-X1";
    return Kaven::makeScannerRouter(description);
}

// Requests per second with a new connection for every request, `connections` at a time.
double freshConnectionRate(uint16_t port, unsigned connections, std::chrono::milliseconds duration)
{
    // Shared by all client threads, hence atomic. The threads capture these locals by reference,
    // which holds because they are joined before the function returns.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> threads;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rvwebapi/scanner";
    const auto start = Clock::now();
    for (unsigned i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            // Each thread has its own handle, as libcurl does not allow one to be used by two
            // threads at once.
            CURL* curl = curl_easy_init();
            std::string body;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
            // Closes the connection after each transfer, so every request connects again and
            // passes the server's accept filter.
            curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            while (!stop.load()) {
                // Keeps the string from growing by one reply per request over the whole run.
                body.clear();
                long status = 0;
                if (curl_easy_perform(curl) == CURLE_OK)
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                // Only answers with status 200 count, so refused or failed requests lower the
                // rate.
                if (status == 200)
                    done.fetch_add(1);
            }
            curl_easy_cleanup(curl);
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads)
        t.join();
    // The time is taken after the joins, so it also covers requests still under way when `stop`
    // was set. If they need 30 ms after a 2 s run, the count is divided by 2.03 s.
    return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

void allowListCost(int rounds)
{
    // An allow list of 64 addresses, the client's among them.
    std::vector<std::string> list{"127.0.0.1"};
    for (int i = 0; i < 63; ++i)
        list.push_back("192.168.7." + std::to_string(i + 10));
    // Port 0 lets the system pick a free port, which is read back through getPort below.
    Kaven::WebAPIService service(Kaven::WebAPIService::Options{"127.0.0.1", 0});
    if (auto error = service.startWebAPIServer(list, {"SIM-X1", "2.4.1"})) {
        std::fprintf(stderr, "the web-API server did not start\n");
        return;
    }
    // The same server with the same reply, without and with the allow-list
    // check: the check is the only difference between the two.
    Reqhub::ServerOptions options;
    options.ioThreads = 1;
    options.handlerThreads = 4;
    options.maxConnections = 256;
    options.loopbackHostOnly = false;
    // Must be built before acceptFilter is assigned, since from then on the options carry the
    // check.
    Reqhub::HttpServer plain(scannerRouter(), 0, options);
    auto allowed = std::make_shared<const Kaven::AllowList>(list);
    // The filter holds its own shared pointer, so the list lives as long as the filter does.
    options.acceptFilter = [allowed](const std::string& peer) { return allowed->allows(peer); };
    Reqhub::HttpServer checked(scannerRouter(), 0, options);

    struct Server {
        const char* name;
        uint16_t port;
        // One rate per round for each kind of load; the medians are taken from these.
        std::vector<double> kept, fresh;
    };
    // The first entry is the baseline for every percentage below, so the server without a check
    // has to stay at index 0.
    std::vector<Server> servers = {{"without a check", plain.getPort(), {}, {}},
                                   {"with the allow list", checked.getPort(), {}, {}},
                                   {"the web-API service", service.getServer()->getPort(), {}, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < servers.size(); ++k) {
            // Shifts the starting server by one each round (0 1 2, then 1 2 0, then 2 0 1), so
            // that no server always runs first or last.
            Server& server = servers[(k + static_cast<size_t>(round)) % servers.size()];
            bench::LoadPlan plan;
            plan.port = server.port;
            plan.method = "GET";
            plan.target = "/rvwebapi/scanner";
            plan.connections = 64;
            plan.duration = std::chrono::milliseconds(2000);
            // Two loads of 2 s for each of the three servers make about 12 s per round.
            server.kept.push_back(bench::runLoad(plan).requestsPerSecond);
            server.fresh.push_back(freshConnectionRate(plan.port, 64, std::chrono::milliseconds(2000)));
        }
    }
    // With an even number of rounds this is the upper of the two middle values, because percentile
    // does not average.
    const auto median = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
    std::printf("web-API server at 64 connections, medians of %d rounds (requests/s; cost against no check):\n",
                rounds);
    for (const Server& server : servers) {
        // A positive percentage is a loss: 9500 against a baseline of 10000 prints as +5.0 %. The
        // first row compares the baseline with itself and shows 0.
        std::printf("  %-20s kept-alive %9.0f (%+5.1f %%)  new connection per request %8.0f (%+5.1f %%)\n",
                    server.name, median(server.kept), 100.0 * (1.0 - median(server.kept) / median(servers[0].kept)),
                    median(server.fresh), 100.0 * (1.0 - median(server.fresh) / median(servers[0].fresh)));
    }
    // The check on its own, as the server makes it for every connection.
    const int calls = 1000000;
    // Odd calls ask for a listed address and even ones for an unlisted one, so half of them,
    // 500000, should be admitted. Printing the sum also keeps the loop from being optimised away.
    int admitted = 0;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        admitted += allowed->allows(i % 2 ? "127.0.0.1" : "192.168.7.200") ? 1 : 0;
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
    // The share is the time per check multiplied by the baseline's connection rate: 200 ns at
    // 20000 connections/s would be 0.4 %.
    std::printf("  the check alone: %.0f ns per connection (%d of %d admitted); at %.0f new connections/s that is "
                "%.3f %% of the time\n",
                nanos, admitted, calls, median(servers[0].fresh), 100.0 * nanos * 1e-9 * median(servers[0].fresh));
    service.stopWebAPIServer();
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    bool never = false;
    for (int i = 1; i < argc; ++i) {
        // Needs a following value; as the last argument it is ignored. Zero, negative numbers and
        // text that is no number all become 1.
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--never-answers"))
            never = true;
    }
    // Done before any client thread exists, because libcurl's global set-up should not run beside
    // other threads.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // `rounds` scales both parts: the default of 3 gives 1500 requests of each kind here and three
    // rounds of server loads below.
    scannerQuery(500 * rounds);
    if (never)
        neverAnswers();
    allowListCost(rounds);
    return 0;
}

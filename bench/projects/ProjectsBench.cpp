// projects_bench: the project routes of the real host.
//  1. Recursive search of a generated tree (default 2,000 projects among
//     20,000 directories) against `find DIR -name '*.rvproj'` on the same
//     tree, alternated in one run; prints both medians and their ratio.
//  2. A search whose client disconnects: how long the search runs on after
//     the client has gone.
//  3. GET /kv/v1/projects/current and /kv/v1/projects/is-loaded with the
//     sample project open, against the echo route, at 64 connections.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "../BenchTiming.h"
#include "../LoadGenerator.h"
#include "../RealHost.h"
#include "ProjectTree.h"
#include "Reqhub/HttpHelper.h"
#include "Servex/projects/ProjectsService.h"
#include "Zeduvo/ServiceLocator.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::millisSince;

// Runs `find DIR -name '*.rvproj'` and counts the lines it prints.
size_t runFind(const fs::path& root)
{
    // The quotes keep a path with spaces as one argument and stop the shell from expanding the
    // pattern, so find itself receives it.
    const std::string command = "find '" + root.string() + "' -name '*.rvproj'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run find");
    // The output is read to its end and pclose then waits for the process, so a caller timing this
    // function measures the whole walk.
    size_t lines = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        ++lines;
    ::pclose(pipe);
    return lines;
}

// The projects service with a record of when each search returned and how.
class RecordingProjectsService : public Yx::ProjectsService {
public:
    // Called by the host while main polls takeLast from its own thread, so the record is guarded
    // by the mutex. The members are mutable because both methods are const.
    Yx::ErrorPtr findProjects(const std::string& path, std::vector<std::shared_ptr<Yx::ProjectInfo>>& projects,
                              bool recursive, std::shared_ptr<Yx::ICancelInfo> cancel) const override
    {
        Yx::ErrorPtr error = ProjectsService::findProjects(path, projects, recursive, std::move(cancel));
        // Locked only after the search has returned, so a long search never blocks the polling
        // thread.
        std::lock_guard<std::mutex> lock(mutex_);
        returned_ = Clock::now();
        // Success is stored as "none" and not as an empty string, because empty means that nothing
        // has been recorded since the last take.
        lastError_ = error ? error->toJson()["Type"].asString() : "none";
        return error;
    }
    // Hands out a record once and clears it. Only the latest search is kept, so two that finish
    // between calls leave one record.
    std::optional<std::pair<Clock::time_point, std::string>> takeLast() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastError_.empty())
            return std::nullopt;
        auto result = std::make_pair(returned_, lastError_);
        lastError_.clear();
        return result;
    }

private:
    mutable std::mutex mutex_;
    mutable Clock::time_point returned_;
    mutable std::string lastError_;
};

// Sends one GET on a raw socket, waits `delay`, then closes the socket
// without reading; returns when it closed.
Clock::time_point getAndHangUp(uint16_t port, const std::string& target, std::chrono::milliseconds delay)
{
    // A raw socket lets the client leave while its answer is still outstanding.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send");
    // Gives the host time to receive the request and get into the search before the connection
    // goes away.
    std::this_thread::sleep_for(delay);
    ::close(fd);
    // Read after the close, so the time the search runs on is counted from the moment the client
    // is really gone.
    return Clock::now();
}

struct Options {
    unsigned projects = 2000;
    unsigned directories = 20000;
    unsigned rounds = 5;
    double seconds = 6.0; // the whole load time of each route, split over the rounds
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null when the option is the last argument. An option without its value then matches no
        // branch and ends in the usage message.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--projects" && next) {
            options.projects = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--directories" && next) {
            options.directories = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--rounds" && next) {
            options.rounds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--seconds" && next) {
            options.seconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "--quick") {
            // Arguments apply from left to right: "--quick --rounds 5" runs 5 rounds, while
            // "--rounds 5 --quick" runs 3.
            options.projects = 200;
            options.directories = 2000;
            options.rounds = 3;
            options.seconds = 1.0;
        } else {
            std::fprintf(stderr,
                         "usage: projects_bench [--projects N] [--directories N] [--rounds N] [--seconds S] [--quick]\n");
            std::exit(2);
        }
    }
    // Also catches values that are not numbers, which strtoul and strtod turn into 0. ProjectTree
    // relies on these bounds when it divides directories by projects.
    if (options.projects == 0 || options.directories < options.projects || options.rounds == 0 || options.seconds <= 0) {
        std::fprintf(stderr, "projects_bench: need 0 < projects <= directories, rounds > 0, seconds > 0\n");
        std::exit(2);
    }
    return options;
}

bench::LoadResult load(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                       double seconds)
{
    bench::LoadPlan plan;
    plan.port = port;
    plan.method = method;
    plan.target = target;
    plan.contentType = body.empty() ? "" : "text/plain";
    plan.body = body;
    plan.connections = 64;
    // Whole milliseconds, with the fraction cut off: the default 6 s over 5 rounds gives 1.2 s,
    // thus 1200 ms per call.
    plan.duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return bench::runLoad(plan);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    try {
        bench::RealHost host;
        auto service = std::make_shared<RecordingProjectsService>();
        // The locator gets the recorder under the interface type, while main keeps its own pointer
        // to the concrete type in order to call takeLast.
        Yx::ServiceLocator::registerService<Yx::IProjectsService>(service);

        const benchtree::ProjectTree tree(options.directories, options.projects);
        std::printf("projects_bench: %u projects among %u directories under %s\n", options.projects,
                    options.directories, tree.root().c_str());

        // 1. search against find, alternated; one unmeasured run of each first.
        const std::string target = "/kv/v1/projects/search?directory=" + Reqhub::HttpHelper::urlEncode(tree.root().string());
        std::string reply, what;
        // This first request checks that the route works and supplies the reply that is counted.
        // Together with the first find it also lets the system cache the directories, so neither
        // side pays for a cold disk in the timed rounds.
        if (!bench::probe(host.port(), target, "", "", reply, what, "GET"))
            throw std::runtime_error("search failed: " + what);
        Json::Value found;
        Json::Reader().parse(reply, found);
        const size_t findCount = runFind(tree.root());
        std::vector<double> searchMs, findMs;
        for (unsigned round = 0; round < options.rounds; ++round) {
            auto start = Clock::now();
            bench::probe(host.port(), target, "", "", reply, what, "GET");
            searchMs.push_back(millisSince(start));
            start = Clock::now();
            runFind(tree.root());
            findMs.push_back(millisSince(start));
        }
        // The two counts are printed side by side for the reader; a difference does not stop the
        // run.
        std::printf("\nsearch: %u projects found (find: %zu entry files)\n", found.size(), findCount);
        std::printf("%-28s %10s\n", "median of runs", "ms");
        std::printf("%-28s %10.1f\n", "GET /kv/v1/projects/search", median(searchMs));
        std::printf("%-28s %10.1f\n", "find -name '*.rvproj'", median(findMs));
        // The lower bound keeps the division valid if the find median were 0. The verdict is only
        // printed and leaves the exit code alone.
        const double ratio = median(searchMs) / std::max(median(findMs), 0.001);
        std::printf("ratio search/find %.2f   (target <= 2.00: %s)\n", ratio, ratio <= 2.0 ? "met" : "NOT met");

        // 2. a client that goes away while its search runs.
        std::vector<double> lingerMs;
        std::string outcome;
        for (unsigned round = 0; round < options.rounds; ++round) {
            // Drops what an earlier search left behind, from the timing part or the previous
            // round. Otherwise the wait below would end at once with an old time.
            service->takeLast();
            const auto closed = getAndHangUp(host.port(), target, std::chrono::milliseconds(20));
            std::optional<std::pair<Clock::time_point, std::string>> last;
            const auto waitStart = Clock::now();
            // Polls every millisecond for at most 10 seconds. The interval does not blur the
            // result, since the service itself noted when the search returned.
            while (!(last = service->takeLast()) && millisSince(waitStart) < 10000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!last)
                throw std::runtime_error("the search never returned");
            // Negative if the search was already over when the client left: a return after 15 ms
            // and a close after 20 ms give about -5 ms.
            lingerMs.push_back(std::chrono::duration<double, std::milli>(last->first - closed).count());
            // Overwritten in each round, so the report names the result of the last one only.
            outcome = last->second;
        }
        std::printf("\ndisconnect 20 ms into a search: search returned %.2f ms after the client closed (median; "
                    "max %.2f), result %s   (target <= 100 ms: %s)\n",
                    median(lingerMs), *std::max_element(lingerMs.begin(), lingerMs.end()), outcome.c_str(),
                    *std::max_element(lingerMs.begin(), lingerMs.end()) <= 100 ? "met" : "NOT met");

        // 3. the open project's state routes against echo.
        const std::string opened = tree.openSample(host.port());
        std::printf("\nopen: %s\n", opened.c_str());
        struct Case {
            const char* name;
            const char* method;
            const char* target;
            const char* body;
        };
        // Echo must stay first: results[0] is the reference rate, and the share of echo is printed
        // for every index above 0.
        const Case cases[] = {
            {"echo", "POST", "/kv/v1/echo", "hello"},
            {"current", "GET", "/kv/v1/projects/current", ""},
            {"is-loaded", "GET", "/kv/v1/projects/is-loaded", ""},
        };
        for (const Case& c : cases) {
            // An empty body is sent without a content type. A route that fails here only causes a
            // warning and is still measured.
            if (!bench::probe(host.port(), c.target, c.body[0] ? "text/plain" : "", c.body, reply, what, c.method))
                std::printf("warning: %s does not answer 200 (%s)\n", c.target, what.c_str());
        }
        // The routes take turns, round by round, so that a change of the
        // machine's load falls on all of them alike; medians are reported.
        constexpr size_t caseCount = std::size(cases);
        std::vector<bench::LoadResult> results[caseCount];
        for (unsigned round = 0; round < options.rounds; ++round) {
            for (size_t i = 0; i < caseCount; ++i)
                results[i].push_back(load(host.port(), cases[i].method, cases[i].target, cases[i].body,
                                          options.seconds / options.rounds));
        }
        // The member pointer selects the figure, so each column has its own median, and the rate
        // and the latencies in one printed line may stem from different rounds.
        auto medianOf = [](const std::vector<bench::LoadResult>& runs, double bench::LoadResult::*field) {
            std::vector<double> values;
            for (const auto& run : runs)
                values.push_back(run.*field);
            return median(values);
        };
        std::printf("\n%u rounds of %.2f s each; medians\n", options.rounds, options.seconds / options.rounds);
        std::printf("%-10s %6s %11s %9s %9s %8s\n", "route", "conns", "req/s", "p50 us", "p99 us", "errors");
        const double echoRate = medianOf(results[0], &bench::LoadResult::requestsPerSecond);
        for (size_t i = 0; i < caseCount; ++i) {
            // Errors are summed over the rounds, since a median would hide a single bad round.
            uint64_t errors = 0;
            for (const auto& run : results[i])
                errors += run.errors;
            const double rate = medianOf(results[i], &bench::LoadResult::requestsPerSecond);
            std::printf("%-10s %6u %11.0f %9.1f %9.1f %8llu", cases[i].name, 64u, rate,
                        medianOf(results[i], &bench::LoadResult::p50Micros),
                        medianOf(results[i], &bench::LoadResult::p99Micros), static_cast<unsigned long long>(errors));
            if (i > 0) {
                // The lower bound of 1 avoids dividing by zero if echo answered nothing. A route
                // at 30000 req/s against 40000 for echo has a share of 0.75 and meets the target.
                const double share = rate / std::max(echoRate, 1.0);
                std::printf("   %.2f of echo (target >= 0.50: %s)", share, share >= 0.5 ? "met" : "NOT met");
            }
            std::printf("\n");
        }
        // Puts a plain service back in place of the recorder while the host still exists, and only
        // then gives up main's own reference.
        Yx::ServiceLocator::registerService<Yx::IProjectsService>(std::make_shared<Yx::ProjectsService>());
        service.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "projects_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

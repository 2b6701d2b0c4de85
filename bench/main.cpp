// servex_bench: the request path of the real host side by side with a
// minimal Beast server, under the same load in one run, and the ratio of
// their request rates.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LoadGenerator.h"
#include "RealHost.h"
#include "ReferenceServer.h"
#include "Host/base/Json.h"
#include "BenchTiming.h"
#include "Reqhub/HttpServer.h"
#include "ViewAllTiming.h"

namespace {

// One request to measure. The text pointers refer to string literals and are not owned; target is
// a string because the view route's is put together at run time. echoesBody makes the probe
// compare the reply with the body.
struct RouteCase {
    const char* name;
    const char* method;
    std::string target;
    const char* contentType;
    const char* body;
    bool echoesBody;
    // Only the real host serves it (the reference server has no views); it
    // is measured against the real host's echo route.
    bool realOnly = false;
};

// These routes are both run and accepted by --route, so a new entry here needs no second list,
// except in the usage text. The comparisons in main find "echo" and "settings" by name, so
// renaming either silently drops its section.
std::vector<RouteCase> baseRoutes()
{
    return {
        {"echo", "POST", "/kv/v1/echo", "text/plain", "hello", true},
        {"log", "POST", "/kv/v1/log", "application/json", R"({"message":"bench","level":"Debug","n":1})", false},
        {"settings", "GET", "/kv/v1/settings", "", "", false},
        {"application", "GET", "/kv/v1/application", "", "", false},
        {"apps", "GET", "/kv/v1/apps", "", "", false},
    };
}

// Names --route accepts: the routes above and the view routes.
bool knownRoute(const std::string& name)
{
    for (const auto& route : baseRoutes())
        if (name == route.name)
            return true;
    // The view routes are named by hand because the options are parsed before a host exists that
    // could provide them.
    return name == "views" || name == "view";
}

// The names of a comma-separated list.
std::vector<std::string> splitNames(const std::string& list)
{
    std::vector<std::string> names;
    size_t start = 0;
    // The <= lets a trailing comma yield a last empty name, and an empty list yield one empty
    // name. For "echo,view" the comma is at 4, so "echo" is taken and start is 5; then find fails,
    // the size 9 stands in, "view" is taken and start 10 ends the loop.
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

// One unknown name refuses the whole list. Empty names are refused too, since no route has one, so
// "echo," is an error.
bool knownRoutes(const char* list)
{
    for (const std::string& name : splitNames(list))
        if (!knownRoute(name))
            return false;
    return true;
}

// The view routes, each a round trip to the UI thread: the list, and one
// 3D view opened for the run.
void addViewRoutes(std::vector<RouteCase>& routes, uint16_t port)
{
    // Added before the attempt to open a view, so the list route is still measured when that
    // attempt fails.
    routes.push_back({"views", "GET", "/kv/v1/views", "", "", false, true});
    std::string reply, what;
    if (!bench::probe(port, "/kv/v1/views", "application/json", R"({"ViewType": "View3d"})", reply, what)) {
        std::printf("warning: no view could be opened (%s); the view route is left out\n", what.c_str());
        return;
    }
    Json::Value view;
    Yx::StringToJson(reply, view);
    // The uuid from the reply becomes part of the target, so the load asks for the very view
    // opened here.
    routes.push_back({"view", "GET", "/kv/v1/views/" + view["Uuid"].asString(), "", "", false, true});
}

// What a run without arguments does: both servers, one round, at 1 and 64 connections.
struct Options {
    double seconds = 3.0;
    double warmup = 0.5;
    std::vector<unsigned> connections{1, 64};
    unsigned clientThreads = 4;
    unsigned rounds = 1;
    bool runReal = true;
    bool runReference = true;
    std::vector<std::string> routes; // empty: every route
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: servex_bench [--seconds N] [--warmup N] [--connections LIST] [--quick]\n"
                 "                    [--rounds N] [--client-threads N] [--server both|real|reference]\n"
                 "                    [--route echo|log|settings|application|apps|views|view[,...]]\n"
                 "  --seconds N         measured seconds per run (default 3, at most 600)\n"
                 "  --warmup N          unmeasured seconds before each run (default 0.5)\n"
                 "  --connections LIST  comma-separated connection counts (default 1,64; each 1..1024)\n"
                 "  --quick             1 s runs after a 0.25 s warm-up, for smoke use\n"
                 "  --rounds N          runs per server and case, the two servers alternated (default 1);\n"
                 "                      the summary gives the medians\n"
                 "  --client-threads N  threads of the load generator (default 4)\n"
                 "  --server WHICH      load only one of the servers (for profiling)\n"
                 "  --route LIST        run only these routes, comma-separated (for profiling)\n");
}

// Accepts text only if the whole of it is a number within the range, so "" and "3x" fail. The
// range test is written as a negated "inside" so that NaN, which compares false with everything,
// is refused as well. On failure value is left as it was.
bool parseNumber(const char* text, double low, double high, double& value)
{
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(parsed >= low && parsed <= high))
        return false;
    value = parsed;
    return true;
}

// A branch is taken only if its value is present and valid; anything else, such as --seconds 700,
// falls to the last else and gives nullopt, on which main prints the usage. Options apply from
// left to right, so --seconds 5 --quick runs for 1 s. --help exits at once.
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null for the last argument; the branches that take a value test it before they read it.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "--quick") {
            options.seconds = 1.0;
            options.warmup = 0.25;
        } else if (arg == "--seconds" && next && parseNumber(next, 0.05, 600, number)) {
            options.seconds = number;
            ++i;
        } else if (arg == "--warmup" && next && parseNumber(next, 0, 60, number)) {
            options.warmup = number;
            ++i;
        } else if (arg == "--rounds" && next && parseNumber(next, 1, 100, number)) {
            // The cast truncates, so 2.9 means 2 rounds; the lower limit of 1 rules out a run with
            // none.
            options.rounds = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--client-threads" && next && parseNumber(next, 1, 64, number)) {
            options.clientThreads = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--server" && next && (!std::strcmp(next, "both") || !std::strcmp(next, "real") ||
                                                  !std::strcmp(next, "reference"))) {
            // Each flag is off only when the other server is named, so "both" leaves the two on.
            options.runReal = std::strcmp(next, "reference") != 0;
            options.runReference = std::strcmp(next, "real") != 0;
            ++i;
        } else if (arg == "--route" && next && knownRoutes(next)) {
            options.routes = splitNames(next);
            ++i;
        } else if (arg == "--connections" && next) {
            // The given list replaces the default of 1 and 64 instead of adding to it. An empty
            // item, as in "1,,64", fails parseNumber and refuses the command line.
            options.connections.clear();
            std::string list = next;
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = std::min(list.find(',', start), list.size());
                const std::string item = list.substr(start, comma - start);
                if (!parseNumber(item.c_str(), 1, 1024, number))
                    return std::nullopt;
                options.connections.push_back(static_cast<unsigned>(number));
                start = comma + 1;
            }
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The result of one run. route points into main's vector of routes, so that vector must not grow
// or move once the first row exists; summarize also compares this pointer, not the name.
struct Row {
    std::string server;
    const RouteCase* route;
    unsigned connections;
    bench::LoadResult result;
};

// The medians over the rounds of one server, route and connection count.
struct Summary {
    double rate = 0;
    double cpuMicros = 0;
    double p99Micros = 0;
    uint64_t errors = 0;
    // Tells a case that never ran from one whose figures are zero; main skips the former in the
    // comparison.
    bool any = false;
};

// Picks the rows of one case by server, route address and connection count. Rate, CPU and p99 are
// medians, so one disturbed round weighs little, but errors are added up so that a failure in a
// single round still shows.
Summary summarize(const std::vector<Row>& rows, const char* server, const RouteCase* route, unsigned connections)
{
    std::vector<double> rates, cpu, p99;
    Summary summary;
    for (const auto& row : rows) {
        if (row.server != server || row.route != route || row.connections != connections)
            continue;
        rates.push_back(row.result.requestsPerSecond);
        cpu.push_back(row.result.cpuMicrosPerRequest);
        p99.push_back(row.result.p99Micros);
        summary.errors += row.result.errors;
        summary.any = true;
    }
    summary.rate = bench::median(rates);
    summary.cpuMicros = bench::median(cpu);
    summary.p99Micros = bench::median(p99);
    return summary;
}

// The machine's load averages (1, 5 and 15 minutes): the machine may be shared.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen))
        return "unknown";
    return one + " " + five + " " + fifteen;
}

// Adding 0.5 before the cast rounds to the nearest millisecond: 0.0006 s gives 0.6 + 0.5 = 1.1,
// hence 1 ms, where plain truncation would give 0.
std::chrono::milliseconds millis(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// One request per route before the load starts, so that a server that
// answers wrongly is plain to see above the table.
void probeRoutes(const std::vector<RouteCase>& routes, const char* server, uint16_t port, bool isReal)
{
    // Problems are only printed; the route stays in the run and its errors are counted there. The
    // body is compared only after a 200 reply, and at most 100 characters of a wrong one are
    // shown.
    for (const auto& route : routes) {
        if (route.realOnly && !isReal)
            continue;
        std::string reply, what;
        if (!bench::probe(port, route.target, route.contentType, route.body, reply, what, route.method))
            std::printf("warning: %s %s does not answer 200 (%s); its runs will count errors\n", server, route.target.c_str(),
                        what.c_str());
        else if (route.echoesBody && reply != route.body)
            std::printf("warning: %s %s answers \"%s\" instead of the request body\n", server, route.target.c_str(),
                        reply.substr(0, 100).c_str());
    }
}

} // namespace

// Returns 2 for bad arguments, 1 when a server cannot be set up and 0 otherwise; a missed target
// is printed but does not change the exit status.
int main(int argc, char** argv)
{
    const auto parsed = parseOptions(argc, argv);
    if (!parsed) {
        usage(stderr);
        return 2;
    }
    const Options options = *parsed;
    // The reference server gets the default I/O thread count of Reqhub's server options, and the
    // header prints that number.
    const unsigned ioThreads = Reqhub::ServerOptions{}.ioThreads;

    // A server that --server leaves out stays null, and the code below tests these pointers to
    // decide what to probe, load, compare and stop.
    std::unique_ptr<bench::ReferenceServer> reference;
    std::unique_ptr<bench::RealHost> real;
    try {
        if (options.runReference)
            reference = std::make_unique<bench::ReferenceServer>(ioThreads);
        if (options.runReal)
            real = std::make_unique<bench::RealHost>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "servex_bench: setup failed: %s\n", e.what());
        return 1;
    }

    std::printf("servex_bench: %.2f s per run after %.2f s warm-up, %u round(s); server I/O threads %u; client "
                "threads %u; %u CPUs, load average %s\n",
                options.seconds, options.warmup, options.rounds, ioThreads, options.clientThreads,
                std::thread::hardware_concurrency(), loadAverage().c_str());
    // The list must be complete before the first run: rows keep the addresses of its elements, and
    // a later push_back could move them.
    std::vector<RouteCase> routes = baseRoutes();
    if (real)
        addViewRoutes(routes, real->port());
    if (reference)
        probeRoutes(routes, "reference", reference->port(), false);
    if (real)
        probeRoutes(routes, "real", real->port(), true);
    // Flushed so that the header and warnings are visible during the long runs, even when the
    // output goes to a file or pipe.
    std::fflush(stdout);

    std::vector<Row> rows;
    for (const auto& route : routes) {
        // --route filters only the loads. The probes above cover the whole list, and a view is
        // opened even if it is not going to be measured.
        if (!options.routes.empty() &&
            std::find(options.routes.begin(), options.routes.end(), route.name) == options.routes.end())
            continue;
        for (unsigned connections : options.connections) {
            // The servers take turns, and the one that starts a round
            // alternates too, so that a drift in the machine's load is
            // shared between them.
            for (unsigned turn = 0; turn < 2 * options.rounds; ++turn) {
                // Two turns make a round, and odd rounds swap the order. With two rounds, turns 0
                // to 3 load reference, real, real, reference.
                const unsigned round = turn / 2;
                const bool isReal = (turn % 2 == 1) != (round % 2 == 1);
                // The turn of a server that was not started is passed over, so a run with --server
                // real still does the requested number of rounds.
                if (isReal ? !real : !reference)
                    continue;
                if (route.realOnly && !isReal)
                    continue;
                bench::LoadPlan plan;
                plan.port = isReal ? real->port() : reference->port();
                plan.method = route.method;
                plan.target = route.target;
                plan.contentType = route.contentType;
                plan.body = route.body;
                plan.connections = connections;
                plan.clientThreads = options.clientThreads;
                plan.warmup = millis(options.warmup);
                plan.duration = millis(options.seconds);
                // runLoad returns only when the run is over, which is what keeps two servers from
                // being loaded at once and lets the process's CPU time be charged to one of them.
                rows.push_back({isReal ? "real" : "reference", &route, connections, bench::runLoad(plan)});
                // The log is emptied after a run of either server, so that entries from the log
                // route do not pile up from run to run.
                if (real)
                    real->clearLog();
                // Let the closed connections drain before the next run.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    // CPU is the process's in the measured window less the load generator's
    // threads: the loaded server's, as only one server is loaded at a time.
    std::printf("\n%-10s %-11s %6s %11s %9s %9s %10s %8s\n", "server", "route", "conns", "req/s", "p50 us", "p99 us",
                "cpu us/req", "errors");
    for (const auto& row : rows)
        std::printf("%-10s %-11s %6u %11.0f %9.1f %9.1f %10.1f %8llu\n", row.server.c_str(), row.route->name,
                    row.connections, row.result.requestsPerSecond, row.result.p50Micros, row.result.p99Micros,
                    row.result.cpuMicrosPerRequest, static_cast<unsigned long long>(row.result.errors));
    // A second pass lists the first error of each failed run below the table, so that its text
    // does not break the columns.
    for (const auto& row : rows)
        if (row.result.errors)
            std::printf("  %s %s x%u first error: %s\n", row.server.c_str(), row.route->name, row.connections,
                        row.result.firstError.c_str());

    if (real && reference) {
        std::printf("\nreal against reference, medians over %u round(s)\n%-11s %6s %11s %11s %9s %9s %9s %9s %7s %7s "
                    "%7s\n",
                    options.rounds, "route", "conns", "ref req/s", "real req/s", "ref cpu", "real cpu", "ref p99",
                    "real p99", "rate", "cpu", "p99");
        for (const auto& route : routes) {
            for (unsigned connections : options.connections) {
                const Summary ref = summarize(rows, "reference", &route, connections);
                const Summary own = summarize(rows, "real", &route, connections);
                // Leaves out cases that only one server ran, such as the view routes.
                if (!ref.any || !own.any)
                    continue;
                // Real divided by reference: above 1 is good for the rate but bad for CPU and p99.
                // A real rate of 30000 against 40000 gives 0.75, which just meets the echo target.
                // A zero reference figure gives 0 instead of a division by zero.
                const double rate = ref.rate > 0 ? own.rate / ref.rate : 0;
                const double cpu = ref.cpuMicros > 0 ? own.cpuMicros / ref.cpuMicros : 0;
                const double p99 = ref.p99Micros > 0 ? own.p99Micros / ref.p99Micros : 0;
                std::printf("%-11s %6u %11.0f %11.0f %9.1f %9.1f %9.0f %9.0f %7.2f %7.2f %7.2f", route.name,
                            connections, ref.rate, own.rate, ref.cpuMicros, own.cpuMicros, ref.p99Micros,
                            own.p99Micros, rate, cpu, p99);
                // Only echo is held to CPU and p99 limits and to a run without errors; the other
                // routes are judged by rate alone. Below 64 connections no verdict is printed.
                if (connections >= 64 && !std::strcmp(route.name, "echo"))
                    std::printf("   (targets rate >= 0.75, cpu <= 2, p99 <= 1.5: %s)",
                                rate >= 0.75 && cpu <= 2.0 && p99 <= 1.5 && own.errors == 0 ? "met" : "NOT met");
                else if (connections >= 64)
                    std::printf("   (target rate >= 0.50: %s)", rate >= 0.5 ? "met" : "NOT met");
                std::printf("\n");
            }
        }
        std::printf("(cpu: microseconds of CPU per request; p99: microseconds; load average now %s)\n",
                    loadAverage().c_str());
    }
    // The view routes against the real host's own echo route.
    const Row* echo = nullptr;
    // The search does not stop at the first match, so the last echo row at 64 or more connections
    // is the one used. If --route left echo out, the pointer stays null and the view section is
    // skipped.
    for (const auto& row : rows)
        if (row.server == "real" && std::string(row.route->name) == "echo" && row.connections >= 64)
            echo = &row;
    bool viewHeader = false;
    for (const auto& row : rows) {
        if (!row.route->realOnly || row.connections < 64 || !echo)
            continue;
        // The heading waits for the first row that qualifies, so it does not appear over an empty
        // section.
        if (!viewHeader) {
            std::printf("\nview routes against the real echo route at %u connections\n%-6s %7s %9s\n",
                        echo->connections, "route", "ratio", "p99 ms");
            viewHeader = true;
        }
        const double ratio =
            echo->result.requestsPerSecond > 0 ? row.result.requestsPerSecond / echo->result.requestsPerSecond : 0;
        // Microseconds become milliseconds to match the 5 ms target: 4200 is shown as 4.20. The
        // ratio is tested against exactly one third, so 0.332 prints as 0.33 and is still reported
        // as not met.
        const double p99 = row.result.p99Micros / 1000.0;
        std::printf("%-6s %7.2f %9.2f   (target ratio >= 0.33 and p99 < 5 ms: %s)\n", row.route->name, ratio, p99,
                    ratio >= 1.0 / 3.0 && p99 < 5.0 && row.result.errors == 0 ? "met" : "NOT met");
    }
    // The settings reply against the real host's echo route in the same run.
    for (const auto& row : rows) {
        // Each settings run gets its own line, so several rounds print several.
        if (row.server != "real" || std::string(row.route->name) != "settings" || row.connections < 64)
            continue;
        const Row* anchor = nullptr;
        // The echo row must have the same connection count, as rates at different counts do not
        // compare. With several rounds the last match is kept.
        for (const auto& other : rows)
            if (other.server == "real" && std::string(other.route->name) == "echo" &&
                other.connections == row.connections)
                anchor = &other;
        // Covers both a run without echo and an echo run that completed nothing, which would
        // divide by zero.
        if (!anchor || anchor->result.requestsPerSecond <= 0)
            continue;
        const double ratio = row.result.requestsPerSecond / anchor->result.requestsPerSecond;
        std::printf("\nsettings against the real echo route at %u connections: %.2f (target >= 0.50: %s)\n",
                    row.connections, ratio, ratio >= 0.5 ? "met" : "NOT met");
    }
    // Timed only in a full run, since --route is meant for profiling single routes. It comes after
    // the loads, when no generated requests compete for the CPU, and before the host is stopped.
    // The verdict uses the slowest run, not the median.
    if (real && options.routes.empty()) {
        const bench::ViewAllTiming timing = bench::timeViewAll(real->dataDirectory());
        if (timing.error.empty())
            std::printf("\nview all of the sample project's three scans (%zu points, loaded): median %.2f ms, max %.2f ms"
                        " over %d runs (target < 20 ms: %s)\n",
                        timing.points, timing.medianMillis, timing.maxMillis, timing.runs,
                        timing.maxMillis < 20.0 ? "met" : "NOT met");
        else
            std::printf("\nview all timing failed: %s\n", timing.error.c_str());
    }
    std::fflush(stdout);

    // Stopped here explicitly, after the output is flushed, instead of leaving it to the
    // destructors.
    if (real)
        real->stop();
    if (reference)
        reference->stop();
    return 0;
}

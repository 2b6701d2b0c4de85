#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One load run against a server on 127.0.0.1: `connections` kept-alive
// connections, each with exactly one request in flight, spread over a few
// client threads. Requests that complete inside the measuring window count;
// the warm-up before it is not measured.
struct LoadPlan {
    uint16_t port = 0;
    std::string method = "POST";
    std::string target;
    std::string contentType;
    std::string body;
    // Further request headers, "Name: value" each.
    std::vector<std::string> headers;
    // The status a successful reply has.
    unsigned expectedStatus = 200;
    unsigned connections = 1;
    unsigned clientThreads = 4;
    std::chrono::milliseconds warmup{500};
    std::chrono::milliseconds duration{3000};
};

struct LoadResult {
    uint64_t requests = 0;     // completed with the expected status inside the window
    uint64_t errors = 0;       // non-200 replies and transport failures inside the window
    double seconds = 0;        // length of the measuring window
    double requestsPerSecond = 0;
    double p50Micros = 0;      // latency of the successful requests
    double p99Micros = 0;
    // CPU the process spent inside the measuring window apart from the load
    // generator's own threads: the server's cost when only one server is
    // loaded at a time.
    double serverCpuSeconds = 0;
    double cpuMicrosPerRequest = 0;
    std::string firstError;    // what the first error was, for the report
};

LoadResult runLoad(const LoadPlan& plan);

// One request on a fresh connection; false (with `what` set) unless the reply
// is a 200. `replyBody` receives the body.
bool probe(uint16_t port, const std::string& target, const std::string& contentType, const std::string& body,
           std::string& replyBody, std::string& what, const std::string& method = "POST");

} // namespace bench

// cloud_bench: the cloud upload and session routes of the host program
// against the cloud peer, side by side with the peer's own times.
//
// 1. Upload: a generated project (three scans, about 10M points by
//    default), its project point cloud built, uploaded through
//    POST /kv/v1/tessel/upload/points of a kaven process to the peer; then
//    the same CPE bytes sent to the peer with curl (PUT, chunked). Prints the
//    upload's time and rate of CPE data, curl's time, their ratio, and the
//    growth of kaven's resident memory during the upload.
// 2. Session: login and project list through kaven at 8 keep-alive
//    connections against the same calls made straight to the peer; prints
//    the mean and p99 per call of each and the difference.
//
//   cloud_bench [--grid WIDTHxHEIGHT] [--seconds N] [--keep DIR]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <json/value.h>
#include <json/writer.h>

#include "Host/app/CryptoWrapper.h"
#include "Host/engines/SampleScene.h"
#include "Host/project/SampleProject.h"
#include "peers/cloud/CloudPeer.h"
#include "support/TestHttp.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn, so the child sees
// what main() put into the environment before.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Reads the resident size from Linux's /proc. For a line such as "VmRSS:   5120 kB" the 6 skips
// the label, and atol passes over the blanks and stops at the unit, giving 5120. The result is 0
// when the process is gone or the line is absent.
long rssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The host program as a child process, serving on a free port.
struct Kaven {
    // Stays 0 until a child is spawned; the destructor signals and waits only for a positive
    // value.
    pid_t pid = 0;
    uint16_t port = 0;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Starts the program on a port of its own choice and learns that port from its output. Looks
    // 600 times, 100 ms apart, so it gives up after about a minute. The child may still be running
    // then, and the destructor ends it.
    bool start(const std::filesystem::path& project, const std::filesystem::path& dir)
    {
        const std::string out = (dir / "kaven.out").string();
        const std::string program = KAVEN_PROGRAM;
        const std::string data = (dir / "data").string(), config = (dir / "config").string();
        std::vector<std::string> args = {program, "--port", "0", "--open", project.string(), "--data-dir", data,
                                         "--config-dir", config};
        // The pointers refer to the strings in args, which must not change or go away before the
        // spawn. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to a file that the loop below can read again and again; standard
        // error is dropped.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return false;
        for (int i = 0; i < 600; ++i) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            const auto at = text.find("listening on http://127.0.0.1:");
            // The line break has to be there as well, otherwise a port written only in part, such
            // as 451 of 45123, could be taken for the whole.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                // The searched text is 30 characters long, so the digits of the port begin right
                // behind it, and atoi stops at the first character that is no digit.
                port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 30));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ~Kaven()
    {
        if (pid > 0) {
            // Asks the child to end and then waits for it without a limit, so that no zombie is
            // left behind.
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// Encrypts the text and gives the resulting integers as a JSON array, the form in which the login
// request carries its password.
Json::Value cipherOf(const std::string& text)
{
    std::vector<int> ints;
    Yx::CryptoWrapper::encryptAESForUI(ints, RV_1_1::String::fromUTF8(text));
    Json::Value array(Json::arrayValue);
    for (int i : ints)
        array.append(i);
    return array;
}

// Read callback for libcurl: copies the next piece and moves the offset on. For 100 bytes and room
// for 64 it returns 64, then 36, then 0, and 0 tells libcurl that the upload is complete.
size_t readBytes(char* buffer, size_t size, size_t count, void* user)
{
    auto* state = static_cast<std::pair<const std::string*, size_t>*>(user);
    const size_t n = std::min(size * count, state->first->size() - state->second);
    std::memcpy(buffer, state->first->data() + state->second, n);
    state->second += n;
    return n;
}

// Reports everything as taken; a smaller number would make libcurl abort the transfer. Without
// this callback the reply body would be printed to standard output.
size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// curl sends the bytes to the peer as a new entity's data, chunked as the host does.
double curlPut(const std::string& root, const std::string& token, const std::string& path, const std::string& bytes)
{
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    // A name without a value removes the header libcurl would add by itself, so the upload does
    // not wait for an interim "100 Continue" reply.
    headers = curl_slist_append(headers, "Expect:");
    // The callback's position in the bytes. It is passed by address, so it has to live until the
    // transfer has ended.
    std::pair<const std::string*, size_t> state{&bytes, 0};
    curl_easy_setopt(c, CURLOPT_URL, (root + path).c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readBytes);
    curl_easy_setopt(c, CURLOPT_READDATA, &state);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    // Only the transfer is timed. The handle is new, so opening the connection is included.
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(c);
    const double seconds = secondsSince(start);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || (status != 200 && status != 204))
        std::fprintf(stderr, "curl PUT failed: %d %ld\n", static_cast<int>(rc), status);
    return seconds;
}

struct Latency {
    // All in milliseconds, and 0 when no call was made.
    double mean = 0, p50 = 0, p99 = 0;
    size_t calls = 0;
};

// `threads` keep-alive clients each alternate the two calls for `seconds`.
template <class Call>
Latency measure(int threads, double seconds, Call call)
{
    // One list per worker, so that they record without a lock; the lists are merged after the
    // joins.
    std::vector<std::vector<double>> all(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            testsupport::HttpClient client;
            size_t i = 0;
            // Checked before each call only: a call that has begun is finished and counted, so a
            // run may last longer than asked by the length of one call.
            while (Clock::now() < end) {
                const auto start = Clock::now();
                // The index starts at 0 in each worker and grows by one per call; the callers use
                // its parity to alternate between two requests.
                call(client, i++);
                all[static_cast<size_t>(t)].push_back(secondsSince(start) * 1000.0);
            }
        });
    for (auto& w : workers)
        w.join();
    std::vector<double> times;
    for (auto& v : all)
        times.insert(times.end(), v.begin(), v.end());
    Latency out;
    if (times.empty())
        return out;
    // Sorting puts the percentiles at fixed places: of 200 times, p50 is index 100 and p99 index
    // 198. The empty case has returned before, so the division and the indexing are valid.
    std::sort(times.begin(), times.end());
    out.calls = times.size();
    out.mean = std::accumulate(times.begin(), times.end(), 0.0) / double(times.size());
    out.p50 = times[times.size() / 2];
    out.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int width = 2880, height = 1440;
    double seconds = 5;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "1440x720" sets the width to 1440 and the height to 720. An option that comes last
        // without its value fails the argc test and ends in the usage message.
        if (arg == "--grid" && i + 1 < argc)
            std::sscanf(argv[++i], "%dx%d", &width, &height);
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: cloud_bench [--grid WxH] [--seconds N] [--keep DIR]\n");
            return 2;
        }
    }
    // Done before any thread is started, as libcurl's global set-up is not thread-safe in all
    // versions.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The process id keeps the directories of simultaneous runs apart.
    const std::filesystem::path dir =
        keep.empty() ? std::filesystem::temp_directory_path() / ("cloud-bench-" + std::to_string(getpid()))
                     : std::filesystem::path(keep);
    std::filesystem::create_directories(dir);
    const std::filesystem::path project = dir / "project";
    // A directory given with --keep may hold the project of an earlier run. It is used as it is,
    // and --grid then has no effect.
    if (!std::filesystem::exists(project)) {
        Yx::SampleScene::Options options;
        options.gridWidth = width;
        options.gridHeight = height;
        std::cout << "generating a project on a " << width << " x " << height << " grid ..." << std::endl;
        if (Yx::SampleProject::write(project, Yx::SampleProject::fromScene(Yx::SampleScene::generate(options)))) {
            std::cerr << "cannot write the project\n";
            return 1;
        }
    }

    // Runs inside this process and is declared before kaven, so it is destroyed after the child
    // has ended.
    cloudpeer::CloudPeer peer;
    Json::Value content;
    // The login through kaven and the direct session calls below use this same user, so the three
    // places have to agree.
    content["users"][0]["username"] = "bench";
    content["users"][0]["password"] = "bench-pw";
    content["users"][0]["roleIds"].append(1);
    for (int i = 0; i < 20; ++i) {
        Json::Value p;
        // The index is padded to two digits, so 7 ends in 07 and the last group of the UUID keeps
        // its twelve digits.
        p["ProjectUuid"] = "00000000-0000-4000-8000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        p["DisplayName"] = "Project " + std::to_string(i);
        p["ExportUuid"] = "10000000-0000-4000-8000-000000000000";
        p["UploadState"] = "Completed";
        p["State"] = "Published";
        content["projects"].append(p);
    }
    std::string error;
    peer.load(content, error);
    // Has to be set before the child starts, because a process gets its copy of the environment
    // when it is spawned.
    setenv("KAVEN_CLOUD_ROOT", peer.root().c_str(), 1);

    Kaven kaven;
    if (!kaven.start(project, dir)) {
        std::cerr << "kaven did not start\n";
        return 1;
    }
    const std::vector<std::string> json = {"Content-Type: application/json"};
    Json::Value login;
    login["Tessel.Subdomain"] = "bench";
    login["Tessel.Domain"] = "example.com";
    login["Tessel.Username"] = "bench";
    login["Tessel.PasswordCipher"] = cipherOf("bench-pw");
    // Kept as text because the session measurement sends the same login again on every other call.
    const std::string loginText = compact(login);
    if (testsupport::httpRequest("POST", kaven.url("/kv/v1/tessel/login"), loginText, json).status != 200) {
        std::cerr << "login failed\n";
        return 1;
    }

    // ---- upload ----
    std::cout << "building the project point cloud ..." << std::endl;
    auto built = testsupport::httpRequest("POST", kaven.url("/kv/v1/projectpointcloud"), R"({"Settings": {}})", json,
                                          600000);
    if (built.status != 200) {
        std::cerr << "project point cloud: " << built.status << " " << built.body << "\n";
        return 1;
    }
    // Asked for its point count only, which the report turns into points per second.
    const auto count = testsupport::httpRequest("GET", kaven.url("/kv/v1/projectpointcloud"), "", json).json();
    Json::Value upload;
    upload["SourceType"] = "ProjectPointCloud";
    upload["SourceUuid"] = Json::Value();
    upload["ProjectId"] = content["projects"][0]["ProjectUuid"];
    upload["Format"]["Format"] = "CPE";
    upload["Format"]["Filename"] = "bench";
    upload["Format"]["CPE"]["Quantization"] = 0.001;
    upload["Format"]["CPE"]["ColorMode"] = "RGB24";
    upload["Format"]["CPE"]["Reflections"] = true;
    upload["Format"]["CPE"]["Normals"] = false;

    // The sampler alone writes rssPeak while it runs, and main reads it after the join, so only
    // the flag is atomic. The peak starts at the value before the upload, so the growth cannot be
    // negative. A peak shorter than the 20 ms between two samples can be missed.
    std::atomic<bool> sampling{true};
    long rssBefore = rssKb(kaven.pid), rssPeak = rssBefore;
    std::thread sampler([&] {
        while (sampling) {
            rssPeak = std::max(rssPeak, rssKb(kaven.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto uploadStart = Clock::now();
    auto uploaded = testsupport::httpRequest("POST", kaven.url("/kv/v1/tessel/upload/points"), compact(upload), json,
                                             600000);
    const double uploadSeconds = secondsSince(uploadStart);
    // The sampler is stopped before the status is checked, because returning with a thread not yet
    // joined would terminate the program.
    sampling = false;
    sampler.join();
    if (uploaded.status != 200) {
        std::cerr << "upload: " << uploaded.status << " " << uploaded.body << "\n";
        return 1;
    }
    const auto entities = peer.entities();
    // The peer was loaded without entities, so the first one is this upload. The copy gives curl
    // exactly the bytes that kaven produced.
    const std::string bytes = entities.at(0).data;

    // The same bytes from curl, as the data of a second entity (best of three).
    std::string token;
    {
        // The direct calls need a token of their own, both for the curl uploads and for the
        // project list further down.
        auto r = testsupport::httpRequest("POST", peer.root() + "api/v1/session",
                                          R"({"username": "bench", "password": "bench-pw"})", json);
        token = r.json()["token"].asString();
    }
    // A start value far above any real time, so that the first round replaces it.
    double curlSeconds = 1e9;
    for (int round = 0; round < 3; ++round) {
        // Each round creates a new entity, because the upload path is built from the ids in the
        // reply. Only the PUT itself is timed.
        auto created = testsupport::httpRequest(
            "POST", peer.root() + "api/v1/projects/" + content["projects"][0]["ProjectUuid"].asString() + "/entities",
            R"({"displayName": "curl", "format": "CPE", "quantization": 0.001, "colorDepth": 1, "reflections": true, "normals": false})",
            {"Content-Type: application/json", "Authorization: Bearer " + token});
        const Json::Value reply = created.json();
        const std::string path = "api/v1/projects/" + content["projects"][0]["ProjectUuid"].asString() + "/entities/" +
                                 reply["entity"]["EntityId"].asString() + "/data/" + reply["upload"]["DataId"].asString();
        curlSeconds = std::min(curlSeconds, curlPut(peer.root(), token, path, bytes));
    }
    // Data is counted in units of 1000000 bytes, while the memory figures below divide kB by 1024.
    const double mb = double(bytes.size()) / 1e6;
    std::printf("\nupload of the project point cloud: %s points, %.1f MB of CPE\n",
                count["NumPoints"].asString().c_str(), mb);
    // 40000000 bytes in 2 s print as 40.0 MB and 20.0 MB/s. The time is that of the whole route,
    // producing the CPE data included, whereas curl sends bytes that are ready.
    std::printf("  kaven upload route   %7.3f s  %7.1f MB/s of CPE  (%.1f Mpoints/s)\n", uploadSeconds,
                mb / uploadSeconds, std::atof(count["NumPoints"].asString().c_str()) / 1e6 / uploadSeconds);
    std::printf("  curl, same bytes     %7.3f s  %7.1f MB/s\n", curlSeconds, mb / curlSeconds);
    // Above 1 the route took longer than curl: 3 s against 1.5 s prints 2.00.
    std::printf("  ratio upload / curl  %7.2f\n", uploadSeconds / curlSeconds);
    std::printf("  kaven resident memory: %.1f MB before, peak %.1f MB, growth %.1f MB\n", rssBefore / 1024.0,
                rssPeak / 1024.0, (rssPeak - rssBefore) / 1024.0);

    // ---- session calls at 8 connections ----
    const std::string projectsUrl = kaven.url("/kv/v1/tessel/projects");
    const std::string loginUrl = kaven.url("/kv/v1/tessel/login");
    // Even calls log in, odd ones list the projects. The function runs on eight threads at once,
    // which is fine for the captured strings and headers because nothing changes them.
    Latency viaKaven = measure(8, seconds, [&](testsupport::HttpClient& client, size_t i) {
        if (i % 2 == 0)
            client.request("POST", loginUrl, loginText, json);
        else
            client.request("GET", projectsUrl, "", json);
    });
    const std::string peerLogin = peer.root() + "api/v1/session";
    const std::string peerProjects = peer.root() + "api/v1/projects";
    // The same alternation straight at the peer. Here the list request carries the token itself,
    // which the one through kaven does not.
    Latency direct = measure(8, seconds, [&](testsupport::HttpClient& client, size_t i) {
        if (i % 2 == 0)
            client.request("POST", peerLogin, R"({"username": "bench", "password": "bench-pw"})",
                           {"Content-Type: application/json", "Accept: application/json"});
        else
            client.request("GET", peerProjects, "", {"Authorization: Bearer " + token, "Accept: application/json"});
    });
    std::printf("\nlogin + project list, 8 connections, %.0f s each (calls alternate):\n", seconds);
    std::printf("  through kaven   mean %6.3f ms  p50 %6.3f  p99 %6.3f  (%zu calls)\n", viaKaven.mean, viaKaven.p50,
                viaKaven.p99, viaKaven.calls);
    std::printf("  peer directly   mean %6.3f ms  p50 %6.3f  p99 %6.3f  (%zu calls)\n", direct.mean, direct.p50,
                direct.p99, direct.calls);
    // What kaven adds per call, with its sign: a mean of 1.8 ms against 0.5 ms prints +1.300.
    std::printf("  kaven over the peer: mean %+.3f ms, p50 %+.3f ms per call\n", viaKaven.mean - direct.mean,
                viaKaven.p50 - direct.p50);
    // Only the temporary directory is removed; one named with --keep stays, together with its
    // project, for a later run.
    if (keep.empty())
        std::filesystem::remove_all(dir);
    return 0;
}

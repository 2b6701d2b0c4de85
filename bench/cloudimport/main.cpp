// Cloud import of 10,000 cloud objects of five classes with parents into
// the sample project, against the cloud peer (its own process, so that the
// memory measured is the host's) on a loopback port: the time
// of the filter selection (fetch and comparison), of the objects-to-create
// and objects-to-update lists, of the object selection (creating or
// updating every object), and the program's resident memory.
//
//   cloudimport_bench [objects]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <json/value.h>

#include "Host/app/CryptoWrapper.h"
#include "Host/cloud/CloudClient.h"
#include "Host/engines/SampleScene.h"
#include "Host/project/SampleProject.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

// PeerProcess hands this to posix_spawn so that the peer inherits the host's environment; POSIX
// leaves the declaration to the program.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Looks for the VmRSS line and reads the number after the six-character label: atol skips the
// blanks and stops at the unit, so "VmRSS:   51200 kB" gives 51200. The result is 0 when the file
// cannot be read or has no such line.
long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Like residentKb, but for the high-water mark, which the kernel keeps for the whole life of the
// process. It therefore also covers the building of the scene and of the cloud files, which
// happens before the idle value is taken.
long peakKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Builds the same UUID for the same class and index on every call, which is how the second cloud
// names the objects the first import created. The class goes into the first group and the index
// into the last, in hexadecimal: uuidOf(3, 12) is "10000003-0000-4000-8000-00000000000c". The 36
// characters and the terminator fit the 40-byte buffer.
std::string uuidOf(int cls, int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0x10000000 + cls, i);
    return text;
}

// A 4x4 matrix written row by row: the identity, with tx as the last value of the first row, which
// is a shift along x.
Json::Value matrix(double tx)
{
    Json::Value m(Json::arrayValue);
    for (double v : {1.0, 0.0, 0.0, tx, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0})
        m.append(v);
    return m;
}

// The cloud peer program on a content file; its address in `root`.
struct PeerProcess {
    // 0 stands for no child. The destructor relies on it, because kill with pid 0 would signal the
    // host's whole process group.
    pid_t pid = 0;
    std::string root;
    // Blocks until the peer has printed its first line or closed its output. Failure is not
    // thrown: `root` stays empty, and main tests that.
    PeerProcess(const fs::path& content)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, and it does not need the
        // read end.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = CLOUD_PEER_PROGRAM;
        const std::string file = content.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--data"),
                        const_cast<char*>(file.c_str()), nullptr};
        // posix_spawn returns an error number and leaves pid unspecified on failure, hence the
        // reset to 0.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The host's copy of the write end must be closed before reading. While it is open, a peer
        // that exits without printing a line would never produce an end of file, and the loop
        // below would hang.
        close(out[1]);
        std::string line;
        char c;
        // Reads single bytes so as to stop exactly at the first newline; an end of file or an
        // error ends the loop too.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        const std::string prefix = "KAVEN_CLOUD_ROOT=";
        // The address must be on the first line the peer prints, behind this prefix. With other
        // text there, `root` stays empty.
        if (line.rfind(prefix, 0) == 0)
            root = line.substr(prefix.size());
    }
    // Waits after the signal, so the peer is gone and reaped before the next round starts its own.
    ~PeerProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    // Rounds down to a multiple of five: an argument of 10003 gives 2000 per class and 10000
    // objects, the number printed later.
    const int perClass = count / 5;
    // The process id keeps parallel runs apart; a directory left under the same name is removed
    // first.
    const fs::path dir = fs::temp_directory_path() / ("cloudimport-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    Yx::SampleScene::Options scene;
    scene.gridWidth = 360;
    scene.gridHeight = 180;
    if (Yx::SampleProject::write(dir, Yx::SampleProject::fromScene(Yx::SampleScene::generate(scene)))) {
        std::fprintf(stderr, "cannot write the sample project\n");
        return 1;
    }

    testsupport::ServexHost::Options options;
    options.project = dir;
    // Held by pointer so that main can stop the host before deleting the project directory under
    // it.
    auto host = std::make_unique<testsupport::ServexHost>(options);
    // A null body is sent as an empty string, not as the JSON text "null".
    auto call = [&](const std::string& method, const std::string& path, const Json::Value& body = {}) {
        return testsupport::httpRequest(method, host->url("/" + path), body.isNull() ? "" : body.toStyledString(),
                                        {"Content-Type: application/json"}, 600000);
    };
    // The UUID of the project's root object, below which the imported transforms and folders are
    // placed. If several are listed, the last one wins.
    std::string root;
    for (const auto& o : call("GET", "kv/v1/objects?class=RootObject").json())
        root = o["Uuid"].asString();

    const std::string project = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
    const char* classes[5][2] = {{"Transform", "transform"}, {"ClippingBox", "clipping-box"}, {"Object", "object"},
                                 {"Folder", "folder"}, {"CloudObject", "cloud-object"}};
    // The content of the cloud: the objects as an export of a project
    // carries them (with their global placement and the boxes' attributes).
    auto content = [&](const std::string& suffix) {
        Json::Value doc;
        Json::Value user;
        user["username"] = "anna";
        user["password"] = "pw";
        // Appending to a null Json::Value turns it into an array, so the lists in this document
        // need no set-up.
        doc["users"].append(user);
        Json::Value p;
        p["ProjectUuid"] = project;
        p["DisplayName"] = "Bench";
        p["UploadState"] = "Completed";
        for (auto& c : classes) {
            Json::Value cls;
            cls["ClassName"] = c[0];
            cls["Route"] = c[1];
            cls["Scope"] = "own";
            p["classes"].append(cls);
        }
        for (int i = 0; i < perClass; ++i) {
            // Transforms in chains of ten below the root; boxes and objects
            // below the transforms; cloud objects below folders.
            const std::string parents[5] = {i % 10 == 0 ? root : uuidOf(0, i - 1), uuidOf(0, i), uuidOf(0, i), root,
                                            uuidOf(3, i)};
            // c indexes `classes` and `parents` alike, so both must keep the same order. That
            // order also puts each parent into the list before its children.
            for (int c = 0; c < 5; ++c) {
                Json::Value o;
                o["Class"] = classes[c][0];
                o["Uuid"] = uuidOf(c, i);
                // The suffix changes only the names. UUIDs, parents and placements are equal in
                // both files, so the second import meets known objects with new names.
                o["Name"] = std::string(classes[c][0]) + " " + std::to_string(i) + suffix;
                o["DisplayName"] = o["Name"];
                o["ParentUuid"] = parents[c];
                if (c < 2) {
                    o["TransformationLocal"] = matrix(0.1);
                    // Each transform in a chain adds 0.1 to the one above it. For i = 3, the
                    // fourth in its chain, the global shift is 0.4; the box below it (c = 1) gets
                    // 0.5.
                    o["TransformationGlobal"] = matrix(0.1 * (i % 10 + 1 + c));
                }
                if (c == 1) {
                    for (double v : {1.0, 1.0, 1.0})
                        o["Size"].append(v);
                    o["KeepInside"] = true;
                    o["Enabled"] = true;
                    o["DisplayType"] = 0;
                }
                if (c == 0)
                    o["FolderType"] = "ClippingBoxFolder";
                p["objects"].append(o);
            }
        }
        doc["projects"].append(p);
        // Placed beside the project directory, not in it, so the host's project holds no foreign
        // file and both files need their own removal at the end.
        const fs::path file = dir.string() + "-cloud" + suffix + ".json";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a peer opens it.
        std::ofstream(file) << doc.toStyledString();
        return file;
    };
    // Both files are written before any timing starts and before the idle memory is read.
    const fs::path first = content(""), second = content(" v2");

    Json::Value login;
    login["Tessel.Subdomain"] = "acme";
    login["Tessel.Domain"] = "example.com";
    login["Tessel.Username"] = "anna";
    std::vector<int> cipher;
    // The login takes the password as a list of integers. The plain text here is the one in the
    // cloud file's user entry, and the two have to stay equal.
    Yx::CryptoWrapper::encryptAESForUI(cipher, L"pw");
    for (int v : cipher)
        login["Tessel.PasswordCipher"].append(v);
    Json::Value filters;
    for (const char* key : {"FilterByClass", "FilterByCategory", "FilterByTag"})
        filters[key] = false;
    filters["ProjectManagerAccess"] = true;
    filters["IncludeSharedObjects"] = true;
    for (const char* key : {"Categories", "Tags", "Classes"})
        filters[key] = Json::Value(Json::arrayValue);
    Json::Value none;
    // Empty deselection lists leave every object selected for creation or update.
    none["DeselectedObjectsToCreate"] = Json::Value(Json::arrayValue);
    none["DeselectedObjectsToUpdate"] = Json::Value(Json::arrayValue);
    Json::Value select;
    // The field is called ProjectName but is given the project's UUID, not its display name
    // "Bench".
    select["ProjectName"] = project;

    auto ms = [](Clock::time_point since) {
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    };
    const long idleKb = residentKb();
    std::printf("cloud import of %d objects (5 classes with parents), sample project, peer on loopback\n",
                perClass * 5);
    for (int round = 0; round < 2; ++round) {
        // The second cloud has every object renamed: all are to be updated.
        PeerProcess peer(round == 0 ? first : second);
        if (peer.root.empty()) {
            std::fprintf(stderr, "cannot start the cloud peer\n");
            return 1;
        }
        // Has to be set before the login of this round. The last argument overwrites the value of
        // the first round, whose peer has already ended.
        setenv("KAVEN_CLOUD_ROOT", peer.root.c_str(), 1);
        if (call("POST", "kv/v1/tessel/login", login).status != 200) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        // The import is a sequence of steps on the host: start, login, project, filters, lists,
        // objects. The requests have to stay in this order, and the first three are not timed.
        call("GET", "tessel/import/start");
        call("POST", "tessel/import/login");
        call("POST", "tessel/import/select-project", select);
        // The clock is restarted right before each timed request, so a figure holds the HTTP round
        // trip with the whole reply, but not the printing between the steps.
        auto t = Clock::now();
        const auto filtered = call("POST", "tessel/import/select-filters", filters);
        const double filterMs = ms(t);
        std::printf("  resident after select-filters: %.1f MB\n", residentKb() / 1024.0);
        t = Clock::now();
        const auto toCreate = call("GET", "tessel/import/objects-to-create");
        const double createListMs = ms(t);
        t = Clock::now();
        const auto toUpdate = call("GET", "tessel/import/objects-to-update");
        const double updateListMs = ms(t);
        t = Clock::now();
        const auto selected = call("POST", "tessel/import/select-objects", none);
        const double selectMs = ms(t);
        // Fetched after the last timing. Both replies are objects whose members are lists, so the
        // totals are the sums of the list sizes.
        const auto created = call("GET", "tessel/import/created-objects").json();
        const auto updated = call("GET", "tessel/import/updated-objects").json();
        size_t made = 0, changed = 0;
        for (const auto& k : created.getMemberNames())
            made += created[k].size();
        for (const auto& k : updated.getMemberNames())
            changed += updated[k].size();
        std::printf("  resident after the round: %.1f MB\n", residentKb() / 1024.0);
        std::printf("%s: select-filters %.0f ms (%ld), objects-to-create %.0f ms (%zu bytes), objects-to-update "
                    "%.0f ms (%zu bytes), select-objects %.0f ms (%ld): created %zu, updated %zu\n",
                    round == 0 ? "first import (create)" : "second import (update)", filterMs, filtered.status,
                    createListMs, toCreate.body.size(), updateListMs, toUpdate.body.size(), selectMs,
                    selected.status, made, changed);
    }
    std::printf("resident memory: idle %.1f MB, now %.1f MB, peak %.1f MB (peak over idle %.1f MB)\n",
                idleKb / 1024.0, residentKb() / 1024.0, peakKb() / 1024.0, (peakKb() - idleKb) / 1024.0);
    // The host goes first, so that it no longer runs on the project when its directory is deleted.
    host.reset();
    fs::remove_all(dir);
    fs::remove(first);
    fs::remove(second);
    return 0;
}

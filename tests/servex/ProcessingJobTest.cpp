// The scan processing job end to end: the real host on a copy of a sample
// project (a coarser grid than the default, which these tests do not need),
// jobs posted and followed over HTTP, the worker program or a stand-in for
// it chosen through KAVEN_NODE_RUNNER.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <json/reader.h>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/ClusterRegistration.h"
#include "Host/processing/ProcessOnNode.h"
#include "Host/project/SampleProject.h"
#include "Servex/processing/ScanProcessingHttpJob.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The sample at half the default density, written once per test program.
const fs::path& coarseSample()
{
    // A function-local static runs this constructor on the first call and the destructor at
    // program exit, so the tests share one generated sample. The process id in the name keeps test
    // programs that run side by side apart.
    struct Written {
        fs::path dir = fs::temp_directory_path() / ("servex-processing-sample-" + std::to_string(::getpid()));
        Written()
        {
            fs::remove_all(dir);
            Yx::SampleScene::Options options;
            options.gridWidth = 720;
            options.gridHeight = 360;
            if (Yx::SampleProject::write(dir, Yx::SampleProject::fromScene(Yx::SampleScene::generate(options))))
                throw std::runtime_error("cannot write the sample project");
        }
        ~Written()
        {
            // The overload with an error code does not throw on a failed removal, which matters in
            // a destructor.
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static const Written written;
    return written.dir;
}

// Every file below a directory with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir, const std::vector<std::string>& skip = {})
{
    // Maps relative path to content, so comparing two snapshots finds added, removed and changed
    // files at once. Directories are not recorded, so an empty one left behind must be checked for
    // separately.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        const std::string rel = fs::relative(entry.path(), dir).generic_string();
        bool skipped = false;
        for (const std::string& s : skip)
            skipped = skipped || rel.rfind(s, 0) == 0;
        if (skipped)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        // For an empty file this inserts nothing and sets the stream's fail bit; the text is still
        // the empty string, so the file is recorded.
        text << in.rdbuf();
        files[rel] = text.str();
    }
    return files;
}

// Gives each test its own copy of the sample project and its own host. Tests start jobs with post,
// follow them by polling with waitFinished, and look at the outcome through the object routes, the
// model and the files on disk.
class ProcessingJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        base_ = fs::temp_directory_path()
            / ("servex-processing-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(base_);
        fs::create_directories(base_);
        projectDir_ = base_ / "Sample";
        fs::copy(coarseSample(), projectDir_, fs::copy_options::recursive);
        useWorker(NODE_RUNNER);
        testsupport::ServexHost::Options options;
        options.project = projectDir_;
        host_ = std::make_unique<testsupport::ServexHost>(options);
    }
    void TearDown() override
    {
        // The host goes first: its server and jobs must have stopped before the variable and the
        // project's files are removed.
        host_.reset();
        ::unsetenv("KAVEN_NODE_RUNNER");
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    static void useWorker(const char* program) { ::setenv("KAVEN_NODE_RUNNER", program, 1); }
    // Switches between the two ways of processing: on runs the worker program, off processes
    // inside the host.
    void setNodeProcessing(bool on)
    {
        host_->runtime().app().ensureAttribute(Yx::APP_ATTR_MULTI_NODE_PROCESSING)->setValue(on);
    }

    testsupport::HttpResponse call(const std::string& method, const std::string& path, const Json::Value& body = {})
    {
        if (body.isNull())
            return testsupport::httpRequest(method, host_->url(path));
        return testsupport::httpRequest(method, host_->url(path), body.toStyledString(),
                                        {"Content-Type: application/json"});
    }
    std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> scans()
    {
        return Yx::collectScans(*host_->runtime().models().context(Yx::Models::CURRENT)->root());
    }
    std::string scanUuid(size_t i) { return scans().at(i)->getUuid().str(); }

    // Without registration after processing unless the settings ask for it.
    static Json::Value parameters(const std::string& scan, Json::Value settings = Json::Value())
    {
        Json::Value p;
        p["ObjectUuid"] = scan;
        p["Force"] = false;
        // Fills in false where the caller gave nothing. isMember works on a null value too, and
        // the assignment then turns it into an object.
        if (!settings.isMember("Processing.AutoRegistration"))
            settings["Processing.AutoRegistration"] = false;
        p["Settings"] = settings;
        return p;
    }
    static Json::Value allOn()
    {
        Json::Value s;
        s["Processing.FindPlanes"] = true;
        return s;
    }
    // Posts a processing job; its uuid.
    std::string post(const Json::Value& params)
    {
        Json::Value body;
        body["JobType"] = "ProcessingHttpJob";
        body["Parameters"] = params;
        testsupport::HttpResponse r = call("POST", "/kv/v1/jobs", body);
        // 202 says that the job was accepted, not that its parameters are good: errors in them
        // appear in the finished job.
        EXPECT_EQ(r.status, 202) << r.body;
        return r.json()["Uuid"].asString();
    }
    Json::Value job(const std::string& uuid) { return call("GET", "/kv/v1/jobs/" + uuid).json(); }
    // A failed or cancelled job also ends as "Finished", so callers have to look at "Error"
    // themselves. On timeout the failure is recorded, the test goes on and the last state seen is
    // returned.
    Json::Value waitFinished(const std::string& uuid, std::chrono::seconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        Json::Value j;
        while (std::chrono::steady_clock::now() < end) {
            j = job(uuid);
            if (j["Status"] == "Finished")
                return j;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "job did not finish: " << j.toStyledString();
        return j;
    }
    // The targets below a scan, by name: kind and parameters.
    std::map<std::string, Json::Value> targets(const std::string& scan)
    {
        std::map<std::string, Json::Value> out;
        for (const auto& o : call("GET", "/kv/v1/objects?parentuuid=" + scan).json())
            if (o["Class"] == "ScanTarget")
                out[o["Name"].asString()] = o;
        return out;
    }
    uint64_t pointCount(const std::string& scan)
    {
        return call("GET", "/kv/v1/objects/" + scan).json()["PointCount"].asUInt64();
    }

    fs::path base_;
    fs::path projectDir_;
    std::unique_ptr<testsupport::ServexHost> host_;
};

} // namespace

// Processes the same scan twice from identical copies, first inside the host and then with the
// worker, and takes the local result as the reference for the second. The uuid found in the first
// copy is valid in the second, because the files are copied unchanged.
TEST_F(ProcessingJobTest, LocalAndNodeRunsGiveTheSameScanWhichSurvivesSaveAndReopen)
{
    const std::string scan = scanUuid(0);
    const uint64_t before = pointCount(scan);

    setNodeProcessing(false);
    Json::Value local = waitFinished(post(parameters(scan, allOn())));
    ASSERT_TRUE(local["Error"].isNull()) << local.toStyledString();
    EXPECT_EQ(local["Progress"]["Value"].asDouble(), 1.0);
    const uint64_t localCount = pointCount(scan);
    const auto localTargets = targets(scan);
    EXPECT_LT(localCount, before) << "filtered points are removed";
    EXPECT_GE(localTargets.size(), 6u) << "at least the room's six planes";
    ASSERT_EQ(call("POST", "/kv/v1/project/close").status, 200);

    // The same scan of a fresh copy, now with the worker.
    const fs::path second = base_ / "Second";
    fs::copy(coarseSample(), second, fs::copy_options::recursive);
    Json::Value open;
    open["FilePath"] = second.string();
    ASSERT_EQ(call("POST", "/kv/v1/project/open", open).status, 200);
    setNodeProcessing(true);
    Json::Value node = waitFinished(post(parameters(scan, allOn())));
    ASSERT_TRUE(node["Error"].isNull()) << node.toStyledString();
    EXPECT_EQ(pointCount(scan), localCount);
    const auto nodeTargets = targets(scan);
    ASSERT_EQ(nodeTargets.size(), localTargets.size());
    for (const auto& [name, target] : localTargets) {
        ASSERT_TRUE(nodeTargets.count(name)) << name;
        EXPECT_EQ(nodeTargets.at(name)["TargetKind"], target["TargetKind"]);
        const Json::Value& a = target["Parameters"];
        const Json::Value& b = nodeTargets.at(name)["Parameters"];
        ASSERT_EQ(a.size(), b.size()) << name;
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            EXPECT_NEAR(a[i].asDouble(), b[i].asDouble(), 1e-9) << name << " " << i;
    }
    // is_empty throws for a path that does not exist, so this expects the directory itself to stay
    // and its contents to go.
    EXPECT_TRUE(fs::is_empty(second / "Processing")) << "no work directory is left";
    EXPECT_TRUE(fs::exists(second / "LogFiles" / "Scan_001.txt")) << "the worker's log is kept";
    EXPECT_TRUE(fs::exists(second / "Scans" / (scan + ".qcl"))) << "the scan's point cloud file";

    // Saved and opened again: the processed points and the targets are there.
    Json::Value save;
    save["ShowDialog"] = false;
    save["Message"] = "processed";
    save["Author"] = "test";
    ASSERT_EQ(call("POST", "/kv/v1/project/save", save).status, 200);
    ASSERT_EQ(call("POST", "/kv/v1/project/close").status, 200);
    ASSERT_EQ(call("POST", "/kv/v1/project/open", open).status, 200);
    EXPECT_EQ(pointCount(scan), localCount);
    EXPECT_EQ(targets(scan).size(), localTargets.size());
    auto reopened = scans().at(0)->points();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->points.size(), localCount);
}

// Runs the same scan through three kinds of failure in one project. Since each round is compared
// with the snapshot from the start, a trace left by one round also shows in those after it.
// Nothing here switches node processing on, so it must be on by default.
TEST_F(ProcessingJobTest, AFailedWorkerLeavesTheProjectsFilesAsTheyWere)
{
    const std::string scan = scanUuid(1);
    const auto files = snapshot(projectDir_);
    const auto children = targets(scan);
    struct Case {
        const char* worker;
        const char* type;
        const char* message;
    };
    // An error the worker wrote itself is passed on with its own type and message. Without such a
    // file the exit code or the signal becomes the message of an "UnexpectedError".
    const std::vector<Case> cases = {
        {TEST_WorkerWritesError, "TestWorkerError", "planted by the test worker"},
        {TEST_WorkerExits3, "UnexpectedError", "The worker exited with code 3."},
        {TEST_WorkerKilledBySignal, "UnexpectedError", "The worker was killed by signal 9 (SIGKILL, Killed)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.worker);
        useWorker(c.worker);
        Json::Value done = waitFinished(post(parameters(scan)));
        EXPECT_EQ(done["Error"]["Type"], c.type) << done.toStyledString();
        EXPECT_EQ(done["Error"]["Message"], c.message);
        EXPECT_EQ(snapshot(projectDir_, {"LogFiles/"}), files);
        EXPECT_EQ(targets(scan).size(), children.size());
        // The work directory is named from the scan's name and uuid. It needs its own check,
        // because the snapshot does not record empty directories.
        EXPECT_FALSE(fs::exists(projectDir_ / "Processing" / ("Scan_002-" + scan)));
    }
    // The error file is kept exactly as the worker wrote it.
    Json::Value kept;
    std::ifstream in(projectDir_ / "LogFiles" / "Scan_002-error.json");
    std::ostringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(Json::Reader().parse(text.str(), kept));
    // Code 7 comes from the first case, so the two later runs have not overwritten or removed that
    // file.
    EXPECT_EQ(kept["Code"], 7);
    EXPECT_EQ(Yx::ProcessOnNode::runningNodes(), 0);
}

TEST_F(ProcessingJobTest, ACanceledWorkerIsKilledWithItsGroupAndReaped)
{
    const std::string scan = scanUuid(2);
    const auto files = snapshot(projectDir_);
    useWorker(TEST_WorkerHangs);
    const std::string uuid = post(parameters(scan));
    // Index 2 is the third scan, hence "Scan_003". The worker's file appears in the work directory
    // once it runs, which is why the test polls for it.
    const fs::path pids = projectDir_ / "Processing" / ("Scan_003-" + scan) / "pids";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(pids));
    pid_t worker = 0, child = 0;
    std::ifstream(pids) >> worker >> child;
    ASSERT_GT(worker, 0);
    // A process whose group id equals its own id leads a group. The cancel can then signal the
    // group and reach the child, not just the worker.
    EXPECT_EQ(::getpgid(worker), worker) << "a process group of its own";

    // A second job for the same scan meanwhile is refused and leaves the
    // first one's work directory alone.
    scans().at(2)->setScanResolution(64);
    Json::Value again = waitFinished(post(parameters(scan)), 5s);
    EXPECT_EQ(again["Error"]["Type"], "NotAllowedError") << again.toStyledString();
    EXPECT_TRUE(fs::exists(pids));

    const auto canceled = std::chrono::steady_clock::now();
    ASSERT_EQ(call("DELETE", "/kv/v1/jobs/" + uuid).status, 200);
    Json::Value done = waitFinished(uuid);
    EXPECT_LT(std::chrono::steady_clock::now() - canceled, 2s);
    EXPECT_EQ(done["Error"]["Type"], "CancellationError");
    // A killed process keeps its entry under /proc until its parent has waited for it, so the
    // missing entry proves both the end and the wait.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(worker))) << "reaped: no zombie";
    // The worker's own child was killed with the group (whoever adopted it
    // reaps it; until then it is at most a zombie).
    auto alive = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string id, name, state;
        // The first three fields of the stat file are id, name and state. A file that cannot be
        // read means the process is gone; Z is a zombie and X is dead.
        return stat >> id >> name >> state && state != "Z" && state != "X";
    };
    const auto dead = std::chrono::steady_clock::now() + 5s;
    while (alive(child) && std::chrono::steady_clock::now() < dead)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(child)) << "nothing of the group runs on";
    EXPECT_EQ(snapshot(projectDir_, {"LogFiles/"}), files);
}

// The log and work file names are built from the scan's name, so names with dots and slashes could
// lead out of the project. Files next to the project serve as markers, and the snapshot covers the
// whole directory around it.
TEST_F(ProcessingJobTest, HostileScanNamesStayInsideTheWorkArea)
{
    const std::string scan = scanUuid(0);
    std::ofstream(base_ / "outside.txt") << "must stay";
    fs::create_directories(base_ / "etc");
    std::ofstream(base_ / "etc" / "passwd") << "must stay";
    const auto files = snapshot(base_, {"Sample/LogFiles/"});
    useWorker(TEST_WorkerWritesError);
    for (const char* name : {"..", "/etc", "a/b", "../../.."}) {
        SCOPED_TRACE(name);
        Json::Value rename;
        rename["Name"] = name;
        ASSERT_EQ(call("PUT", "/kv/v1/objects/" + scan, rename).status, 200);
        Json::Value done = waitFinished(post(parameters(scan)));
        EXPECT_EQ(done["Error"]["Type"], "TestWorkerError");
        // The rename is not written to the project's files before a save, otherwise the scan's new
        // name would show up here.
        EXPECT_EQ(snapshot(base_, {"Sample/LogFiles/"}), files);
    }
    // Every error file landed in the project's log folder under a safe name.
    for (const auto& entry : fs::directory_iterator(projectDir_ / "LogFiles"))
        EXPECT_EQ(entry.path().parent_path(), projectDir_ / "LogFiles");
    // Dots and slashes become underscores: ".." gives "__" and "/etc" gives "_etc".
    EXPECT_TRUE(fs::exists(projectDir_ / "LogFiles" / "__-error.json"));
    EXPECT_TRUE(fs::exists(projectDir_ / "LogFiles" / "_etc-error.json"));
}

// Calls both functions directly with changed scan data; no job runs. A null result means success,
// and the answer comes back through the second argument.
TEST_F(ProcessingJobTest, EstimateAndStartDelayFollowTheScansGridAndResolution)
{
    auto target = scans().at(0);
    const Json::Value params = parameters(target->getUuid().str());
    struct Grid {
        uint32_t width, height;
        int amount;
    };
    // The figures fit 500 plus 48 for each full million of grid cells, with at least one million
    // counted: 10000 x 5000 gives 500 + 48 x 50 = 2900, and 900 x 1000 gives 548. The last two
    // products exceed a signed 32-bit integer.
    for (const Grid& g : std::vector<Grid>{{10000, 5000, 2900}, {900, 1000, 548}, {50000, 50000, 120500},
                                           {65535, 65535, 206612}}) {
        target->setPointInfo(g.width, g.height, target->getPointCount(), target->hasColor());
        int amount = 0;
        EXPECT_EQ(Yx::ScanProcessingHttpJob::resourceEstimate(params, amount), nullptr);
        EXPECT_EQ(amount, g.amount) << g.width << " x " << g.height;
    }
    // The delays fit 4000 divided by the square of the resolution, rounded down: 8 gives 4000 / 64
    // = 62 and 64 gives 0. Resolution 0 has no such value and gives -1.
    for (auto [resolution, delay] : std::vector<std::pair<int, int>>{{1, 4000}, {2, 1000}, {4, 250}, {8, 62}, {64, 0}, {0, -1}}) {
        target->setScanResolution(resolution);
        int amount = 0;
        EXPECT_EQ(Yx::ScanProcessingHttpJob::startupDelay(params, amount), nullptr);
        EXPECT_EQ(amount, delay) << "resolution " << resolution;
    }
    // Without "Force" both leave the amount as the job service set it.
    Json::Value noForce = params;
    noForce.removeMember("Force");
    int amount = 0;
    EXPECT_NE(Yx::ScanProcessingHttpJob::resourceEstimate(noForce, amount), nullptr);
    EXPECT_NE(Yx::ScanProcessingHttpJob::startupDelay(noForce, amount), nullptr);
    EXPECT_EQ(amount, 0);
}

TEST_F(ProcessingJobTest, ParametersAreCheckedBeforeAnythingRuns)
{
    const std::string scan = scanUuid(0);
    struct Case {
        Json::Value parameters;
        const char* type;
        const char* name;
    };
    Json::Value noForce;
    noForce["ObjectUuid"] = scan;
    Json::Value noUuid;
    noUuid["Force"] = true;
    Json::Value numberForce = parameters(scan);
    numberForce["Force"] = 1;
    Json::Value badSettings = parameters(scan);
    badSettings["Settings"] = "x";
    Json::Value unknownKey = parameters(scan);
    unknownKey["Settings"]["NoSuchKey"] = true;
    Json::Value noScan = parameters(Yx::Uuid::generate().str());
    // Present but of the wrong type is a different error from missing; the number 1 does not pass
    // as a boolean. For an unknown setting the error names the setting itself, not "Settings".
    const std::vector<Case> cases = {
        {noUuid, "MissingElementError", "ObjectUuid"},
        {noForce, "MissingElementError", "Force"},
        {numberForce, "InvalidValueError", "Force"},
        {badSettings, "InvalidValueError", "Settings"},
        {unknownKey, "InvalidValueError", "NoSuchKey"},
        {noScan, "UnknownResourceError", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters.toStyledString());
        Json::Value done = waitFinished(post(c.parameters));
        EXPECT_EQ(done["Error"]["Type"], c.type);
        if (c.name) {
            EXPECT_EQ(done["Error"]["Name"], c.name);
        }
    }
}

TEST_F(ProcessingJobTest, TwoLocalJobsRunOneAfterTheOtherBothShowingProgressMeanwhile)
{
    setNodeProcessing(false);
    // Resolution 64: no start delay, so both start at once.
    for (const auto& scan : scans())
        scan->setScanResolution(64);
    const std::string a = post(parameters(scanUuid(0)));
    const std::string b = post(parameters(scanUuid(1)));
    // Set when one round of polling sees both jobs running at 5 %. The interval is shorter than in
    // waitFinished, so this brief state is less likely to be missed.
    bool bothAtFive = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    Json::Value ja, jb;
    while (std::chrono::steady_clock::now() < end) {
        ja = job(a);
        jb = job(b);
        if (ja["Status"] == "Running" && jb["Status"] == "Running" && ja["Progress"]["Value"].asDouble() == 0.05
            && jb["Progress"]["Value"].asDouble() == 0.05)
            bothAtFive = true;
        if (ja["Status"] == "Finished" && jb["Status"] == "Finished")
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(bothAtFive) << "the second waits for the local run with its progress at 5 %";
    EXPECT_TRUE(ja["Error"].isNull()) << ja.toStyledString();
    EXPECT_TRUE(jb["Error"].isNull()) << jb.toStyledString();
}

TEST_F(ProcessingJobTest, AStartDelayHoldsUpNoListingCreationOrCancel)
{
    // Resolution 1: the next start waits 40 s after this one.
    scans().at(0)->setScanResolution(1);
    useWorker(TEST_WorkerWritesError);
    const std::string first = post(parameters(scanUuid(0)));
    const auto timed = [](const std::function<void()>& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::steady_clock::now() - start;
    };
    std::string second;
    EXPECT_LT(timed([&] { second = post(parameters(scanUuid(1))); }), 100ms) << "the POST answers at once";
    EXPECT_LT(timed([&] { EXPECT_EQ(call("GET", "/kv/v1/jobs").status, 200); }), 100ms);
    EXPECT_LT(timed([&] { job(second); }), 100ms);
    waitFinished(first);
    // The first job has ended by now, so the second is held by the delay and not by the first job
    // still running.
    EXPECT_NE(job(second)["Status"], "Finished") << "it waits out the delay";
    EXPECT_LT(timed([&] { EXPECT_EQ(call("DELETE", "/kv/v1/jobs/" + second).status, 200); }), 100ms);
    // The limit of 5 s is far below the delay of 40 s, so a cancel that waited for the delay would
    // fail here.
    Json::Value done = waitFinished(second, 5s);
    EXPECT_EQ(done["Error"]["Type"], "CancellationError");
}

TEST_F(ProcessingJobTest, TheWorkersErrorIsReadFromItsOwnFileWhenItCannotBeKept)
{
    // A stale error of an earlier run, where the new one should be kept, and
    // kept so that the move fails (a folder of that name).
    const fs::path kept = projectDir_ / "LogFiles" / "Scan_001-error.json";
    // A directory that is not empty stands where the error file should go, so moving a file onto
    // that name fails.
    fs::create_directories(kept);
    std::ofstream(kept / "stale") << R"({"Type": "StaleError"})";
    useWorker(TEST_WorkerWritesError);
    Json::Value done = waitFinished(post(parameters(scanUuid(0))));
    // The error must then come from the worker's own file, with neither the stale type nor a
    // failure of the move replacing it.
    EXPECT_EQ(done["Error"]["Type"], "TestWorkerError") << done.toStyledString();
    EXPECT_EQ(done["Error"]["Code"], 7);
}

TEST_F(ProcessingJobTest, RegistrationAfterProcessingRegistersTheScansCluster)
{
    auto scan = scans().at(0);
    // A cluster of two scans keeps the registration short.
    ASSERT_EQ(call("DELETE", "/kv/v1/objects/" + scanUuid(2), Json::Value(Json::objectValue)).status, 200);
    Json::Value settings;
    settings["Processing.AutoRegistration"] = true;
    setNodeProcessing(false);
    Json::Value done = waitFinished(post(parameters(scan->getUuid().str(), settings)));
    ASSERT_TRUE(done["Error"].isNull()) << done.toStyledString();
    RV_1_1::SmartPtr<Yx::Object> root = host_->runtime().models().context(Yx::Models::CURRENT)->root();
    auto* top = dynamic_cast<Yx::RootObject*>(root.get());
    ASSERT_NE(top, nullptr);
    bool registered = false;
    // Goes from the scan up towards the root and looks at each ancestor and at its direct
    // children, so the manager is found whether it lies above the scan or beside one of its
    // ancestors. The walk ends once a registered one is found.
    for (Yx::Object* o = scan->getParent(); o && !registered; o = o->getParent()) {
        if (auto* manager = dynamic_cast<Yx::ScanManager*>(o)) {
            // The state is shared with the registration code, so it is read under its mutex; the
            // lock lasts to the end of this block.
            std::lock_guard<std::mutex> data(manager->registrationState().data);
            registered = manager->registrationState().registered;
        }
        for (const auto& child : o->getChildren())
            if (auto* manager = dynamic_cast<Yx::ScanManager*>(child.get())) {
                std::lock_guard<std::mutex> data(manager->registrationState().data);
                // The "or" keeps a result found in an earlier child from being overwritten by a
                // manager that is not registered.
                registered = registered || manager->registrationState().registered;
            }
    }
    EXPECT_TRUE(registered) << "the cluster's registration ran";
}

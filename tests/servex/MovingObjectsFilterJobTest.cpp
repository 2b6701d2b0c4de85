// End to end: the moving-objects filter job over the real server on copies
// of the sample project (a coarser grid than the sample's own, for speed),
// checked against the scene's known moving points.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>


#include "Host/engines/PointFile.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using testsupport::ServexHost;

namespace {

const std::vector<std::string> JSON = {"Content-Type: application/json"};

// Reads the raw bytes, so two calls can be compared to show whether a job touched a file. A file
// that cannot be opened gives an empty string and no error.
std::string bytesOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Generated on the first call and then shared, unchanged, by the tests of this process. start()
// builds the project from it and the removal test reads its ground truth, so both must use these
// same options: 720 by 360 is 259200 grid cells per scan.
const Yx::SampleScene::Scene& scene()
{
    static const Yx::SampleScene::Scene s = [] {
        Yx::SampleScene::Options o;
        o.gridWidth = 720;
        o.gridHeight = 360;
        return Yx::SampleScene::generate(o);
    }();
    return s;
}

// Tests call start() themselves instead of relying on SetUp, because some need to alter the
// project before it is written. Jobs go through HTTP, while the model is also reached directly,
// since the host runs in this process. scans_ and folder_ point into that model and do not own
// anything, so they may be used only while host_ lives.
class MovingObjectsFilterJob : public ::testing::Test {
protected:
    // Writes the project, starts the host on it and gathers the model's scans. The order matters:
    // the host is handed a finished project directory, and collect() needs the model that the host
    // has loaded.
    void start(const std::function<void(Yx::SampleProject::Content&)>& change = {})
    {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories. The removal that follows clears what an interrupted run with the
        // same name may have left.
        dir_ = fs::temp_directory_path() / ("servex-moving-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        Yx::SampleProject::Content content = Yx::SampleProject::fromScene(scene());
        // An empty function tests as false, so start() without an argument writes the scene
        // unaltered.
        if (change)
            change(content);
        ASSERT_EQ(Yx::SampleProject::write(dir_, content), nullptr);
        ServexHost::Options options;
        options.project = dir_;
        host_ = std::make_unique<ServexHost>(options);
        Yx::ModelContext* context = Yx::Models::getOrCreate()->context(Yx::Models::CURRENT);
        ASSERT_NE(context, nullptr);
        collect(context->root().get());
        // The tests index scans_ from 0 to 2 and pair scans_[i] with scene().scans[i], so the
        // count has to be exact before they go on.
        ASSERT_EQ(scans_.size(), 3u);
    }
    // The host goes first, because it works on the project in the directory that is deleted next.
    void TearDown() override
    {
        host_.reset();
        fs::remove_all(dir_);
    }
    // Walks the tree depth first, parent before children, so scans_ keeps the order of the project
    // tree. folder_ takes the first scan folder that has a parent; the root is passed over, and
    // later folders do not replace it.
    void collect(Yx::Object* object)
    {
        if (auto* scan = dynamic_cast<Yx::PtSetObject*>(object))
            scans_.push_back(scan);
        else if (!folder_ && object->getParent() && object->getClass().isDerivedFrom(Yx::PtSetFolder::Class()))
            folder_ = object;
        const Yx::ChildList children = object->getChildList();
        for (std::size_t i = 0; i < children.getListSize(); ++i)
            collect(children.getChild(i).get());
    }
    // The defaults are a valid request for all three scans. The settings are Json::Value so that a
    // test can also pass a bool, a text or a 64-bit number. A request for two scans has to lower
    // maxRefs to 1, since the limit must stay below the number of scans named.
    Json::Value params(const std::vector<std::string>& scans, const Json::Value& sensitivity = 0.2,
                       const Json::Value& overlap = 30, const Json::Value& maxRefs = 2)
    {
        Json::Value p;
        p["Scans"] = Json::arrayValue;
        for (const auto& s : scans)
            p["Scans"].append(s);
        // The dot is part of the member's name: Settings holds one flat key, not a nested object.
        p["Settings"]["MovingObjectsFilter.Sensitivity"] = sensitivity;
        p["Settings"]["MovingObjectsFilter.OverlapThreshold"] = overlap;
        p["Settings"]["MovingObjectsFilter.MaxRefScans"] = maxRefs;
        return p;
    }
    std::vector<std::string> allScans() const
    {
        std::vector<std::string> out;
        for (auto* s : scans_)
            out.push_back(s->getUuid().str());
        return out;
    }
    // A 202 means only that the job was taken on. Bad parameters get it too and show up later in
    // the job's "Error", which is why the parameter checks have to wait for the end of the job.
    std::string post(const Json::Value& parameters)
    {
        Json::Value body;
        body["JobType"] = "MovingObjectsFilterHttpJob";
        body["Parameters"] = parameters;
        const auto reply = testsupport::httpRequest("POST", host_->url("/kv/v1/jobs"), body.toStyledString(), JSON);
        EXPECT_EQ(reply.status, 202) << reply.body;
        return reply.json()["Uuid"].asString();
    }
    Json::Value job(const std::string& uuid) { return testsupport::httpRequest("GET", host_->url("/kv/v1/jobs/" + uuid)).json(); }
    // Polls every 20 ms for up to 60 s. Failed and cancelled jobs end as "Finished" too, so
    // callers must look at "Error" to learn the outcome. On a timeout the test is marked failed
    // and the last state seen is returned.
    Json::Value finish(const std::string& uuid)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Json::Value j;
        while (std::chrono::steady_clock::now() < until) {
            j = job(uuid);
            if (j["Status"] == "Finished")
                return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job did not finish: " << j.toStyledString();
        return j;
    }
    Json::Value run(const Json::Value& parameters) { return finish(post(parameters)); }

    fs::path dir_;
    std::unique_ptr<ServexHost> host_;
    std::vector<Yx::PtSetObject*> scans_;
    Yx::Object* folder_ = nullptr;
};

} // namespace

TEST_F(MovingObjectsFilterJob, RemovesThePersonFromItsScanFileAndKeepsTheRoom)
{
    start();
    const Json::Value done = run(params(allScans()));
    ASSERT_TRUE(done["Error"].isNull()) << done.toStyledString();
    EXPECT_TRUE(done["Result"].isNull());
    EXPECT_TRUE(Yx::Models::getOrCreate()->context(Yx::Models::CURRENT)->isModified());
    // Compares each rewritten file with the scene's truth, and the object's point count with the
    // number of points really in the file.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& truth = scene().scans[i];
        Yx::ScanPoints file;
        ASSERT_EQ(Yx::PointFile::read(scans_[i]->getPointFile(), file), nullptr);
        EXPECT_EQ(scans_[i]->getPointCount(), file.points.size());
        // Removing points shifts the positions of those behind them, so points are matched by grid
        // cell. The moving points are positions in truth.points: point k counts as kept when its
        // cell, truth.gridIndex[k], still occurs in the file.
        const std::set<std::uint32_t> kept(file.gridIndex.begin(), file.gridIndex.end());
        const std::set<std::uint32_t> moving(truth.movingPoints.begin(), truth.movingPoints.end());
        std::size_t movingLeft = 0, staticGone = 0;
        for (std::uint32_t k = 0; k < truth.points.size(); ++k) {
            const bool stays = kept.count(truth.gridIndex[k]) > 0;
            if (moving.count(k))
                movingLeft += stays ? 1 : 0;
            else
                staticGone += stays ? 0 : 1;
        }
        // The filter may miss a little on both sides: of 1000 moving points up to 50 may remain,
        // and of 200000 static points up to 1000 may be lost.
        EXPECT_LE(double(movingLeft), 0.05 * double(moving.size())) << i;
        EXPECT_LE(double(staticGone), 0.005 * double(truth.points.size() - moving.size())) << i;
    }
}

TEST_F(MovingObjectsFilterJob, ParametersAreCheckedBeforeAnythingRuns)
{
    start();
    const auto scans = allScans();
    const std::vector<std::string> two = {scans[0], scans[1]};
    // `what` labels a failure. An empty `name` means that the name in the error is not checked.
    struct Case {
        const char* what;
        Json::Value parameters;
        const char* type; // null: accepted
        std::string name;
    };
    Json::Value noScans = params(scans);
    noScans.removeMember("Scans");
    Json::Value noSensitivity = params(scans);
    noSensitivity["Settings"].removeMember("MovingObjectsFilter.Sensitivity");
    Json::Value settingsArray = params(scans);
    settingsArray["Settings"] = Json::arrayValue;
    // Overlap takes whole numbers from 10 to 100, and 50.0 is refused for being a real number. The
    // two huge values guard against narrowing before the range check: 2^32 + 30 cut to 32 bits
    // would be a valid 30, and 2^32 + 1 a valid 1. The accepted cases stand last because those
    // jobs really run and may change the point files the others share.
    const std::vector<Case> cases = {
        {"no scans", noScans, "MissingElementError", "Scans"},
        {"settings an array", settingsArray, "InvalidValueError", "Settings"},
        {"no sensitivity", noSensitivity, "MissingElementError", "MovingObjectsFilter.Sensitivity"},
        {"one scan", params({scans[0]}, 0.2, 30, 1), "InvalidValueError", "Scans"},
        {"sensitivity true", params(scans, true), "InvalidValueError", "MovingObjectsFilter.Sensitivity"},
        {"sensitivity text", params(scans, "0.2"), "InvalidValueError", "MovingObjectsFilter.Sensitivity"},
        {"overlap 9", params(scans, 0.2, 9), "InvalidValueError", "MovingObjectsFilter.OverlapThreshold"},
        {"overlap 101", params(scans, 0.2, 101), "InvalidValueError", "MovingObjectsFilter.OverlapThreshold"},
        {"overlap 50.0", params(scans, 0.2, 50.0), "InvalidValueError", "MovingObjectsFilter.OverlapThreshold"},
        {"overlap 2^32 + 30", params(scans, 0.2, Json::Int64(4294967326LL)), "InvalidValueError",
         "MovingObjectsFilter.OverlapThreshold"},
        {"max refs 2^32 + 1", params(scans, 0.2, 30, Json::Int64(4294967297LL)), "InvalidValueError",
         "MovingObjectsFilter.MaxRefScans"},
        {"max refs 2 of two scans", params(two, 0.2, 30, 2), "InvalidValueError", "MovingObjectsFilter.MaxRefScans"},
        {"max refs 0", params(scans, 0.2, 30, 0), "InvalidValueError", "MovingObjectsFilter.MaxRefScans"},
        {"not an identifier", params({scans[0], "not-a-uuid"}, 0.2, 30, 1), "InvalidValueError", "not-a-uuid"},
        {"nil identifier", params({scans[0], "00000000-0000-0000-0000-000000000000"}, 0.2, 30, 1),
         "UnknownResourceError", "00000000-0000-0000-0000-000000000000"},
        {"a folder", params({scans[0], folder_->getUuid().str()}, 0.2, 30, 1), "UnexpectedError", ""},
        {"an unknown scan", params({scans[0], Yx::Uuid::generate().str()}, 0.2, 30, 1), "UnexpectedError", ""},
        {"two scans, one reference, bounds", params(two, 0.01, 10, 1), nullptr, ""},
        {"sensitivity 0.3, overlap 100", params(two, 0.3, 100, 1), nullptr, ""},
    };
    for (const auto& c : cases) {
        const Json::Value done = run(c.parameters);
        if (!c.type) {
            EXPECT_TRUE(done["Error"].isNull()) << c.what << ": " << done["Error"].toStyledString();
            continue;
        }
        // If the job wrongly succeeded, "Error" is null and its "Type" reads as an empty text, so
        // the case fails with its label instead of throwing.
        EXPECT_EQ(done["Error"]["Type"].asString(), c.type) << c.what << ": " << done["Error"].toStyledString();
        if (!c.name.empty()) {
            EXPECT_EQ(done["Error"]["Name"].asString(), c.name) << c.what;
        }
    }
}

TEST_F(MovingObjectsFilterJob, CancelledWhileRunningLeavesThePointFilesAsTheyWere)
{
    start();
    std::vector<std::string> before;
    for (auto* s : scans_)
        before.push_back(bytesOf(s->getPointFile()));
    const std::string uuid = post(params(allScans()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for "Running" so that the cancellation meets a job at work and not one still queued.
    // The short 2 ms pause keeps the chance of missing the running phase small.
    while (job(uuid)["Status"] != "Running" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(testsupport::httpRequest("DELETE", host_->url("/kv/v1/jobs/" + uuid)).status, 200);
    // The DELETE is only the request to stop. The files may be compared once the job has reported
    // its end, as it could still be busy until then.
    const Json::Value done = finish(uuid);
    EXPECT_EQ(done["Error"]["Type"], "CancellationError") << done.toStyledString();
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole binary files.
    for (std::size_t i = 0; i < scans_.size(); ++i)
        EXPECT_TRUE(bytesOf(scans_[i]->getPointFile()) == before[i]) << i;
    EXPECT_FALSE(Yx::Models::getOrCreate()->context(Yx::Models::CURRENT)->isModified());
}

TEST_F(MovingObjectsFilterJob, ScansLeftOutOrUnfitAreAnsweredNotFatal)
{
    // Scan 1's point file lost its grid (the entry still records one): the
    // filter cannot look anything up in it. Scan 3 records a grid too large
    // to hold (a damaged entry): its allocation fails.
    start([](Yx::SampleProject::Content& c) {
        c.scans[0].points.gridIndex.clear();
        // Both sides at their 32-bit maximum make about 1.8 * 10^19 cells, more than memory can
        // hold.
        c.scans[2].points.width = 0xFFFFFFFFu;
        c.scans[2].points.height = 0xFFFFFFFFu;
    });
    const auto scans = allScans();
    // Each damaged scan is paired with the intact scans_[1], so the error can come only from the
    // damaged one. The two expected types differ: a missing grid is unsupported input, a failed
    // allocation an unexpected error.
    Json::Value done = run(params({scans[0], scans[1]}, 0.2, 10, 1));
    EXPECT_EQ(done["Error"]["Type"], "UnsupportedError") << done.toStyledString();
    done = run(params({scans[1], scans[2]}, 0.2, 10, 1));
    EXPECT_EQ(done["Error"]["Type"], "UnexpectedError") << done.toStyledString();
    // With scan 2's point file gone it is left out: one scan takes part,
    // nothing to compare, a success that changes nothing.
    const std::string kept = bytesOf(scans_[1]->getPointFile());
    // The file removed is that of scans_[0]; scans_[1] is the one that takes part alone. The
    // unload comes after the removal so that points the earlier run may have left in memory cannot
    // stand in for the file.
    fs::remove(scans_[0]->getPointFile());
    scans_[0]->unload();
    // One reference for two named scans still passes the parameter check, which counts the scans
    // named and not those that turn out to be usable.
    done = run(params({scans[0], scans[1]}, 0.2, 10, 1));
    EXPECT_TRUE(done["Error"].isNull()) << done.toStyledString();
    EXPECT_TRUE(bytesOf(scans_[1]->getPointFile()) == kept);
    EXPECT_EQ(testsupport::httpRequest("GET", host_->url("/kv/v1/jobs")).status, 200); // the host lives on
}

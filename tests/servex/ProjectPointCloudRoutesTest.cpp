// End to end: GET and POST /kv/v1/projectpointcloud on copies of the sample
// project (a coarser grid than the sample's own, for speed).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Geometry/octree/Octree.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Host/project/ScanDataRepository.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using testsupport::httpRequest;
using testsupport::ServexHost;

namespace {

// Drives the project point cloud routes over HTTP against a server living in the test process, so
// a test can also reach the server's model objects directly. The fixture writes a generated
// project into its own directory, starts a host on it, and removes both afterwards. A POST builds
// the octree database inside the project directory; a GET reports its state and point count. The
// tests compare those replies with the database file, the count of generated points and the
// project's saved entry file.
const std::vector<std::string> JSON = {"Content-Type: application/json"};

class ProjectPointCloudRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together keep test processes running at the same time out of
        // each other's directories; the removal below clears what an earlier run may have left
        // under the same name.
        dir_ = fs::temp_directory_path() / ("servex-ppc-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        Yx::SampleScene::Options o;
        o.gridWidth = 720;
        o.gridHeight = 360;
        const auto scene = Yx::SampleScene::generate(o);
        for (const auto& s : scene.scans)
            total_ += s.points.size();
        // A null result means the project was written. On failure the assertion leaves SetUp
        // before a host exists, and GoogleTest skips the test body but still runs TearDown, which
        // copes with a null host_.
        ASSERT_EQ(Yx::SampleProject::write(dir_, Yx::SampleProject::fromScene(scene)), nullptr);
        open();
    }
    void open()
    {
        // The old host must be gone before the new one is constructed. Assigning alone would build
        // the new host first, and two would have the same project open for a moment.
        host_.reset();
        ServexHost::Options options;
        options.project = dir_;
        host_ = std::make_unique<ServexHost>(options);
    }
    void TearDown() override
    {
        host_.reset();
        fs::remove_all(dir_);
    }
    testsupport::HttpResponse get() { return httpRequest("GET", host_->url("/kv/v1/projectpointcloud")); }
    testsupport::HttpResponse post(const std::string& body, long timeoutMs = 60000)
    {
        return httpRequest("POST", host_->url("/kv/v1/projectpointcloud"), body, JSON, timeoutMs);
    }
    fs::path dbFile() const { return dir_ / "PointCloud" / "ProjectPointCloud.qcl"; }
    // Null while no context is open, so a test that starts a host without a project must not
    // dereference it.
    Yx::ModelContext* context() const { return Yx::Models::getOrCreate()->context(Yx::Models::CURRENT); }

    fs::path dir_;
    // Sum of the points of the generated scans, the count an unthinned build has to report.
    std::size_t total_ = 0;
    std::unique_ptr<ServexHost> host_;
};

} // namespace

TEST_F(ProjectPointCloudRoutes, BuiltOverAllScansAndKeptWithTheProject)
{
    auto reply = get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["PointCloud"], "None");
    EXPECT_EQ(reply.json()["NumPoints"], "0");

    reply = post(R"({"Settings": {}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), Json::Value(Json::objectValue));
    reply = get();
    EXPECT_EQ(reply.json()["PointCloud"], "V2");
    // The count travels as a JSON string, not a number, so its type is checked before its text is
    // compared.
    ASSERT_TRUE(reply.json()["NumPoints"].isString());
    EXPECT_EQ(reply.json()["NumPoints"].asString(), std::to_string(total_));

    // The database holds the scans in project coordinates: a box around the
    // room's floor answers floor points of all three scans.
    const auto reader = Geo::Octree::Reader::open(dbFile());
    Geo::Octree::PointSet floor;
    // The box stays half a metre clear of the room's sides and takes 10 cm above and below z = 0.
    // Scans left in their own coordinates would put their floors elsewhere.
    reader->queryBox(Eigen::AlignedBox3d(Eigen::Vector3d(0.5, 0.5, -0.1), Eigen::Vector3d(9.5, 6.5, 0.1)), -1, floor);
    EXPECT_GT(floor.size(), total_ / 20);
    EXPECT_NEAR(reader->bounds().min().z(), 0.0, 0.15);
    EXPECT_NEAR(reader->bounds().max().z(), 3.0, 0.15);

    // Thinned: fewer points; the project reopened keeps the newer database.
    reply = post(R"({"Settings": {"MinPointDistance": 0.05, "MaxLeafPoints": 5000}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string thinned = get().json()["NumPoints"].asString();
    EXPECT_LT(std::stoull(thinned), total_ / 2);
    // The new host has no memory of the build, so the count it reports must come from what is
    // stored in the project directory.
    open();
    reply = get();
    EXPECT_EQ(reply.json()["PointCloud"], "V2");
    EXPECT_EQ(reply.json()["NumPoints"].asString(), thinned);
}

TEST_F(ProjectPointCloudRoutes, RequestsAreCheckedAndAProjectIsNeeded)
{
    struct Case {
        const char* body;
        const char* type;
        const char* name;
    };
    // Each body breaks one rule, and the reply must name the element at fault. "Depth" comes with
    // an acceptable MaxLeafPoints, so only the unknown name can be the cause. 4294967296 is 2^32,
    // one more than an unsigned 32-bit integer can hold.
    const std::vector<Case> cases = {
        {"{}", "MissingElementError", "Settings"},
        {R"({"Settings": 5})", "InvalidValueError", "Settings"},
        {R"({"Settings": [1]})", "InvalidValueError", "Settings"},
        {R"({"Settings": {"Depth": 3, "MaxLeafPoints": 10}})", "InvalidValueError", "Depth"},
        {R"({"Settings": {"MinPointDistance": -0.1}})", "InvalidValueError", "MinPointDistance"},
        {R"({"Settings": {"MinPointDistance": "1"}})", "InvalidValueError", "MinPointDistance"},
        {R"({"Settings": {"MaxLeafPoints": 0}})", "InvalidValueError", "MaxLeafPoints"},
        {R"({"Settings": {"MaxLeafPoints": 10.5}})", "InvalidValueError", "MaxLeafPoints"},
        {R"({"Settings": {"MaxLeafPoints": 4294967296}})", "InvalidValueError", "MaxLeafPoints"},
    };
    for (const auto& c : cases) {
        const auto reply = post(c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.json()["Cause"]["Type"], c.type) << c.body << ": " << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Name"], c.name) << c.body;
    }
    // A refused request must not leave a database behind, which is checked before the first valid
    // build creates one.
    EXPECT_FALSE(fs::exists(dbFile()));
    // A null "Settings" takes the defaults.
    EXPECT_EQ(post(R"({"Settings": null})").status, 200);

    // No model context at all: the build answers 400 NoProjectOpenedError
    // (the information answers an unexpected error, as it has no context to
    // ask); a context without a project answers 400 on both routes.
    host_.reset();
    host_ = std::make_unique<ServexHost>();
    ASSERT_EQ(context(), nullptr);
    auto reply = post(R"({"Settings": {}})");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"], "NoProjectOpenedError") << reply.body;
    reply = get();
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"], "UnexpectedError") << reply.body;
    Yx::ModelContext* empty = Yx::Models::getOrCreate()->openContext();
    // Both requests are sent, GET first, before the loop checks either reply.
    for (const auto& r : {get(), post(R"({"Settings": {}})")}) {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["Cause"]["Type"], "NoProjectOpenedError") << r.body;
    }
    Yx::Models::getOrCreate()->closeContext(empty);
}

TEST_F(ProjectPointCloudRoutes, AModifiedProjectIsSavedFirst)
{
    Yx::PtSetObject* scan = nullptr;
    {
        // The lock lasts only to the end of this block, so it is released before the POST, whose
        // handling needs the same context.
        Yx::AllocMain lock(true, context());
        // Walks the object tree depth first and keeps the first scan it meets. It is a
        // std::function because the lambda has to call itself by name.
        std::function<void(Yx::Object*)> find = [&](Yx::Object* o) {
            if (!scan)
                scan = dynamic_cast<Yx::PtSetObject*>(o);
            const Yx::ChildList children = o->getChildList();
            for (std::size_t i = 0; i < children.getListSize(); ++i)
                find(children.getChild(i).get());
        };
        find(context()->root().get());
        ASSERT_NE(scan, nullptr);
        scan->setName(L"Renamed scan");
        context()->setModified(true);
    }
    ASSERT_EQ(post(R"({"Settings": {}})").status, 200);
    // A cleared flag alone would not prove a save, so the new name is also looked for in the entry
    // file on disk.
    EXPECT_FALSE(context()->isModified());
    const auto entry = context()->getScanDataRepository()->entryFile();
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Renamed scan"), std::string::npos);
}

TEST_F(ProjectPointCloudRoutes, ACancelledBuildLeavesTheEarlierDatabase)
{
    // Thinning makes this database differ from what the default settings below would give, so a
    // second build that ran to its end would show in the count.
    ASSERT_EQ(post(R"({"Settings": {"MinPointDistance": 0.1}})").status, 200);
    const std::string before = get().json()["NumPoints"].asString();
    const auto bytes = fs::file_size(dbFile());
    // The client gives up at once: the build is cancelled.
    const auto reply = post(R"({"Settings": {}})", 30);
    EXPECT_EQ(reply.status, 0);
    // Wait for the server to finish the request (the build's temporary
    // files go with it).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Counts the entries beside the database, which are the build's temporary files while it runs.
    auto others = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dbFile().parent_path()))
            n += e.path() != dbFile() ? 1 : 0;
        return n;
    };
    // Without this pause the loop could see no temporary files merely because the build had not
    // created them yet, and end too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (others() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Also fails when the 20 second limit ended the wait with files still there.
    EXPECT_EQ(others(), 0);
    EXPECT_EQ(get().json()["NumPoints"].asString(), before);
    EXPECT_EQ(fs::file_size(dbFile()), bytes);
}

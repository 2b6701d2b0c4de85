// The mesh service on a model of its own: the wait for the selection job
// ends when the caller goes, and any database of the project point cloud
// places the mesh under the root, whatever the set's order.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Host/model/SelectionJob.h"
#include "Servex/processing/MeshService.h"

namespace {

using namespace Yx;

// A database whose points arrive only once it is released.
class SlowDataBase : public ScanPointOctDataBase {
public:
    // Passes no selection box. The tests pair kind 2 with a scan and kind 1 with none.
    SlowDataBase(int32_t kind, RV_1_1::SmartPtr<PtSetObject> scan) : ScanPointOctDataBase(kind, scan, std::nullopt) {}
    // Blocks the calling thread, looking every 5 ms, and does not watch for cancellation: a caller
    // that gives up early must do so outside this method. Once released it hands out ten points
    // with x from 0 to 9, fewer if the visitor returns false, and a null error for success.
    ErrorPtr forEachPoint(uint16_t value, const std::function<bool(const SelectionPoint&)>& visit) const override
    {
        while (!released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SelectionPoint p;
        p.value = value;
        for (int i = 0; i < 10; ++i) {
            p.pos.x = i;
            if (!visit(p))
                break;
        }
        return nullptr;
    }
    // Shared by the instances, so a test can release a database already buried in a selection. It
    // is atomic because the test thread may set it while another thread polls it.
    static std::atomic<bool> released;
};
std::atomic<bool> SlowDataBase::released{false};

// Builds a root with one folder holding three scans, directly in a model context and without a
// host or HTTP. The scans share the folder as parent, which the placement tests rely on.
class MeshSelectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        models_ = Models::getOrCreate();
        context_ = models_->openContext();
        root_ = new RootObject(L"Root");
        auto folder = RV_1_1::SmartPtr<Object>(new PtSetFolder(L"Folder"));
        root_->addChild(folder);
        for (int i = 0; i < 3; ++i) {
            scans_.emplace_back(new PtSetObject(L"Scan"));
            // The folder and scans_ refer to the same object, so the scan stays reachable by its
            // own type.
            folder->addChild(RV_1_1::SmartPtr<Object>(scans_.back().get()));
        }
        context_->setProject({}, {}, RV_1_1::SmartPtr<Object>(root_.get()));
        // The flag is static and TearDown leaves it true, so it has to be reset for each test.
        SlowDataBase::released = false;
    }
    void TearDown() override
    {
        // Comes before the context is closed: a job still polling the flag would otherwise loop
        // without end.
        SlowDataBase::released = true;
        models_->closeContext(context_);
    }
    // Wraps the databases in the layers the service expects: octree, selection, formula. An empty
    // set still gives a formula, which differs from passing none.
    static RV_1_1::SmartPtr<PtSelectionFormula> formulaOf(const DataBaseSet& set)
    {
        RV_1_1::SmartPtr<PtSelectionOctree> octree(new PtSelectionOctree(set));
        return PtSelectionFormula::of(RV_1_1::SmartPtr<PtSelection3d>(new PtSelection3d(octree)));
    }

    Models* models_ = nullptr;
    ModelContext* context_ = nullptr;
    RV_1_1::SmartPtr<RootObject> root_;
    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans_;
};

TEST_F(MeshSelectionTest, TheWaitForTheSelectionJobEndsWhenTheCallerIsGone)
{
    DataBaseSet set{RV_1_1::SmartPtr<ScanPointOctDataBase>(new SlowDataBase(2, scans_[0]))};
    std::atomic<bool> gone{false};
    // The callback is how the service learns that the caller has gone; here it reads a flag that
    // another thread sets.
    auto cancel = std::make_shared<CancelInfo>([&gone] { return gone.load(); });
    RV_1_1::SmartPtr<Logger> logger(new Logger);
    std::vector<SelectionPoint> points;
    std::thread leave([&gone] {
        // The delay gives the wait time to begin, so the cancellation meets a running wait and not
        // one refused at the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        gone = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto error = MeshService::getSelectedPoints(formulaOf(set), points, 0.0, logger, cancel);
    // Joined before the first ASSERT, because a failed one returns from the test, and destroying a
    // thread that is still joinable ends the program.
    leave.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->toJson()["Type"], "CancellationError");
    // The database is still unreleased here, so its points cannot be what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(points.empty());

    // Released, the same kind of job hands its points over.
    SlowDataBase::released = true;
    ASSERT_FALSE(MeshService::getSelectedPoints(formulaOf(set), points, 0.0, logger, nullptr));
    EXPECT_EQ(points.size(), 10u);
    EXPECT_EQ(points.front().value, 1);
}

TEST_F(MeshSelectionTest, AnyProjectPointCloudDatabasePlacesTheMeshUnderTheRoot)
{
    SlowDataBase::released = true;
    // Sets ordered by address: whichever comes first, one of kind 1 decides.
    for (int round = 0; round < 20; ++round) {
        // New objects in each round may get addresses that sort differently, so repeating gives
        // the kind 1 database a chance to stand at different places in the set.
        DataBaseSet set;
        for (int i = 0; i < 3; ++i)
            set.insert(RV_1_1::SmartPtr<ScanPointOctDataBase>(new SlowDataBase(2, scans_[size_t(i)])));
        set.insert(RV_1_1::SmartPtr<ScanPointOctDataBase>(new SlowDataBase(1, {})));
        // The three scans alone would lead to their folder; the one database of kind 1 overrides
        // that.
        EXPECT_EQ(MeshService::getCommonParentForSelection(formulaOf(set)).get(), root_.get()) << round;
    }
    DataBaseSet scans;
    for (const auto& scan : scans_)
        scans.insert(RV_1_1::SmartPtr<ScanPointOctDataBase>(new SlowDataBase(2, scan)));
    // Without kind 1 the shared parent is the folder, not the root.
    EXPECT_EQ(MeshService::getCommonParentForSelection(formulaOf(scans)).get(), scans_[0]->getParent());
    // A formula without databases and a missing formula both give an empty result, not the root.
    EXPECT_FALSE(MeshService::getCommonParentForSelection(formulaOf({})));
    EXPECT_FALSE(MeshService::getCommonParentForSelection({}));
}

TEST_F(MeshSelectionTest, TheMeshesFolderIsFoundByNameAndClass)
{
    // The root has no such folder yet, so this call creates it. The repeated call below must
    // return the same object and not add a second one.
    auto folder = MeshService::inquireMeshesFolder(RV_1_1::SmartPtr<Object>(root_.get()));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->getName().stringUTF8(), "Meshes");
    EXPECT_EQ(MeshService::inquireMeshesFolder(RV_1_1::SmartPtr<Object>(root_.get())).get(), folder.get());
    // An object of that name that is no transformation node is not reused.
    auto parent = RV_1_1::SmartPtr<Object>(scans_[0]->getParent());
    // A plain Folder with the right name but the wrong class, placed under the scans' parent. The
    // lookup there must pass over it and make a new folder beside it.
    parent->addChild(RV_1_1::SmartPtr<Object>(new Folder(L"Meshes")));
    auto second = MeshService::inquireMeshesFolder(parent);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), folder.get());
    EXPECT_EQ(second->getParent(), parent.get());
    EXPECT_FALSE(MeshService::inquireMeshesFolder({}));
}

} // namespace

#include <filesystem>

#include "Geometry/octree/Octree.h"

namespace {

// Reads the same scan before and after a spatial file appears. Memory holds six points and the
// file three, so the number of points shows which source was used.
TEST_F(MeshSelectionTest, AScanWithASpatialFileIsReadFromIt)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("mesh-spatial-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The scan's own points (in memory) and a processed spatial file of
    // three of them beside its point file.
    auto points = std::make_shared<ScanPoints>();
    for (int i = 0; i < 6; ++i) {
        ScanPoint p;
        p.x = float(i);
        p.y = 1;
        p.z = 2;
        points->points.push_back(p);
    }
    scans_[0]->setPoints(points);
    Mat4 pose = identityMat4();
    // Element 3 of the row-major matrix is the x translation.
    pose[3] = 10; // moved 10 m along x
    scans_[0]->setTransformation(pose);
    Geo::ScanCloud cloud;
    for (int i = 0; i < 3; ++i)
        cloud.points.emplace_back(float(i), 1.0f, 2.0f);
    // No scan.ply is written; its path serves to locate scan.qcl in the same directory.
    scans_[0]->setPointFile(dir / "scan.ply");
    auto collect = [this](std::optional<SelectionBox> box) {
        std::vector<double> xs;
        // A new database for each call, so that the file written between the calls can be noticed.
        ScanFileDataBase db(scans_[0], root_.get(), box);
        EXPECT_FALSE(db.forEachPoint(1, [&xs](const SelectionPoint& p) {
            xs.push_back(p.pos.x);
            return true;
        }));
        // The order in which points are visited is not part of the check, so they are sorted
        // before comparing.
        std::sort(xs.begin(), xs.end());
        return xs;
    };
    EXPECT_EQ(collect(std::nullopt).size(), 6u) << "no spatial file yet: the scan's points";
    Geo::Octree::writeScanFile(dir / "scan.qcl", cloud, Geo::Pose::Identity());
    // The file holds x = 0, 1, 2 in scan coordinates, and the scan's pose adds 10.
    EXPECT_EQ(collect(std::nullopt), (std::vector<double>{10, 11, 12}));
    // The box applies to positions after the pose: 10 lies below 10.5 and drops out, while 11 and
    // 12 stay. Tested against the unmoved 0, 1, 2 it would select nothing.
    EXPECT_EQ(collect(SelectionBox{{10.5, 0, 0}, {20, 2, 3}}), (std::vector<double>{11, 12}));
    fs::remove_all(dir);
}

} // namespace

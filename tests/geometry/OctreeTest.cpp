/*
 * Writes generated point clouds to octree files and compares what the reader returns with
 * brute-force answers over the same points. A build sets its callbacks first, then adds points,
 * then calls finish; the tests open the file only after that. Queries take a level, and -1 stands
 * for full detail. Small node limits force a deep tree out of modest clouds, so chunking and upper
 * nodes are exercised. The last tests cover cancelled builds, empty files and damaged ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <tuple>

#include "Geometry/octree/Octree.h"

namespace fs = std::filesystem;
using namespace Geo::Octree;

namespace {

// Gives each test an empty directory of its own and removes it afterwards.
class OctreeFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs apart. What an earlier run left
        // under the same name is deleted first, as one test counts the files here.
        dir_ = fs::temp_directory_path() / ("octree-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// A room-like cloud: a dense cluster, a sparse spread and exact duplicates.
std::vector<Eigen::Vector3d> sampleCloud(std::size_t n, unsigned seed = 7)
{
    // A fixed seed yields the same cloud on every run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    std::normal_distribution<double> g(0.0, 0.05);
    std::vector<Eigen::Vector3d> pts;
    // Every third point goes to the cluster near (1, 2, 0.5). The others spread over x from 95 to
    // 105, so x < 50 tells the two groups apart.
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 3 == 0)
            pts.emplace_back(1.0 + g(rng), 2.0 + g(rng), 0.5 + g(rng));
        else
            pts.emplace_back(u(rng) + 100.0, u(rng) - 40.0, u(rng) * 0.3);
    }
    // The copies come on top of n: 60000 gives 61200 points, so tests must use the size of the
    // cloud. Identical points matter because no subdivision can separate them.
    for (std::size_t i = 0; i < n / 50; ++i)
        pts.push_back(pts[i]);
    return pts;
}

BuildParams smallNodes()
{
    BuildParams p;
    // The tests below repeat this limit as a literal 500, so change them together.
    p.maxLeafPoints = 500;
    p.chunkPoints = 4000; // many chunks and upper nodes on a small cloud
    return p;
}

} // namespace

TEST_F(OctreeFiles, StoresEveryPointOnceAndBoxQueriesMatchBruteForce)
{
    const auto cloud = sampleCloud(60000);
    Builder builder(dir_ / "all.qcl", smallNodes());
    // Starts below any valid progress, so a first report of 0 counts as rising.
    double last = -1;
    bool monotonic = true;
    builder.setProgress([&](double v) {
        monotonic = monotonic && v >= last;
        last = v;
    });
    // Added in three "scans", as a project build does.
    const std::size_t third = cloud.size() / 3;
    builder.addTransformed(cloud.data(), nullptr, third);
    builder.addTransformed(cloud.data() + third, nullptr, third);
    // The last part takes whatever the division left over, so no point is lost when the size is
    // not a multiple of three.
    builder.addTransformed(cloud.data() + 2 * third, nullptr, cloud.size() - 2 * third);
    EXPECT_EQ(builder.finish(), cloud.size());
    EXPECT_TRUE(monotonic);
    EXPECT_DOUBLE_EQ(last, 100.0);

    const auto reader = Reader::open(dir_ / "all.qcl");
    ASSERT_EQ(reader->pointCount(), cloud.size());
    EXPECT_GT(reader->maxLevel(), 1);
    std::vector<Eigen::Vector3f> expected;
    for (const auto& p : cloud)
        expected.push_back(p.cast<float>());
    PointSet all;
    EXPECT_EQ(reader->readAll(-1, all), cloud.size());
    // Stored relative to the root cube in single precision: compare rounded.
    ASSERT_EQ(all.size(), expected.size());
    // The reader returns points in tree order, not in the order they were added, so both sides are
    // sorted before they are compared.
    std::vector<Eigen::Vector3f> a = all.points, e = expected;
    const auto less = [](const Eigen::Vector3f& p, const Eigen::Vector3f& q) {
        return std::tie(p.x(), p.y(), p.z()) < std::tie(q.x(), q.y(), q.z());
    };
    std::sort(a.begin(), a.end(), less);
    std::sort(e.begin(), e.end(), less);
    // Checks every 97th point to keep this quick. Near x = 100 neighbouring floats lie about
    // 7.6e-6 apart, so 1e-4 allows for several roundings.
    for (std::size_t i = 0; i < a.size(); i += 97)
        ASSERT_LT((a[i] - e[i]).norm(), 1e-4f) << i;

    const Eigen::AlignedBox3d bounds = reader->bounds();
    EXPECT_NEAR(bounds.max().x(), std::max_element(cloud.begin(), cloud.end(), [](auto& p, auto& q) {
                                      return p.x() < q.x();
                                  })->x(), 1e-4);
    const std::vector<Eigen::AlignedBox3d> boxes = {
        {Eigen::Vector3d(0.9, 1.9, 0.4), Eigen::Vector3d(1.1, 2.1, 0.6)},   // inside the cluster
        {Eigen::Vector3d(97, -43, -1), Eigen::Vector3d(101, -39, 1)},       // part of the spread
        {Eigen::Vector3d(-1000, -1000, -1000), Eigen::Vector3d(1000, 1000, 1000)}, // everything
        {Eigen::Vector3d(50, 50, 50), Eigen::Vector3d(51, 51, 51)},         // nothing
    };
    for (const auto& box : boxes) {
        // Counted over the rounded points, which are closer to what the file holds than the
        // original doubles.
        std::size_t truth = 0;
        for (const auto& p : expected)
            truth += box.contains(p.cast<double>()) ? 1 : 0;
        PointSet got;
        const std::size_t n = reader->queryBox(box, -1, got);
        EXPECT_EQ(n, got.size());
        EXPECT_NEAR(double(n), double(truth), 2.0) << box.min().transpose(); // float rounding at the faces
        // The distance is 0 inside the box. The tolerance admits points that rounding pushed just
        // past a face.
        for (const auto& p : got.points)
            ASSERT_LT(box.exteriorDistance(p.cast<double>()), 1e-4);
    }
}

TEST_F(OctreeFiles, LevelsOfDetailAreEvenSamplesThatGrowToTheWholeCloud)
{
    const auto cloud = sampleCloud(60000, 11);
    Builder builder(dir_ / "lod.qcl", smallNodes());
    builder.addTransformed(cloud.data(), nullptr, cloud.size());
    builder.finish();
    const auto reader = Reader::open(dir_ / "lod.qcl");
    std::size_t previous = 0;
    // Each level must return more points than the one before, and the deepest returns them all.
    // Starting from 0 also requires level 0 to hold something.
    for (int level = 0; level <= reader->maxLevel(); ++level) {
        PointSet s;
        const std::size_t n = reader->readAll(level, s);
        EXPECT_GT(n, previous) << level;
        previous = n;
    }
    EXPECT_EQ(previous, cloud.size());
    // The coarsest view holds at most one point per sample cell and covers
    // both the cluster and the spread, however few cells they take.
    PointSet coarse;
    reader->readAll(0, coarse);
    EXPECT_LE(coarse.size(), 500u);
    const auto inCluster = std::count_if(coarse.points.begin(), coarse.points.end(),
                                         [](const Eigen::Vector3f& p) { return p.x() < 50; });
    EXPECT_GT(inCluster, 0);
    EXPECT_GT(static_cast<long>(coarse.size()) - inCluster, 0);
    // Nodes without children are the leaves, and none may exceed the limit set in smallNodes.
    for (std::size_t i = 0; i < reader->nodeCount(); ++i)
        if (reader->node(i).childMask == 0) {
            EXPECT_LE(reader->node(i).ownPoints, 500u);
        }
}

TEST_F(OctreeFiles, MinPointDistanceKeepsOnePointPerCell)
{
    const auto cloud = sampleCloud(30000, 3);
    BuildParams params = smallNodes();
    params.minPointDistance = 0.02;
    Builder builder(dir_ / "thin.qcl", params);
    builder.addTransformed(cloud.data(), nullptr, cloud.size());
    const std::uint64_t kept = builder.finish();
    const auto reader = Reader::open(dir_ / "thin.qcl");
    EXPECT_EQ(reader->pointCount(), kept);
    EXPECT_DOUBLE_EQ(reader->minPointDistance(), 0.02);
    // Distinct cells of the thinning grid (anchored at the cloud's minimum,
    // the root cube's corner); cells cut by a region boundary may count twice.
    Eigen::Vector3d lo = cloud[0];
    // Rounded to float before the minimum is taken, as the stored points are. Otherwise points
    // near a cell face could be counted in the neighbouring cell.
    for (const auto& p : cloud)
        lo = lo.cwiseMin(p.cast<float>().cast<double>());
    std::set<std::tuple<long, long, long>> cells;
    for (const auto& p : cloud) {
        // Cell numbers count from the minimum: a point 0.05 above it along x gives 2.5 and so lies
        // in cell 2.
        const Eigen::Vector3d r = (p.cast<float>().cast<double>() - lo) / 0.02;
        cells.emplace(long(std::floor(r.x())), long(std::floor(r.y())), long(std::floor(r.z())));
    }
    // The cloud has 30600 points, so fewer than 27540 must remain. Dropping the 600 exact
    // duplicates alone would not be enough.
    EXPECT_LT(kept, cloud.size() * 9 / 10);
    EXPECT_GE(double(kept), double(cells.size()) * 0.999); // single-precision rounding at cell faces
    EXPECT_LE(double(kept), double(cells.size()) * 1.02);
}

TEST_F(OctreeFiles, FrustumQueryMatchesBruteForceAndScanFilesApplyThePose)
{
    Geo::ScanCloud scan;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-3.f, 3.f);
    for (int i = 0; i < 20000; ++i) {
        scan.points.emplace_back(u(rng), u(rng), u(rng));
        // Runs through 0.00 to 0.99 in 200 full cycles, which makes the mean 0.495, the figure
        // checked at the end.
        scan.intensity.push_back(float(i % 100) / 100.f);
    }
    Geo::Pose pose = Geo::Pose::Identity();
    pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    pose.topRightCorner<3, 1>() = Eigen::Vector3d(10, -2, 1);
    EXPECT_EQ(writeScanFile(dir_ / "scan.qcl", scan, pose, smallNodes()), scan.points.size());
    const auto reader = Reader::open(dir_ / "scan.qcl");

    // A camera at the pose's origin looking along +x of the project.
    Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
    view.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, 1, -1, 0, 0; // world x forward -> camera -z
    // Moves the camera's position to the origin of camera space: the rotated position plus this
    // translation is zero.
    view.topRightCorner<3, 1>() = -view.topLeftCorner<3, 3>() * Eigen::Vector3d(10, -2, 1);
    const double n = 0.5, f = 2.5, t = 0.4;
    Eigen::Matrix4d proj = Eigen::Matrix4d::Zero();
    // A symmetric perspective projection with x and y scale 0.5 / 0.4 = 1.25. The depth terms are
    // -1.5 and -1.25, so z = -0.5 gives -0.5 with w = 0.5, that is -1, and z = -2.5 gives 2.5 with
    // w = 2.5, that is 1.
    proj(0, 0) = n / t, proj(1, 1) = n / t, proj(2, 2) = -(f + n) / (f - n), proj(2, 3) = -2 * f * n / (f - n),
    proj(3, 2) = -1;
    const Frustum frustum = Frustum::fromViewProjection(proj * view);
    std::size_t truth = 0;
    for (std::size_t i = 0; i < scan.points.size(); ++i) {
        const Eigen::Vector4d c = proj * view * (pose * scan.points[i].cast<double>().homogeneous());
        // Tests in clip space without dividing by w. Points behind the camera have a negative w
        // and fail by themselves, while a division would flip their signs and could let them in.
        truth += (std::abs(c.x()) <= c.w() && std::abs(c.y()) <= c.w() && std::abs(c.z()) <= c.w()) ? 1 : 0;
    }
    PointSet got;
    reader->queryFrustum(frustum, -1, got);
    // Guards against a view that misses the cloud, where two empty results would agree.
    EXPECT_GT(truth, 100u);
    EXPECT_NEAR(double(got.size()), double(truth), 2.0);
    // Intensity travels with its point.
    PointSet all;
    reader->readAll(-1, all);
    double sum = 0;
    for (float v : all.intensity)
        sum += v;
    EXPECT_NEAR(sum / double(all.size()), 0.495, 1e-3);
}

TEST_F(OctreeFiles, CancelledBuildLeavesTheEarlierFileAndNoTemporaries)
{
    const auto cloud = sampleCloud(20000);
    {
        Builder first(dir_ / "db.qcl", smallNodes());
        // Only 1000 points, so the count tells this file from a cancelled build of all 20400.
        first.addTransformed(cloud.data(), nullptr, 1000);
        first.finish();
    }
    for (int cancelAfter : {0, 3, 40}) { // while adding, early in finish, late in finish
        int asked = 0;
        Builder builder(dir_ / "db.qcl", smallNodes());
        // The count includes the current poll: with 3, three polls pass and the fourth cancels.
        builder.setCancel([&] { return ++asked > cancelAfter; });
        EXPECT_THROW(
            {
                builder.addTransformed(cloud.data(), nullptr, cloud.size());
                builder.finish();
            },
            Cancelled)
            << cancelAfter;
    }
    // The earlier file must survive all three cancelled builds to the same path, and as the only
    // entry in the directory.
    EXPECT_EQ(Reader::open(dir_ / "db.qcl")->pointCount(), 1000u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(OctreeFiles, EmptyBuildIsAValidFileAndDamagedFilesAreRefused)
{
    {
        Builder empty(dir_ / "empty.qcl", {});
        EXPECT_EQ(empty.finish(), 0u);
        const auto r = Reader::open(dir_ / "empty.qcl");
        EXPECT_EQ(r->pointCount(), 0u);
        PointSet s;
        EXPECT_EQ(r->queryBox(Eigen::AlignedBox3d(Eigen::Vector3d::Constant(-1), Eigen::Vector3d::Constant(1)), -1, s), 0u);
    }
    const auto cloud = sampleCloud(5000);
    Builder builder(dir_ / "good.qcl", smallNodes());
    builder.addTransformed(cloud.data(), nullptr, cloud.size());
    builder.finish();
    std::ifstream in(dir_ / "good.qcl", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The empty
    // braces are the end-of-stream iterator.
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    // The node table follows the header and the point records, so its position depends on the
    // number of points, here 5100 with the duplicates.
    const auto tableOffset = HEADER_SIZE + cloud.size() * POINT_RECORD_SIZE;

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    // Each entry breaks one thing and leaves the rest valid. For the point count, 0x7f goes into
    // its fourth byte, which in little-endian order turns 5100 into more than 2.1 billion, far
    // more than the file can hold.
    const std::vector<Case> cases = {
        {"truncated header", [](std::string& s) { s.resize(100); }},
        {"truncated tables", [](std::string& s) { s.resize(s.size() - 8); }},
        {"wrong magic", [](std::string& s) { s[0] = 'X'; }},
        {"newer version", [](std::string& s) { s[8] = 2; }},
        {"point count too large", [](std::string& s) { s[16 + 3] = 0x7f; }},
        {"child index before parent", [&](std::string& s) { std::memset(&s[tableOffset + 16], 0, 4); }},
        {"run outside the points", [&](std::string& s) {
             // The node count is read from the header, because the next table starts right behind
             // the last node record.
             const std::uint32_t nodes = *reinterpret_cast<const std::uint32_t*>(&s[104]);
             s[tableOffset + nodes * NODE_RECORD_SIZE + 7] = 0x40;
         }},
        {"root cube of size zero", [](std::string& s) { std::memset(&s[48], 0, 8); }},
    };
    for (const auto& c : cases) {
        // Starts from the intact bytes each time, so damage does not add up across cases.
        std::string bytes = good;
        c.damage(bytes);
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the reader opens the file.
        std::ofstream(dir_ / "bad.qcl", std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_THROW(Reader::open(dir_ / "bad.qcl"), FileError) << c.name;
    }
    EXPECT_THROW(Reader::open(dir_ / "missing.qcl"), FileError);
    // A directory exists but is no readable file, and must raise the same error as a missing path.
    EXPECT_THROW(Reader::open(dir_), FileError);
}

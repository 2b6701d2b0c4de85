// End to end: imports of point-cloud and mesh files into the sample
// project, their errors, cancel and serialisation.

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "Host/app/AppInterface.h"
#include "Host/base/Json.h"
#include "Host/project/ProjectDocument.h"
#include "Host/ui/ProgressBar.h"
#include "servex/ObjectRoutesFixture.h"

namespace {

using objecttests::ObjectRoutesTest;
namespace fs = std::filesystem;

// Points on a sphere of radius 3 around the origin, `n` of them.
std::vector<std::array<float, 3>> sphere(int n)
{
    std::vector<std::array<float, 3>> out;
    for (int i = 0; i < n; ++i) {
        // The cosine of the polar angle runs in equal steps from near 1 to near -1, so the heights
        // are evenly spaced and the points cover the sphere evenly. The half step keeps them off
        // the poles: for n = 4 the cosines are 0.75, 0.25, -0.25 and -0.75, giving z = 2.25, 0.75,
        // -0.75 and -2.25.
        const double t = std::acos(1 - 2 * (i + 0.5) / n);
        // Each point turns by an irrational fraction of a circle from the one before, so points do
        // not line up along a meridian or coincide.
        const double p = M_PI * (1 + std::sqrt(5.0)) * i;
        out.push_back({float(3 * std::sin(t) * std::cos(p)), float(3 * std::sin(t) * std::sin(p)),
                       float(3 * std::cos(t))});
    }
    return out;
}

void writeText(const fs::path& file, const std::string& text)
{
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the caller hands its path to the server. Binary mode writes the
    // line ends exactly as given.
    std::ofstream(file, std::ios::binary) << text;
}

// Builds a header where the format has one, then one line per point. A kind without a branch of
// its own, such as "xyz", gets bare coordinates. The output depends on nothing but the arguments,
// so equal arguments give identical bytes, which the duplicate case relies on; `seed` moves every
// x by that amount to make otherwise equal clouds differ.
std::string pointCloudText(const std::string& kind, int n, int seed = 0)
{
    std::ostringstream o;
    const auto points = sphere(n);
    if (kind == "ply") {
        o << "ply\nformat ascii 1.0\nelement vertex " << n
          << "\nproperty float x\nproperty float y\nproperty float z\nproperty float intensity\n"
             "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    } else if (kind == "pcd") {
        o << "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " << n
          << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << n << "\nDATA ascii\n";
    } else if (kind == "pts") {
        // A pts file opens with its point count and has no other header.
        o << n << "\n";
    }
    for (int i = 0; i < n; ++i) {
        const auto& p = points[i];
        o << p[0] + seed << " " << p[1] << " " << p[2];
        // The extra columns must follow the order of the header's properties: intensity, red,
        // green, blue. For i = 250 the line ends in 0.5, 250, 128 and 5; the modulo keeps the
        // colours within a uchar.
        if (kind == "ply")
            o << " " << (i % 100) / 100.0 << " " << i % 256 << " 128 " << (255 - i % 256);
        else if (kind == "xyzrgb")
            o << " 0.5 0.25 1";
        else if (kind == "pts")
            o << " " << i % 200 << " 10 20 30";
        o << "\n";
    }
    return o.str();
}

// A tetrahedron in each mesh format.
std::string meshText(const std::string& kind)
{
    const char* v[] = {"0 0 0", "1 0 0", "0 1 0", "0 0 1"};
    // Indices into `v`, counted from zero. The four faces are what the triangle count of 4 in the
    // import test refers to.
    const int f[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    std::ostringstream o;
    if (kind == "obj") {
        for (auto* p : v)
            o << "v " << p << "\n";
        // OBJ counts vertices from one, so the first face, 0 2 1, is written as "f 1 3 2". The
        // other indexed formats below keep the zero-based numbers.
        for (auto& t : f)
            o << "f " << t[0] + 1 << " " << t[1] + 1 << " " << t[2] + 1 << "\n";
    } else if (kind == "off") {
        o << "OFF\n4 4 0\n";
        for (auto* p : v)
            o << p << "\n";
        for (auto& t : f)
            o << "3 " << t[0] << " " << t[1] << " " << t[2] << "\n";
    } else if (kind == "ply") {
        o << "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
             "element face 4\nproperty list uchar int vertex_indices\nend_header\n";
        for (auto* p : v)
            o << p << "\n";
        for (auto& t : f)
            o << "3 " << t[0] << " " << t[1] << " " << t[2] << "\n";
    } else if (kind == "stl") {
        o << "solid t\n";
        for (auto& t : f) {
            o << "facet normal 0 0 0\nouter loop\n";
            // STL has no shared vertex list, so each facet spells out its three corners: twelve
            // vertex lines for a solid with four distinct points.
            for (int k : t)
                o << "vertex " << v[k] << "\n";
            o << "endloop\nendfacet\n";
        }
        o << "endsolid t\n";
    }
    return o.str();
}

// Adds a directory of input files and shortcuts for the import route to the running host and
// project of the base fixture. Tests write a file with input(), post its path, then look at the
// object tree directly through named() and scanCount() rather than trusting the reply alone.
class ImportRouteTest : public ObjectRoutesTest {
protected:
    void SetUp() override
    {
        ObjectRoutesTest::SetUp();
        // A sibling of the project directory, built from its path and therefore set after the base
        // SetUp. Keeping the inputs outside the project means that a file found inside it was put
        // there by the import.
        inputs_ = projectDir_.string() + "-inputs";
        fs::create_directories(inputs_);
    }
    void TearDown() override
    {
        // The base fixture is taken down first, and the input files are removed after it.
        ObjectRoutesTest::TearDown();
        fs::remove_all(inputs_);
    }
    testsupport::HttpResponse import(const Json::Value& body, std::vector<std::string> headers = {})
    {
        return call("POST", "/kv/v1/import", body, std::move(headers));
    }
    testsupport::HttpResponse importPath(const fs::path& file)
    {
        Json::Value body;
        body["Path"] = file.string();
        return import(body);
    }
    // Writes the file at once and returns its full path, so a call can be nested in importPath()
    // or in a table of cases.
    fs::path input(const std::string& name, const std::string& text)
    {
        writeText(inputs_ / name, text);
        return inputs_ / name;
    }
    // Objects of the open tree whose name is that file's stem.
    std::vector<RV_1_1::SmartPtr<Yx::Object>> named(const std::string& name)
    {
        std::vector<RV_1_1::SmartPtr<Yx::Object>> out;
        // Held in a std::function because a plain lambda cannot call itself by name. The walk
        // visits the root and all its descendants and keeps every match, so a size of 1 also shows
        // that nothing was imported twice.
        std::function<void(const RV_1_1::SmartPtr<Yx::Object>&)> walk = [&](const RV_1_1::SmartPtr<Yx::Object>& o) {
            if (o->getName().stringUTF8() == name)
                out.push_back(o);
            for (const auto& c : o->getChildren())
                walk(c);
        };
        walk(context()->root());
        return out;
    }
    size_t scanCount() { return Yx::collectScans(*context()->root()).size(); }

    fs::path inputs_;
};

TEST_F(ImportRouteTest, ImportsEachSupportedKindIntoTheOpenProject)
{
    struct Case {
        std::string file;
        std::string text;
        bool mesh;
        bool colour;
    };
    // Five clouds and four meshes; the counts checked after saving depend on this table. The stems
    // differ even between the two ply files, because objects are looked up by stem, and a ply file
    // becomes a scan or a mesh according to whether it has faces.
    const std::vector<Case> cases = {
        {"ply_cloud.ply", pointCloudText("ply", 500), false, true},
        {"pcd_cloud.pcd", pointCloudText("pcd", 400), false, false},
        {"xyz_cloud.xyz", pointCloudText("xyz", 300), false, false},
        {"xyzrgb_cloud.xyzrgb", pointCloudText("xyzrgb", 300), false, true},
        {"pts_cloud.pts", pointCloudText("pts", 200), false, true},
        {"obj_tetra.obj", meshText("obj"), true, false},
        {"off_tetra.off", meshText("off"), true, false},
        {"stl_tetra.stl", meshText("stl"), true, false},
        {"tetra_ply.ply", meshText("ply"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = input(c.file, c.text);
        auto r = importPath(file);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), Json::Value(Json::objectValue));
        auto found = named(file.stem().string());
        // An ASSERT, since found[0] is used right after.
        ASSERT_EQ(found.size(), 1u);
        if (c.mesh) {
            auto mesh = RV_1_1::dynamicCast<Yx::MeshObject>(found[0]);
            ASSERT_TRUE(mesh);
            EXPECT_EQ(mesh->getTriangleCount(), 4u);
            EXPECT_TRUE(fs::exists(mesh->getMeshFile()));
            // The mesh must refer to a file in the project's own directory, not to the one in
            // inputs_.
            EXPECT_EQ(mesh->getMeshFile().parent_path(), projectDir_ / "Meshes");
        } else {
            auto scan = RV_1_1::dynamicCast<Yx::PtSetObject>(found[0]);
            ASSERT_TRUE(scan);
            // 200 is the size of the smallest cloud in the table, so this one bound holds for all
            // five.
            EXPECT_GE(scan->getPointCount(), 200u);
            EXPECT_EQ(scan->hasColor(), c.colour);
            // The new scan has a preview of its own.
            auto preview = call("GET", "/kv/v1/scans/" + scan->getUuid().str() + "/previewimage");
            EXPECT_EQ(preview.status, 200);
        }
    }

    // The imports are part of the project once it is saved: scans with their
    // points and source hashes, meshes with their files.
    auto repository = context()->getScanDataRepository();
    ASSERT_EQ(repository->save(), 0);
    // Reads the saved entry file into a separate document, so the checks below see what reached
    // the disk and not the tree in memory.
    auto [error, doc] = Yx::ProjectDocument::read(repository->entryFile());
    ASSERT_FALSE(error);
    size_t meshes = 0;
    std::function<void(const Yx::Object&)> count = [&](const Yx::Object& o) {
        if (auto* mesh = dynamic_cast<const Yx::MeshObject*>(&o)) {
            ++meshes;
            EXPECT_FALSE(mesh->getSourceHash().empty());
        }
        for (const auto& c : o.getChildren())
            count(*c);
    };
    count(*doc->root);
    EXPECT_EQ(meshes, 4u);
    size_t hashed = 0;
    // Adds one for each scan with a non-empty source hash, which must come to the five clouds of
    // the table.
    for (const auto& s : Yx::collectScans(*doc->root))
        hashed += !s->getSourceHash().empty();
    EXPECT_EQ(hashed, 5u);
}

TEST_F(ImportRouteTest, RefusesBadBodiesFilesAndDuplicates)
{
    Yx::AppInterface* app = host_->runtime().models().appInterface();
    // The counter is compared with this starting value, so the test does not depend on what
    // happened before it.
    const unsigned resets = app->applyToAllResetCount();
    Json::Value body;
    EXPECT_EQ(import(Json::Value(Json::objectValue)).json()["Cause"]["Type"], "MissingElementError");
    body["Path"] = 3;
    auto number = import(body);
    EXPECT_EQ(number.status, 400);
    EXPECT_EQ(number.json()["Cause"]["Name"], "Path");
    // The path is valid here and the flag alone has the wrong type. The empty lookup and the
    // unchanged counter below show that the body is checked in full before anything is imported or
    // reset.
    body["Path"] = input("first.xyz", pointCloudText("xyz", 100)).string();
    body["ResetApplyToAll"] = "yes";
    auto flag = import(body);
    EXPECT_EQ(flag.status, 400);
    EXPECT_EQ(flag.json()["Cause"]["Name"], "ResetApplyToAll");
    EXPECT_TRUE(named("first").empty());
    EXPECT_EQ(app->applyToAllResetCount(), resets);

    // The same body with a real boolean succeeds and raises the counter by exactly one. It also
    // leaves "first" in the project, which the duplicate case below needs.
    body["ResetApplyToAll"] = true;
    EXPECT_EQ(import(body).status, 200);
    EXPECT_EQ(app->applyToAllResetCount(), resets + 1);

    struct Case {
        fs::path file;
        long status;
        std::string type;
        std::string cause; // the cause's cause
    };
    // Taken after the successful import, so the refused files must leave exactly this number of
    // scans.
    const size_t before = scanCount();
    // The input() calls run while the table is built, so all files but missing.ply exist before
    // the first request. An empty `cause` means that the inner cause is not checked.
    const std::vector<Case> cases = {
        {inputs_ / "missing.ply", 400, "ReadError", ""},
        {input("notes.txt", "text"), 400, "ReadError", "InvalidValueError"},
        {input("empty.xyz", "nothing here\n"), 400, "ReadError", "InvalidValueError"},
        // The same content under another name is the same import.
        {input("copy.xyz", pointCloudText("xyz", 100)), 400, "DuplicateIdentifierError", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto r = importPath(c.file);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["Cause"]["Type"], c.type);
        EXPECT_EQ(r.json()["Cause"]["Name"], c.file.string());
        if (!c.cause.empty()) {
            EXPECT_EQ(r.json()["Cause"]["Cause"]["Type"], c.cause);
        }
    }
    EXPECT_EQ(scanCount(), before);

    // An OBJ whose material file is missing is imported with the warning;
    // one whose texture is missing likewise.
    const fs::path obj = input("walls.obj", "mtllib walls.mtl\n" + meshText("obj"));
    auto material = importPath(obj);
    // The warning travels as a status 500 although the object is in the tree, as the lookup by
    // name confirms. A caller cannot take this status to mean that nothing was imported.
    EXPECT_EQ(material.status, 500);
    EXPECT_EQ(material.json()["Cause"]["Type"], "Warning");
    EXPECT_EQ(material.json()["Cause"]["WarningType"], "materialFileMissing");
    EXPECT_EQ(named("walls").size(), 1u);
    // With the material file in place the import gets past the previous warning and reaches the
    // texture, which is not written.
    input("roof.mtl", "newmtl roof\nmap_Kd textures/roof.png\n");
    auto texture = importPath(input("roof.obj", "mtllib roof.mtl\nusemtl roof\n" + meshText("obj")));
    EXPECT_EQ(texture.status, 500);
    EXPECT_EQ(texture.json()["Cause"]["WarningType"], "textureFileMissing");
    EXPECT_EQ(root()->getNumExceptions(), 0u);

    // Starts the host again with no project open. first.xyz still exists, so the refusal comes
    // from the missing project and not from the file.
    startHost(false);
    auto none = importPath(inputs_ / "first.xyz");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.json()["Cause"]["Type"], "NoProjectOpenedError");
}

TEST_F(ImportRouteTest, ACollectedExceptionDecidesOnlyWhenItCarriesACode)
{
    // Raised while the import ran: a code replaces the host's success ...
    root()->addException(RV_1_1::SmartPtr<Yx::Exception>(new Yx::LegacyException(28, L"raised")));
    // The file is new and well formed, so it would import by itself; the 400 and its type come
    // from code 28 of the exception added above.
    auto duplicate = importPath(input("a.xyz", pointCloudText("xyz", 50)));
    EXPECT_EQ(duplicate.status, 400);
    EXPECT_EQ(duplicate.json()["Cause"]["Type"], "DuplicateIdentifierError");
    // ... but an exception without one never turns a failure into a success.
    root()->addException(RV_1_1::SmartPtr<Yx::Exception>(new Yx::LegacyException(0, L"raised")));
    // The file does not exist, and its ReadError must survive the collected exception with code 0.
    // The final count of zero shows that both exceptions were taken off the root along the way.
    auto failed = importPath(inputs_ / "missing.xyz");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.json()["Cause"]["Type"], "ReadError");
    EXPECT_EQ(root()->getNumExceptions(), 0u);
}

TEST_F(ImportRouteTest, ProgressReachesTheClientAndCancelLeavesTheProjectUnchanged)
{
    // Large enough that the import is still running when the other thread sees progress and
    // cancels.
    const fs::path file = input("big.xyz", pointCloudText("xyz", 400000));
    const size_t before = scanCount();
    auto* bar = Yx::ProgressBar::ProgressBarControl::theBar();
    ASSERT_NE(bar, nullptr);

    std::atomic<bool> done{false};
    // Polls until the bar moves above zero, so the cancel hits an import that has really begun.
    // `done` ends the loop if no progress ever shows; without it the join below could wait
    // forever.
    std::thread canceller([&] {
        while (!done && bar->getActiveProgress() <= 0.0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        bar->cancel();
    });
    Json::Value body;
    body["Path"] = file.string();
    // With this header the reply body is a sequence of JSON lines: progress messages whose Body is
    // a number, then the result with its own Status and Body. That is why the outcome is read from
    // `last` and not from the HTTP status.
    auto r = import(body, {"X-Progress: 1"});
    done = true;
    canceller.join();
    std::vector<double> progress;
    Json::Value last;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
        // Lines that do not parse as JSON are skipped.
        Json::Value v;
        if (!Yx::StringToJson(line, v))
            continue;
        if (v["Type"] == "Progress")
            progress.push_back(v["Body"].asDouble());
        else
            last = v;
    }
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(last["Status"], 500) << r.body;
    EXPECT_EQ(last["Body"]["Cause"]["Type"], "CancellationError");
    EXPECT_EQ(scanCount(), before);
    EXPECT_TRUE(named("big").empty());
    EXPECT_FALSE(fs::exists(projectDir_ / "Meshes"));

    // Without a cancel the same file imports, its progress rising to 100.
    progress.clear();
    // Success here also shows that the earlier cancel does not linger and that the cancelled file
    // was not remembered as a duplicate.
    r = import(body, {"X-Progress: 1"});
    std::istringstream again(r.body);
    for (std::string line; std::getline(again, line);) {
        Json::Value v;
        if (Yx::StringToJson(line, v) && v["Type"] == "Progress")
            progress.push_back(v["Body"].asDouble());
    }
    ASSERT_FALSE(progress.empty());
    // Equal neighbours are allowed; a step backwards is not.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 100.0);
    EXPECT_EQ(named("big").size(), 1u);
}

TEST_F(ImportRouteTest, TwoImportsAtOnceRunOneAfterTheOther)
{
    // The seeds 1 and 2 shift x by different amounts, so a point at 0.5 becomes 1.5 in one file
    // and 2.5 in the other. With equal content the second import would be refused as a duplicate.
    const fs::path a = input("left.xyz", pointCloudText("xyz", 150000, 1));
    const fs::path b = input("right.xyz", pointCloudText("xyz", 150000, 2));
    auto* bar = Yx::ProgressBar::ProgressBarControl::theBar();
    std::atomic<bool> done{false};
    std::atomic<int> deepest{0};
    // Samples the depth for as long as the imports run and keeps the maximum. This thread alone
    // writes `deepest`, so the separate load and store cannot lose an update.
    std::thread watcher([&] {
        while (!done) {
            deepest = std::max(deepest.load(), bar->globalBlockDepth());
            std::this_thread::yield();
        }
    });
    // Each thread fills its own response, and both are read after the joins, so they need no lock.
    testsupport::HttpResponse ra, rb;
    std::thread first([&] { ra = importPath(a); });
    std::thread second([&] { rb = importPath(b); });
    first.join();
    second.join();
    done = true;
    watcher.join();
    EXPECT_EQ(ra.status, 200) << ra.body;
    EXPECT_EQ(rb.status, 200) << rb.body;
    EXPECT_EQ(named("left").size(), 1u);
    EXPECT_EQ(named("right").size(), 1u);
    // A value of 0 fails too: the watcher must have seen at least one import at work for the
    // result to count.
    EXPECT_EQ(deepest.load(), 1); // never two imports inside the host at once
}

} // namespace

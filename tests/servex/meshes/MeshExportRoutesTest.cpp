// End to end: POST /kv/v1/meshes/{uuid}/export: each format read back with
// Open3D, positions in the project's output frame and unit, the error
// table, and meshes kept with the project.

#include <fstream>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Host/app/AppInterface.h"
#include "servex/meshes/MeshRoutesFixture.h"

namespace {

using namespace meshtests;

// The tests start from one mesh that SetUp creates through the API, so they differ in what they
// export and not in how the mesh came to be. mesh_ refers to the object inside the running host,
// which lets a test compare an exported file with the model's own vertices.
class MeshExportTest : public MeshRoutesTest {
protected:
    // The base SetUp has to run first, because it starts the host that the selection and the mesh
    // request talk to. A failed ASSERT here makes GoogleTest skip the test body, so tests can use
    // mesh_ without checking it.
    void SetUp() override
    {
        MeshRoutesTest::SetUp();
        selectSphere();
        auto c = createMesh(R"({"Watertight": true, "NumberOfTriangles": 300})");
        ASSERT_EQ(c.status, 200) << c.response.body;
        uuid_ = c.body["Uuid"].asString();
        mesh_ = meshOf(c.body);
        ASSERT_TRUE(mesh_);
        out_ = projectDir_ / "exports";
        // The directory lies inside the project copy, so the base TearDown removes the exported
        // files with it.
        fs::create_directories(out_);
    }
    // An empty uuid stands for the mesh made in SetUp. The body is built with jsoncpp so that
    // special characters in the path are escaped.
    testsupport::HttpResponse exportTo(const fs::path& path, const std::string& uuid = "")
    {
        Json::Value body;
        body["Path"] = path.string();
        return call("POST", "/kv/v1/meshes/" + (uuid.empty() ? uuid_ : uuid) + "/export", body.toStyledString());
    }

    std::string uuid_;
    RV_1_1::SmartPtr<Yx::Mesh> mesh_;
    fs::path out_;
};

TEST_F(MeshExportTest, EveryFormatReadsBackInTheProjectsOutputFrame)
{
    // The root's output frame: turned 90 degrees about z and moved (row vectors).
    RV_1_1::Mat4d<double> frame;
    // With row vectors, (x, y, z, 1) times this matrix gives (-y + 100, x + 200, z - 3): the point
    // (1, 2, 3) lands on (98, 201, 0).
    frame.m[0] = {0, 1, 0, 0};
    frame.m[1] = {-1, 0, 0, 0};
    frame.m[2] = {0, 0, 1, 0};
    frame.m[3] = {100, 200, -3, 1};
    {
        // The block ends before the first request, so this thread does not hold the lock while it
        // waits for the host's answer.
        Yx::AllocMain lock(true, context());
        root()->setTransformation(frame);
    }
    auto data = mesh_->data();
    // The matrix written out by hand, which keeps the expectation independent of the project's own
    // matrix code.
    auto expected = [](const std::array<double, 3>& v) {
        return Eigen::Vector3d(-v[1] + 100, v[0] + 200, v[2] - 3);
    };
    for (const char* name : {"m.stl", "m.obj", "m.ply", "m.off", "upper.PLY"}) {
        const fs::path file = out_ / name;
        auto r = exportTo(file);
        ASSERT_EQ(r.status, 200) << name << " " << r.body;
        open3d::geometry::TriangleMesh back;
        ASSERT_TRUE(open3d::io::ReadTriangleMesh(file.string(), back)) << name;
        ASSERT_EQ(back.triangles_.size(), data->triangles.size()) << name;
        // STL holds floats, and Open3D's OBJ and OFF readers read floats.
        const double tolerance = std::string(name).find("ply") == std::string::npos && std::string(name) != "upper.PLY"
            ? 1e-4
            : 1e-9;
        for (size_t t = 0; t < back.triangles_.size(); t += 7)
            for (int k = 0; k < 3; ++k) {
                // Corners are reached through the triangle lists and not by vertex number, because
                // STL stores three separate corners per facet. This relies on the export keeping
                // the order of triangles and of their corners.
                const auto& v = back.vertices_[size_t(back.triangles_[t][k])];
                EXPECT_LT((v - expected(data->vertices[data->triangles[t][k]])).norm(), tolerance) << name;
            }
    }
    // PLY keeps the vertex list; its normals turned with the positions.
    open3d::geometry::TriangleMesh ply;
    open3d::io::ReadTriangleMeshOptions plain;
    // The checks below go by vertex index, so the list must arrive as the file stores it.
    plain.enable_post_processing = false;
    ASSERT_TRUE(open3d::io::ReadTriangleMesh((out_ / "m.ply").string(), ply, plain));
    ASSERT_EQ(ply.vertices_.size(), data->vertices.size());
    ASSERT_EQ(ply.vertex_normals_.size(), data->vertices.size());
    for (size_t i = 0; i < data->vertices.size(); i += 5) {
        const auto& n = data->normals[i];
        // Directions take the quarter turn but not the shift: (nx, ny, nz) becomes (-ny, nx, nz).
        // For unit vectors a dot product of 1 means the same direction.
        EXPECT_NEAR(ply.vertex_normals_[i].dot(Eigen::Vector3d(-n[1], n[0], n[2])), 1.0, 1e-5);
    }
    // The model's mesh is not changed by an export.
    EXPECT_EQ(mesh_->data()->vertices, data->vertices);
}

TEST_F(MeshExportTest, TheExportUnitScalesAndIsNamed)
{
    Yx::AppInterface* app = host_->runtime().models().appInterface();
    ASSERT_TRUE(app);
    auto settings = app->getExportSettings();
    settings.lengthUnit = 2; // millimetres
    app->setExportSettings(settings);
    ASSERT_EQ(exportTo(out_ / "mm.ply").status, 200);
    open3d::geometry::TriangleMesh back;
    open3d::io::ReadTriangleMeshOptions plain;
    plain.enable_post_processing = false;
    ASSERT_TRUE(open3d::io::ReadTriangleMesh((out_ / "mm.ply").string(), back, plain));
    auto data = mesh_->data();
    ASSERT_EQ(back.vertices_.size(), data->vertices.size());
    // This test sets no output frame, so the scale is the sole difference: 1.25 in the model reads
    // back as 1250.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(back.vertices_[0][k], data->vertices[0][k] * 1000.0, 1e-6);
    std::ifstream in(out_ / "mm.ply", std::ios::binary);
    // A PLY file begins with a text header, so its comments are looked for in the first 300 bytes.
    // A longer header could push them out of this window.
    std::string header(300, '\0');
    in.read(header.data(), 300);
    EXPECT_NE(header.find("comment unit mm"), std::string::npos);
    EXPECT_NE(header.find("comment KAVEN"), std::string::npos) << header;
}

TEST_F(MeshExportTest, RequestsThatCannotExport)
{
    std::string scan;
    {
        Yx::AllocMain lock(true, context());
        // A scan's uuid names an object that exists but is no mesh; the table expects the same 404
        // for it as for an unknown uuid.
        scan = Yx::collectScans(*root()).front()->getUuid().str();
    }
    struct Case {
        std::string uuid;
        std::string body;
        int status;
        const char* type; // of the cause; "" for none
        const char* name;
    } cases[] = {
        {uuid_, "{}", 400, "MissingElementError", "Path"},
        {uuid_, R"({"Path": 5})", 400, "InvalidValueError", "Path"},
        {"not-a-uuid", R"({"Path": "/tmp/x.stl"})", 404, "", ""},
        {Yx::Uuid::generate().str(), R"({"Path": "/tmp/x.stl"})", 404, "", ""},
        {scan, R"({"Path": "/tmp/x.stl"})", 404, "", ""},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/kv/v1/meshes/" + c.uuid + "/export", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        // An empty type string starts with its terminating zero, so this is false for the rows
        // that expect no cause.
        if (*c.type) {
            EXPECT_EQ(r.json()["Cause"]["Type"], c.type);
            EXPECT_EQ(r.json()["Cause"]["Name"], c.name);
        } else {
            EXPECT_FALSE(r.json().isMember("Cause")) << r.body;
        }
    }
    auto unknown = exportTo(out_ / "m.xyz");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["Cause"]["Type"], "InvalidValueError");
    // The parent directory does not exist, and the export must report that instead of creating it.
    auto unwritable = exportTo(out_ / "missing" / "m.stl");
    EXPECT_EQ(unwritable.status, 400);
    EXPECT_EQ(unwritable.json()["Cause"]["Type"], "WriteError");
    // Neither failed export may leave a partial file or a new directory behind.
    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(MeshExportTest, MeshesAreKeptWithTheProject)
{
    auto saved = call("POST", "/kv/v1/project/save", R"({"ShowDialog": false, "Message": "mesh", "Author": "test"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const fs::path file = projectDir_ / "Meshes" / (uuid_ + ".ply");
    EXPECT_TRUE(fs::is_regular_file(file));
    // Copies the mesh data by value, so the comparison does not depend on the object that is about
    // to be released.
    const auto before = *mesh_->data();
    // Gives up the test's own reference, so that the test does not keep the old mesh alive across
    // the close.
    mesh_ = {};
    ASSERT_EQ(call("POST", "/kv/v1/project/close", "").status, 200);
    Json::Value open;
    open["FilePath"] = projectDir_.string();
    ASSERT_EQ(call("POST", "/kv/v1/project/open", open.toStyledString()).status, 200);
    Json::Value json;
    // meshOf reads nothing but "Uuid", so this small object can stand in for a creation response.
    json["Uuid"] = uuid_;
    auto reopened = meshOf(json);
    ASSERT_TRUE(reopened);
    auto data = reopened->data();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->vertices, before.vertices);
    EXPECT_EQ(data->triangles, before.triangles);
    EXPECT_EQ(data->colors, before.colors);
    {
        Yx::AllocMain lock(true, context());
        EXPECT_TRUE(dynamic_cast<Yx::Transform*>(reopened->getParent()));
    }
    EXPECT_EQ(exportTo(out_ / "again.off").status, 200);
}

} // namespace

// Mesh files read back by Open3D: counts, positions, colours and the
// header texts of each format; cancel and unwritable targets.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>
#include <unistd.h>

#include "Geometry/mesh/Meshwerk.h"

namespace {

namespace fs = std::filesystem;

// An octahedron with a colour per vertex, away from the origin.
Meshwerk::Mesh octahedron()
{
    // The corners lie 1 unit from the centre (10, 20, 30) along each axis, so corner minus centre
    // is already a unit normal; vertex 0 gets (1, 0, 0). The triangles wind so that they face
    // outwards. Colours stay within a byte: red reaches 40 x 5 = 200 and green falls to 55.
    Meshwerk::Mesh m;
    m.vertices = {{11, 20, 30}, {9, 20, 30}, {10, 21, 30}, {10, 19, 30}, {10, 20, 31}, {10, 20, 29}};
    m.triangles = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    for (int i = 0; i < 6; ++i)
        m.colors.push_back({uint8_t(40 * i), uint8_t(255 - 40 * i), 7});
    for (const auto& v : m.vertices)
        m.normals.push_back({float(v[0] - 10), float(v[1] - 20), float(v[2] - 30)});
    return m;
}

// Each test starts with an empty directory and removes it afterwards, which the checks for
// leftover files rely on. The process id keeps test programs running at the same time apart.
class MeshWriters : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("meshwriters-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Returns up to n bytes from the start of the file. A shorter file gives a shorter string and one
// that cannot be opened an empty one, so callers compare the size or the content.
std::string head(const fs::path& file, size_t n)
{
    std::ifstream in(file, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), std::streamsize(n));
    s.resize(size_t(in.gcount()));
    return s;
}

TEST_F(MeshWriters, EveryFormatReadsBackWithItsCountsAndPositions)
{
    const auto mesh = octahedron();
    for (auto format : {Meshwerk::STL, Meshwerk::OBJ, Meshwerk::PLY, Meshwerk::OFF}) {
        const fs::path file = dir_ / (L"m" + Meshwerk::getFormatExtension(format));
        ASSERT_EQ(Meshwerk::exportMesh(format, file.wstring(), mesh, {}, {}, "Kaven 3.1", "m"), Meshwerk::OK);
        // A finished export must leave no temporary file beside the target.
        EXPECT_FALSE(fs::exists(fs::path(file.string() + ".part")));
        open3d::geometry::TriangleMesh back;
        ASSERT_TRUE(open3d::io::ReadTriangleMesh(file.string(), back)) << file;
        ASSERT_EQ(back.triangles_.size(), 8u) << file;
        // STL repeats each triangle's corners and OBJ readers may reorder
        // the vertices: the triangles' corners are compared.
        const double tolerance = format == Meshwerk::STL ? 1e-5 : 1e-9;
        for (size_t t = 0; t < 8; ++t)
            for (int k = 0; k < 3; ++k) {
                // Comparing through the indices works whatever the vertex numbering, but relies on
                // triangles and their corners keeping their order. STL stores 32-bit floats, hence
                // its wider tolerance.
                const size_t i = size_t(back.triangles_[t][k]);
                const auto& w = mesh.vertices[mesh.triangles[t][k]];
                EXPECT_NEAR((back.vertices_[i] - Eigen::Vector3d(w[0], w[1], w[2])).norm(), 0.0, tolerance) << file;
                if (format == Meshwerk::PLY || format == Meshwerk::OBJ) {
                    ASSERT_EQ(back.vertex_colors_.size(), back.vertices_.size()) << file;
                    // Open3D holds colours as 0 to 1, so they are scaled back to bytes; 0.51
                    // allows for rounding by half a step.
                    EXPECT_NEAR(back.vertex_colors_[i][0] * 255, mesh.colors[mesh.triangles[t][k]][0], 0.51) << file;
                }
            }
        // These two formats store shared vertices, so the six corners must not be multiplied.
        if (format == Meshwerk::PLY || format == Meshwerk::OFF) {
            EXPECT_EQ(back.vertices_.size(), 6u) << file;
        }
        if (format == Meshwerk::PLY) {
            ASSERT_EQ(back.vertex_normals_.size(), 6u);
            EXPECT_NEAR(back.vertex_normals_[0][0], 1.0, 1e-6);
        }
    }
}

TEST_F(MeshWriters, HeadersCarryTheVersionAndTheUnit)
{
    const auto mesh = octahedron();
    const std::wstring base = (dir_ / "h").wstring();
    ASSERT_EQ(Meshwerk::exportMesh(Meshwerk::STL, base + L".stl", mesh, {}, {}, "Kaven 3.1", "mm"), Meshwerk::OK);
    // A binary STL starts with 80 bytes of free text and a 4-byte triangle count. Each triangle
    // then takes 50 bytes, so eight give 84 + 400 = 484.
    const std::string stl = head(base + L".stl", 84);
    ASSERT_EQ(stl.size(), 84u);
    // Readers may take a file that begins with "solid" for the text form of STL. Searching
    // backwards from position 0 finds the word just at the very start.
    EXPECT_NE(stl.rfind("solid", 0), 0u);
    EXPECT_NE(stl.find("Kaven 3.1"), std::string::npos);
    EXPECT_NE(stl.find("unit mm"), std::string::npos);
    EXPECT_EQ(fs::file_size(base + L".stl"), 84u + 50u * 8u);

    // A version text with a line break stays on its comment line.
    ASSERT_EQ(Meshwerk::exportMesh(Meshwerk::PLY, base + L".ply", mesh, {}, {}, "Kaven\nend_header", "mm"),
              Meshwerk::OK);
    const std::string ply = head(base + L".ply", 400);
    // The line break must have become a space: kept as it was, it would put end_header on its own
    // line and end the header early.
    EXPECT_NE(ply.find("format binary_little_endian 1.0\ncomment Kaven end_header\ncomment unit mm\n"),
              std::string::npos);
    EXPECT_NE(ply.find("property uchar red"), std::string::npos);

    ASSERT_EQ(Meshwerk::exportMesh(Meshwerk::OBJ, base + L".obj", mesh, {}, {}, "Kaven 3.1", "ft"), Meshwerk::OK);
    // The two lines are 12 and 11 bytes long, 23 together, so this also proves that nothing comes
    // before them.
    EXPECT_EQ(head(base + L".obj", 23), "# Kaven 3.1\n# unit: ft\n");
}

TEST_F(MeshWriters, ExtensionsCancelAndFailuresLeaveNoFile)
{
    EXPECT_EQ(Meshwerk::getFormatExtension(Meshwerk::STL), L".stl");
    EXPECT_EQ(Meshwerk::getFormatExtension(Meshwerk::OBJ), L".obj");
    EXPECT_EQ(Meshwerk::getFormatExtension(Meshwerk::PLY), L".ply");
    EXPECT_EQ(Meshwerk::getFormatExtension(Meshwerk::OFF), L".off");
    // A value outside the known formats gives an empty extension.
    EXPECT_EQ(Meshwerk::getFormatExtension(Meshwerk::Format(5)), L"");

    // A large mesh so that the writer passes its cancel test.
    Meshwerk::Mesh big;
    // The triangles have no area, but their indices are valid, so the export is not refused before
    // it reaches the cancel test.
    for (uint32_t i = 0; i < 300000; ++i) {
        big.vertices.push_back({double(i), 0, 0});
        big.triangles.push_back({i, i, i});
    }
    const fs::path file = dir_ / "big.obj";
    EXPECT_EQ(Meshwerk::exportMesh(Meshwerk::OBJ, file.wstring(), big, [] { return true; }, {}, "", ""),
              Meshwerk::CANCELLED);
    // Neither the target nor a partly written file may remain after a cancel.
    EXPECT_TRUE(fs::is_empty(dir_));

    // The parent directories do not exist and the export does not create them.
    EXPECT_EQ(Meshwerk::exportMesh(Meshwerk::PLY, (dir_ / "no" / "such" / "m.ply").wstring(), octahedron(), {}, {},
                                   "", ""),
              Meshwerk::WRITE_ERROR);
    auto broken = octahedron();
    // Six vertices allow the indices 0 to 5, so 6 points past the end and the mesh is refused.
    broken.triangles.push_back({0, 1, 6});
    EXPECT_EQ(Meshwerk::exportMesh(Meshwerk::OFF, (dir_ / "b.off").wstring(), broken, {}, {}, "", ""),
              Meshwerk::INVALID_INPUT);
    EXPECT_EQ(Meshwerk::exportMesh(Meshwerk::Format(0), (dir_ / "b.off").wstring(), octahedron(), {}, {}, "", ""),
              Meshwerk::INVALID_PARAMETER);
    // Covers the three failed exports above: a refused mesh or format must not leave even an empty
    // file.
    EXPECT_TRUE(fs::is_empty(dir_));
}

} // namespace

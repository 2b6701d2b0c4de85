// Point and mesh files the library's readers cannot take: headers with
// lines or words longer than the PLY reader's buffers (it aborts the process
// on them), and points without a place (NaN, infinite).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Host/engines/FileImport.h"
#include "Host/engines/PlyHeader.h"
#include "Host/engines/PointFile.h"
#include "Zeduvo/Errors.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own scratch directory, made in SetUp and removed in TearDown. The tests write
// their input there through write() and then compare the result of the readers with the outcome
// listed for that input, so a refusal has to come back as an error or a code and not as an end of
// the process.
class PointFileHostileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // directory. A directory left by an earlier process with the same id is removed before the
        // new one is made.
        dir_ = fs::temp_directory_path() / ("servex-hostile-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces an earlier file of the same name, which lets the loops below reuse one name per
    // format. Binary mode keeps carriage returns and zero bytes as given. The temporary stream
    // closes at the end of its statement, so the file is complete before its path is returned.
    fs::path write(const std::string& name, const std::string& text)
    {
        const fs::path file = dir_ / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    fs::path dir_;
};

const std::string XYZ = "property float x\nproperty float y\nproperty float z\n";
// One row per vertex of the "element vertex 3" that cloud() declares. The mesh test uses the same
// rows as the corners of its triangle "3 0 1 2".
const std::string THREE_POINTS = "0 0 0\n1 0 0\n0 1 0\n";

// Puts the extra header lines between the format line and the vertex element, and further
// properties after x, y and z. A caller that adds a property must also pass data with a value for
// it in each row, or the file would be wrong for another reason than the one under test.
std::string cloud(const std::string& extraHeader, const std::string& properties = XYZ,
                  const std::string& data = THREE_POINTS)
{
    return "ply\nformat ascii 1.0\n" + extraHeader + "element vertex 3\n" + properties + "end_header\n" + data;
}

// The text is a whole file, not just its header, because the readable cases are read to the end
// and their points counted. The description goes into the trace of a failure.
struct HeaderCase {
    const char* what;
    std::string text;
    bool readable;
};

// Each header once below the reader's limits (it reads) and once at or
// beyond them (refused before the reader sees it; the reader would abort).
std::vector<HeaderCase> headerCases()
{
    // Rows with a fourth value, for the cases that declare a fourth property.
    const std::string withFourth = "1 2 3 4\n1 2 3 4\n1 2 3 4\n";
    // The limit counts the bytes before the line feed: "comment " is 8 bytes, so 1015 more give
    // 1023, which is read, and 1016 give 1024, which is refused. A carriage return counts too: 8 +
    // 1014 + 1 is again 1023. The long words stand in lines below that limit, such as 15 + 1005 =
    // 1020 bytes for the property, so that it is the word that gets them refused.
    return {
        {"plain", cloud(""), true},
        {"comment line of 1023 bytes", cloud("comment " + std::string(1015, 'c') + "\n"), true},
        {"comment line of 1024 bytes", cloud("comment " + std::string(1016, 'c') + "\n"), false},
        {"comment of 5000 bytes", cloud("comment " + std::string(5000, 'c') + "\n"), false},
        {"obj_info line of 2000 bytes", cloud("obj_info " + std::string(2000, 'i') + "\n"), false},
        {"comment line ending in a carriage return", cloud("comment " + std::string(1014, 'c') + "\r\n"), true},
        {"comment of carriage returns", cloud("comment " + std::string(1200, '\r') + "\n"), false},
        {"property name of 255 bytes", cloud("", XYZ + "property float " + std::string(255, 'p') + "\n", withFourth),
         true},
        // A line shorter than 1024 bytes whose word is too long for the reader.
        {"property name of 1005 bytes", cloud("", XYZ + "property float " + std::string(1005, 'p') + "\n", withFourth),
         false},
        {"element name of 1005 bytes", cloud("element " + std::string(1005, 'e') + " 0\nproperty float a\n"), false},
        // "comment" as a property's name: the long word after it is no comment.
        {"long word after a property named comment",
         cloud("", XYZ + "property float\ncomment " + std::string(1010, 'c') + "\n", withFourth), false},
        {"no end of header", "ply\nformat ascii 1.0\nelement vertex 3\n" + XYZ, false},
        {"no magic", "plx\nformat ascii 1.0\nelement vertex 3\n" + XYZ + "end_header\n" + THREE_POINTS, false},
    };
}

// Takes each header through both forms of fits(), by path and by text, and then through the two
// ways to load points. All of them must agree, since a way in that skipped the check would hand
// the header to a reader that aborts the process.
TEST_F(PointFileHostileTest, HeadersBeyondThePlyReadersLimitsAreRefusedEverywhereElseRead)
{
    for (const HeaderCase& c : headerCases()) {
        SCOPED_TRACE(c.what);
        const fs::path file = write("cloud.ply", c.text);
        EXPECT_EQ(Yx::PlyHeader::fits(file), c.readable);
        EXPECT_EQ(Yx::PlyHeader::fits(std::string_view(c.text)), c.readable);

        // Loading a scan's point file.
        Yx::ScanPoints points;
        // This way reports failure by an error object, null on success, while the import below
        // reports it by a code. The assertion on null comes before the cast because the cast reads
        // through the pointer.
        Yx::ErrorPtr error = Yx::PointFile::read(file, points);
        if (c.readable) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(points.points.size(), 3u);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_NE(dynamic_cast<Yx::ReadError*>(error.get()), nullptr);
        }

        // The import of a point cloud.
        std::array<double, 3> origin{};
        const int code = Yx::FileImport::readPointCloud(file, points, origin, nullptr);
        EXPECT_EQ(code, c.readable ? Yx::FileImport::OK : Yx::FileImport::BAD_CONTENT);
    }
}

TEST_F(PointFileHostileTest, MeshFilesWithHeadersBeyondTheLimitsAreRefused)
{
    const std::string faces = "element face 1\nproperty list uchar int vertex_indices\n";
    const std::string data = THREE_POINTS + "3 0 1 2\n";
    Yx::FileImport::MeshInfo info;
    // SetUp makes no "Meshes" directory, so an import that succeeds has to cope with a missing
    // parent directory of its target.
    const fs::path stored = dir_ / "Meshes" / "stored.ply";

    const fs::path mesh = write("mesh.ply", "ply\nformat ascii 1.0\nelement vertex 3\n" + XYZ + faces + "end_header\n" + data);
    EXPECT_EQ(Yx::FileImport::readMesh(mesh, stored, info, nullptr), Yx::FileImport::OK);
    EXPECT_EQ(info.triangles, 1u);

    // The same mesh as above but for one comment line of 3008 bytes, so the refusal can be put
    // down to that line.
    const fs::path bad = write("bad.ply", "ply\nformat ascii 1.0\ncomment " + std::string(3000, 'c') +
                                              "\nelement vertex 3\n" + XYZ + faces + "end_header\n" + data);
    // The kind is still told for a header the reader cannot take. The file is thus recognised as a
    // mesh first and refused by readMesh, with BAD_CONTENT.
    EXPECT_EQ(Yx::FileImport::kindOf(bad), Yx::FileImport::Kind::Mesh);
    // Removes what the good import stored. Otherwise the check below would find that file and
    // could not tell whether the refused import had written one.
    fs::remove(stored);
    EXPECT_EQ(Yx::FileImport::readMesh(bad, stored, info, nullptr), Yx::FileImport::BAD_CONTENT);
    EXPECT_FALSE(fs::exists(stored));
}

TEST_F(PointFileHostileTest, MeshFacesWithoutCornersOrBeyondTheVerticesAreRefused)
{
    // Five vertices; each face below is the mesh's one face. The mesh reader
    // crashes on the first kinds and keeps triangles of unknown vertices for
    // the others.
    const std::string vertices = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n2 2 0\n";
    struct Case {
        const char* face;
        bool readable;
    };
    // The first number is the count of corners, the rest are vertex indices from 0 to 4. "3 0 1 9"
    // is past the end and "3 0 1 -1" before the start. The faces of four corners with a bad last
    // one begin with three good corners, so a check of the first triangle alone would let them
    // through.
    const std::vector<Case> cases = {
        {"3 0 1 2", true},      {"4 0 1 3 2", true},   {"0", false},         {"1 0", false},
        {"2 0 1", false},       {"3 0 1 9", false},    {"3 0 1 -1", false},  {"4 0 1 3 -1", false},
        {"4 0 1 3 100000", false},
    };
    Yx::FileImport::MeshInfo info;
    const fs::path stored = dir_ / "Meshes" / "stored.ply";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        const std::string ply = "ply\nformat ascii 1.0\nelement vertex 5\n" + XYZ +
                                "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + vertices +
                                c.face + "\n";
        // OFF writes a face the same way, count first, so one case serves both formats. Its second
        // line counts 5 vertices, 1 face and 0 edges.
        const std::string off = "OFF\n5 1 0\n" + vertices + c.face + "\n";
        for (const fs::path& file : {write("mesh.ply", ply), write("mesh.off", off)}) {
            SCOPED_TRACE(file.extension().string());
            // Clears the result of the previous round, so that the existence check below speaks
            // for this file alone. Removing a file that does not exist is no error here.
            fs::remove(stored);
            EXPECT_EQ(Yx::FileImport::readMesh(file, stored, info, nullptr),
                      c.readable ? Yx::FileImport::OK : Yx::FileImport::BAD_CONTENT);
            EXPECT_EQ(fs::exists(stored), c.readable);
        }
    }

    // The same in a binary file, with a property after the corners.
    std::string binary = "ply\nformat binary_little_endian 1.0\nelement vertex 3\n" + XYZ +
                         "element face 1\nproperty list uchar int vertex_indices\nproperty uchar flags\nend_header\n";
    // Appends the nine coordinates as they lie in memory, 36 bytes, which matches the header on a
    // little-endian machine.
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f})
        binary.append(reinterpret_cast<const char*>(&v), 4);
    // The face is a count byte of 3, three 4-byte indices 0, 1, 2 and one byte for the flags. The
    // length 12 is given because the literal holds zero bytes and would otherwise end at the
    // first. The bad file differs in the last index: 3, one past the last of three vertices.
    const std::string good = binary + '\x03' + std::string("\0\0\0\0\1\0\0\0\2\0\0\0", 12) + '\x07';
    const std::string bad = binary + '\x03' + std::string("\0\0\0\0\1\0\0\0\3\0\0\0", 12) + '\x07';
    fs::remove(stored);
    EXPECT_EQ(Yx::FileImport::readMesh(write("good.ply", good), stored, info, nullptr), Yx::FileImport::OK);
    fs::remove(stored);
    EXPECT_EQ(Yx::FileImport::readMesh(write("bad.ply", bad), stored, info, nullptr), Yx::FileImport::BAD_CONTENT);
}

TEST_F(PointFileHostileTest, ObjFacesNamingWhatTheFileLacksAreRefused)
{
    // Four vertices, two texture coordinates, one normal; the OBJ reader
    // reads past its lists for corners beyond them.
    const std::string head = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvn 0 0 1\n";
    // OBJ counts from 1, and negative numbers count back from the end: with four vertices -1 is
    // the fourth and -5 lies before the first, while 0 names nothing. Corners read
    // vertex/texture/normal, so "1/3" asks for a third texture coordinate of two and "1//2" for a
    // second normal of one. Lines are held to the same rule, as "l 1 9" shows.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"f 1 2 3", true},          {"f -1 -2 -3", true},     {"f 1/1/1 2/2/1 3/1/1", true}, {"f 1//1 2//1 4//1", true},
        {"f 1 2 5", false},         {"f 0 1 2", false},       {"f 1 2 -5", false},           {"f 1/3 2/1 3/1", false},
        {"f 1//2 2//1 3//1", false}, {"f 1 2", false},        {"f 1/1/1/1 2 3", false},      {"l 1 9", false},
    };
    Yx::FileImport::MeshInfo info;
    const fs::path stored = dir_ / "Meshes" / "stored.ply";
    for (const auto& [face, readable] : cases) {
        SCOPED_TRACE(face);
        fs::remove(stored);
        // A refused case also gets a good face after the bad one. The file then does hold a
        // triangle, so it cannot be refused merely for having no faces.
        const fs::path file = write("mesh.obj", head + face + "\n" + (readable ? "" : "f 1 2 3\n"));
        EXPECT_EQ(Yx::FileImport::readMesh(file, stored, info, nullptr),
                  readable ? Yx::FileImport::OK : Yx::FileImport::BAD_CONTENT);
    }
}

TEST_F(PointFileHostileTest, PcdFilesWhoseHeaderTablesDisagreeAreRefused)
{
    // The library's PCD reader trusts the header's tables and reads past its
    // buffers when they disagree; such files never reach it.
    const std::string good = "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 1\n"
                             "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n0 0 0\n1 0 0\n";
    // Returns a copy of the good file with the first occurrence of one piece replaced. The piece
    // must occur in the file, since replace() throws when find() gives no position.
    auto with = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // What a fuzzer found: fields, types and counts that disagree.
    const std::string found("\x02\x56\x61\x52\x53\x49\x4f\x4e\x20\x2e\x37\x0a\x46\x49\x45\x4c\x44\x53\x20\x78\x20\x09\x09\x31\x20\x31\x0a\x57\x49\x44\x54\x48\x20\x32\x0a\x48\x45\x49\x47\x48\x54\x20\x31\x0a\x56\x20\x2e\x37\x0a\x46\x49\x45\x4c\x44\x53\x20\x78\x20\x79\x20\x7a\x0a\x53\x49\x5a\x45\x20\x34\x20\x34\x20\x34\x0a\x54\x59\x70\x45\x20\x46\x20\x46\xe5\xe5\xe5\xe5\xe5\xe5\xe5\xe5\xe5\xe5\xe5\xe5\xe5\xe5\x00\x00\x00\xe5\xe5\xe5\xe5\xe5\xe5\x20\x46\x0a\x43\x4f\x55\x4e\x54\x20\x31\x20\x31\x20\x70\x0a\x57\x49\x44\x54\x48\x20\x32\x0a\xe5\x48\x45\x49\x47\x48\x54\xff\xff\xff\xff\x20\x31\x0a\x4e\x53\x54\x20\x32\x0a\x44\x41\x54\x41\x20\x61\x73\x63\x69\x69\x0a\x30\x20\x30\x20\x30\x49\x45\x57\xb0\xb0\xff\xff\xff\xb6\xb1\xab\xdf\xcf\xe7\x30\x20\x30\x20\x31\x20\x30\x20\x30\x20\x30\x0a\x50\x4f\x20\x7a\x0a\x53\x49\x5a\x45\x20\x34\x20\x34\x20\x34\x0a\x54\x59\x50\x45\x20\x46\x20\x20\x30\x0a\x31\x20\x30\x20\x30\x0a", 221);
    // The readable variants show what may differ: COUNT may be missing and a comment may come
    // first. Among the refused, "SIZE 4 4" leaves the third field without a size, "SIZE 4 4 2"
    // gives a float two bytes, and "POINTS 3" contradicts WIDTH 2 times HEIGHT 1.
    const std::vector<std::pair<std::string, bool>> cases = {
        {good, true},
        {with("COUNT 1 1 1\n", ""), true},
        {with("VERSION .7\n", "# written by hand\nVERSION .7\n"), true},
        {with("SIZE 4 4 4", "SIZE 4 4"), false},
        {with("TYPE F F F", "TYPE F F"), false},
        {with("TYPE F F F", "TYPE F F X"), false},
        {with("SIZE 4 4 4", "SIZE 4 4 2"), false},
        {with("COUNT 1 1 1", "COUNT 1 1 p"), false},
        {with("COUNT 1 1 1", "COUNT 1 1 0"), false},
        {with("POINTS 2", "POINTS 3"), false},
        {with("WIDTH 2", "WIDTH 2000000").replace(good.find("POINTS 2"), 8, "POINTS 2000000"), false},
        {with("WIDTH 2", "WIDTH -2"), false},
        {with("DATA ascii", "DATA text"), false},
        {with("HEIGHT 1\n", "HEIGHT 1\nFIELDS x y z\n"), false},
        {with("HEIGHT 1\n", "HEIGHT 1\nCOLOUR 3\n"), false},
        {with("TYPE F F F", "TYPE F F F\xe5"), false},
        {good.substr(0, good.find("DATA")), false},
        {found, false},
    };
    Yx::ScanPoints points;
    std::array<double, 3> origin{};
    for (size_t i = 0; i < cases.size(); ++i) {
        // Failures are traced by the position in the list, because the texts run over many lines
        // and one holds bytes that do not print.
        SCOPED_TRACE(i);
        const auto& [text, readable] = cases[i];
        EXPECT_EQ(Yx::FileImport::readPointCloud(write("cloud.pcd", text), points, origin, nullptr),
                  readable ? Yx::FileImport::OK : Yx::FileImport::BAD_CONTENT);
    }
}

TEST_F(PointFileHostileTest, PtsFilesCountingMorePointsThanTheyHoldAreRefused)
{
    // The library's reader sizes its tables by the count before it reads a
    // point: 31 bytes could ask for gigabytes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2\n0 0 0\n1 0 0\n", true},
        {"77777310 2 2 3\n1 0 0  2405\n", false},
        {"48888888888888888888888888888810 1 2\n3\n0 8 0 206\n", false},
        {"9\n0 0 0\n1 0 0\n", false},
    };
    Yx::ScanPoints points;
    std::array<double, 3> origin{};
    for (const auto& [text, readable] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Yx::FileImport::readPointCloud(write("cloud.pts", text), points, origin, nullptr),
                  readable ? Yx::FileImport::OK : Yx::FileImport::BAD_CONTENT);
    }
}

TEST_F(PointFileHostileTest, TextPointFilesWithoutAFinalLineBreakKeepEveryPoint)
{
    // The library's text reader writes past its table for such a file (or
    // drops the last point); the import reads it whole all the same.
    Yx::ScanPoints points;
    std::array<double, 3> origin{};
    for (const char* ext : {".xyz", ".xyzn", ".xyzrgb"}) {
        SCOPED_TRACE(ext);
        const std::string text = "0 0 0 0 0 1\n1 0 0 0 0 1";
        for (const std::string& content : {text, text + "\n"}) {
            // Emptied before each import, so that the two points counted below come from this file
            // and not from the one before.
            points = {};
            EXPECT_EQ(Yx::FileImport::readPointCloud(write(std::string("cloud") + ext, content), points, origin,
                                                     nullptr),
                      Yx::FileImport::OK);
            ASSERT_EQ(points.points.size(), 2u);
            // The x of the last row is checked as well as the count: a last point that was dropped
            // or left at zero would show here.
            EXPECT_FLOAT_EQ(points.points[1].x, 1.0f);
        }
    }
}

// Covers both directions: reading leaves such points out of a file, and writing leaves them out of
// one made from memory. A point's grid index has to go with it, or the indices after it would
// belong to the wrong points.
TEST_F(PointFileHostileTest, PointsWithoutAPlaceAreLeftOutWithTheirGridCells)
{
    // As another tool writes them: x, y, z, intensity (float), grid_index (int).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::array<float, 4>> rows = {{1, 2, 3, 0},      {nan, 0, 0, 0.1f}, {4, 5, 6, 0.2f},
                                                    {0, inf, 0, 0.3f}, {0, 0, -inf, 0.4f}, {7, 8, 9, 0.5f}};
    std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex 6\n" + XYZ +
                       "property float intensity\nproperty int grid_index\nend_header\n";
    // One record is 20 bytes, four floats and the cell as a 4-byte integer, in the order of the
    // header's properties. The cell equals the row number, so the indices that are read back tell
    // which rows survived.
    for (size_t i = 0; i < rows.size(); ++i) {
        text.append(reinterpret_cast<const char*>(rows[i].data()), 16);
        const int32_t cell = int32_t(i);
        text.append(reinterpret_cast<const char*>(&cell), 4);
    }
    const fs::path file = write("scan.ply", text);
    Yx::ScanPoints read;
    ASSERT_EQ(Yx::PointFile::read(file, read), nullptr);
    ASSERT_EQ(read.points.size(), 3u);
    // Rows 1, 3 and 4 have a coordinate that is not finite. Rows 0, 2 and 5 stay with their own
    // cells, and the cells are not numbered anew.
    EXPECT_EQ(read.gridIndex, (std::vector<uint32_t>{0, 2, 5}));
    EXPECT_EQ(read.points[1].x, 4.0f);
    EXPECT_FLOAT_EQ(read.points[2].intensity, 0.5f);

    // Points in memory that have none are not written (the writer would
    // leave a broken file for infinite ones).
    Yx::ScanPoints memory = read;
    Yx::ScanPoint far;
    far.y = std::numeric_limits<float>::infinity();
    // The point and its cell go in at the same position, as the two lists run in parallel. Writing
    // must drop both again for the file to match what was read first.
    memory.points.insert(memory.points.begin() + 1, far);
    memory.gridIndex.insert(memory.gridIndex.begin() + 1, 1);
    const fs::path saved = dir_ / "saved.ply";
    ASSERT_EQ(Yx::PointFile::write(saved, memory), nullptr);
    Yx::ScanPoints again;
    ASSERT_EQ(Yx::PointFile::read(saved, again), nullptr);
    // The grid's size is copied over before the comparison, which leaves the points and their
    // cells to be put to the test.
    again.width = read.width;
    again.height = read.height;
    EXPECT_EQ(again, read);
}

} // namespace

/*
 * Writes generated scans through PointFile, reads them back and compares the two, with a look at
 * the header text in between. Further tests cover files that cannot be read and a write that is
 * refused while an older file stands in its place. Each test works in a directory of its own,
 * which it removes at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Host/engines/PointFile.h"
#include "Zeduvo/Errors.h"

namespace fs = std::filesystem;

namespace {

fs::path freshDir(const std::string& name)
{
    fs::path dir = fs::temp_directory_path() / ("servex-pointfile-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Ten points for a grid of 4 by 3. Cells run from 0 to 4 and then from 7 to 11, the last of the
// 12, so cells 5 and 6 stay empty and an index that was rebuilt by counting would be noticed.
Yx::ScanPoints samplePoints(bool color, bool grid)
{
    Yx::ScanPoints p;
    p.width = 4;
    p.height = 3;
    p.hasColor = color;
    for (uint32_t i = 0; i < 10; ++i) {
        Yx::ScanPoint q;
        q.x = 0.5f * static_cast<float>(i);
        q.y = -1.25f + static_cast<float>(i);
        q.z = 3.0f / static_cast<float>(i + 1);
        q.intensity = 0.1f * static_cast<float>(i);
        if (color) {
            q.r = static_cast<uint8_t>(i * 20);
            q.g = static_cast<uint8_t>(255 - i);
            q.b = 7;
        }
        p.points.push_back(q);
        if (grid)
            p.gridIndex.push_back(i + (i > 4 ? 2u : 0u));
    }
    return p;
}

// Collects the lines before "end_header" and stops there, ahead of the binary points. Without that
// line it would take in the whole file.
std::string header(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string line, all;
    while (std::getline(in, line) && line != "end_header")
        all += line + "\n";
    return all;
}

} // namespace

TEST(PointFile, RoundTripsPointsWithAndWithoutColourAndGrid)
{
    const fs::path dir = freshDir("roundtrip");
    for (bool color : {false, true})
        for (bool grid : {false, true}) {
            SCOPED_TRACE(testing::Message() << "color " << color << " grid " << grid);
            const Yx::ScanPoints written = samplePoints(color, grid);
            const fs::path file = dir / "scan.ply";
            ASSERT_EQ(Yx::PointFile::write(file, written), nullptr);

            const std::string head = header(file);
            EXPECT_NE(head.find("format binary_little_endian 1.0"), std::string::npos) << head;
            EXPECT_NE(head.find("element vertex 10"), std::string::npos) << head;
            EXPECT_NE(head.find("property float x"), std::string::npos) << head;
            EXPECT_NE(head.find("property float intensity"), std::string::npos) << head;
            EXPECT_EQ(head.find("property uchar red") != std::string::npos, color) << head;
            EXPECT_EQ(head.find("grid_index") != std::string::npos, grid) << head;

            Yx::ScanPoints read;
            // The caller sets the grid's size before reading, so that the comparison of the whole
            // scans below has equal sizes on both sides.
            read.width = 4;
            read.height = 3;
            ASSERT_EQ(Yx::PointFile::read(file, read), nullptr);
            EXPECT_TRUE(read == written);
        }
    // A scan without points is a valid, empty point file.
    Yx::ScanPoints none;
    none.width = 4;
    ASSERT_EQ(Yx::PointFile::write(dir / "scan.ply", none), nullptr);
    // Starts with ten points, so that the check for none shows that reading an empty file clears
    // what was there.
    Yx::ScanPoints readNone = samplePoints(false, false);
    ASSERT_EQ(Yx::PointFile::read(dir / "scan.ply", readNone), nullptr);
    EXPECT_TRUE(readNone.points.empty());
    // No temporary files are left beside the point file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(PointFile, UnreadableFilesGiveAReadErrorNamingTheFile)
{
    const fs::path dir = freshDir("bad");
    std::ofstream(dir / "garbage.ply") << "not a ply file at all";
    // One file does not exist and the other has no PLY content. Both must give the same type of
    // error, with the path as its name.
    for (const fs::path& file : {dir / "missing.ply", dir / "garbage.ply"}) {
        Yx::ScanPoints points;
        Yx::ErrorPtr error = Yx::PointFile::read(file, points);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->toJson()["Type"].asString(), "ReadError");
        EXPECT_EQ(error->toJson()["Name"].asString(), file.string());
    }
    fs::remove_all(dir);
}

TEST(PointFile, AFailedWriteLeavesTheOldFile)
{
    const fs::path dir = freshDir("failwrite");
    const fs::path file = dir / "scan.ply";
    ASSERT_EQ(Yx::PointFile::write(file, samplePoints(false, false)), nullptr);
    // Has colour, unlike the file already written. If the refused write had replaced that file,
    // the colour flag read back below would give it away.
    Yx::ScanPoints mismatched = samplePoints(true, true);
    mismatched.gridIndex.pop_back(); // one index short: refused
    EXPECT_NE(Yx::PointFile::write(file, mismatched), nullptr);
    Yx::ScanPoints read;
    ASSERT_EQ(Yx::PointFile::read(file, read), nullptr);
    EXPECT_EQ(read.points.size(), 10u);
    EXPECT_FALSE(read.hasColor);
    fs::remove_all(dir);
}

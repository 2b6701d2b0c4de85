/*
 * Checks that projects of the other formats are copied into a project-file project, and that a
 * copy that does not finish leaves the target's entry file as it was. The helpers write a source
 * directory with known points, findOne turns it into the project information that importProject
 * takes, and the result is read back through the opened target. Raw scans use seeds from 10 and
 * stations seeds from 20, so the points of a scan tell which source it came from.
 */
#include "ProjectFixture.h"

#include "Host/project/ProjectInfo.h"
#include "Zeduvo/CancelInfo.h"

using namespace projecttest;

namespace {

// A raw scan directory: marker file and one PLY per scan (grid 8 x 4).
fs::path makeRaw(const fs::path& dir, int scans)
{
    fs::create_directories(dir);
    Json::Value marker;
    marker["Name"] = "Raw batch";
    marker["Uuid"] = Yx::Uuid::generate().str();
    for (int i = 0; i < scans; ++i) {
        const std::string file = "raw" + std::to_string(i) + ".ply";
        // Scan i gets seed 10 + i, so the second one must later equal makePoints(11).
        EXPECT_EQ(Yx::PointFile::write(dir / file, makePoints(static_cast<uint32_t>(10 + i))), nullptr);
        Json::Value s;
        s["Name"] = "Raw " + std::to_string(i);
        // The name is relative to the directory of the marker file.
        s["File"] = file;
        s["Width"] = 8;
        s["Height"] = 4;
        marker["Scans"].append(s);
    }
    writeJson(dir / Yx::ProjectFormat_Raw::MARKER_FILE, marker);
    return dir;
}

// A scanner-side project: marker file with stations, their poses and point files.
fs::path makeScannerSide(const fs::path& dir)
{
    fs::create_directories(dir / "Stations");
    Json::Value marker;
    marker["ProjectName"] = "Field job";
    marker["ProjectUuid"] = Yx::Uuid::generate().str();
    for (int i = 0; i < 2; ++i) {
        const std::string file = "Stations/st" + std::to_string(i) + ".ply";
        // Written without colour, so the copy has to keep that as well as the points.
        EXPECT_EQ(Yx::PointFile::write(dir / file, makePoints(static_cast<uint32_t>(20 + i), 8, 4, false)), nullptr);
        Json::Value s;
        s["Name"] = "Station " + std::to_string(i + 1);
        s["PointFile"] = file;
        s["Width"] = 8;
        s["Height"] = 4;
        // The matrix is flattened in index order: for station 1 the values 5, 1, 0 land at
        // positions 3, 7 and 11.
        for (double v : translation(5.0 * i, 1, 0))
            s["Pose"].append(v);
        marker["Stations"].append(s);
    }
    writeJson(dir / Yx::ProjectFormat_RvDataV2::MARKER_FILE, marker);
    return dir;
}

// Searches this one directory without recursion. A failed search gives null, which the caller has
// to check before using the result.
std::shared_ptr<Yx::ProjectInfo> findOne(Yx::IProjectFormat& format, const fs::path& dir)
{
    RV_1_1::Directory d(dir);
    std::vector<std::shared_ptr<Yx::ProjectInfo>> found;
    EXPECT_EQ(format.findProjects(d, found, false, nullptr), nullptr);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? nullptr : found[0];
}

} // namespace

TEST_F(ProjectTest, RawAndScannerSideProjectsAreCopiedIntoAProjectFileProject)
{
    const fs::path entry = createProject("Target");
    Yx::ProjectFormat_Raw raw;
    Yx::ProjectFormat_RvDataV2 v2;
    auto rawInfo = findOne(raw, makeRaw(root_ / "raw", 2));
    auto v2Info = findOne(v2, makeScannerSide(root_ / "field"));
    ASSERT_TRUE(rawInfo && v2Info);
    EXPECT_EQ(rawInfo->formatType, 1);
    EXPECT_EQ(v2Info->formatType, 2);
    EXPECT_EQ(v2Info->name, "Field job");
    auto target = Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(entry.parent_path()));
    ASSERT_TRUE(target);

    // The target is still closed here, so this copy works on its files alone.
    ASSERT_EQ(raw.importProject(*rawInfo, *target, nullptr), nullptr);
    // The target is open while the second copy arrives: its tree sees the scans.
    ASSERT_EQ(open(entry), 0);
    ASSERT_EQ(v2.importProject(*v2Info, *target, nullptr), nullptr);
    // Two raw scans from disk and two stations that arrived after the project was opened.
    EXPECT_EQ(Yx::collectScans(*repository()->root()).size(), 4u);
    ASSERT_EQ(app().closeProject(), 0);

    // Reopening shows that both copies are in the files and not just in the tree.
    ASSERT_EQ(open(entry), 0);
    auto manager = repository()->root()->getScanManager();
    ASSERT_EQ(manager->getChildren().size(), 2u);
    EXPECT_EQ(manager->getChildren()[0]->getName().stringUTF8(), "Raw batch");
    EXPECT_EQ(manager->getChildren()[1]->getName().stringUTF8(), "Field job");
    auto scans = Yx::collectScans(*repository()->root());
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[0]->getName().stringUTF8(), "Raw 0");
    // The raw marker carries no poses, so its scans arrive untransformed.
    EXPECT_EQ(scans[0]->getTransformation(), Yx::identityMat4());
    EXPECT_TRUE(*scans[1]->points() == makePoints(11));
    EXPECT_EQ(scans[3]->getName().stringUTF8(), "Station 2");
    // Index 3 is the second station, after two raw scans and the first station: i = 1 gives the
    // offset 5.
    EXPECT_EQ(scans[3]->getTransformation(), translation(5, 1, 0));
    EXPECT_TRUE(*scans[3]->points() == makePoints(21, 8, 4, false));
    for (const auto& s : scans)
        EXPECT_EQ(s->getPointFile().parent_path(), fs::canonical(entry.parent_path() / "Scans"));

    // A project-file project copies into another one the same way.
    const fs::path second = createProject("Second");
    auto secondInfo = Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(second.parent_path()));
    auto firstInfo = Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(entry.parent_path()));
    Yx::ProjectFormat_Rvproj rvproj;
    // Neither project is open in the application at this point.
    ASSERT_EQ(rvproj.importProject(*firstInfo, *secondInfo, nullptr), nullptr);
    EXPECT_NE(readBytes(second).find("Station 2"), std::string::npos);
    EXPECT_NE(rvproj.importProject(*firstInfo, *firstInfo, nullptr), nullptr); // not into itself
}

TEST_F(ProjectTest, AFailedOrCancelledCopyLeavesTheTargetAsItWas)
{
    const fs::path entry = createProject("Target");
    const fs::path rawDir = makeRaw(root_ / "raw", 3);
    // The first two files stay readable, so the copy as a whole must fail because of one scan.
    writeBytes(rawDir / "raw2.ply", "broken"); // the last scan cannot be read
    Yx::ProjectFormat_Raw raw;
    auto rawInfo = findOne(raw, rawDir);
    auto target = Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(entry.parent_path()));
    const std::string before = readBytes(entry);

    Yx::ErrorPtr error = raw.importProject(*rawInfo, *target, nullptr);
    // Has to stop the test on null, since the next line reads the error.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->toJson()["Type"].asString(), "ReadError");
    EXPECT_EQ(readBytes(entry), before);
    EXPECT_FALSE(fs::exists(entry.parent_path() / "Scans")); // the copy made it and took it back

    // Answers yes from the first time it is asked. The broken file is still there, so the expected
    // error type also shows that the cancel is noticed before that file is read.
    auto cancel = std::make_shared<Yx::CancelInfo>([] { return true; });
    error = raw.importProject(*rawInfo, *target, cancel);
    EXPECT_EQ(error->toJson()["Type"].asString(), "CancellationError");
    EXPECT_EQ(readBytes(entry), before);

    // A marker naming a file outside its directory is refused.
    Json::Value marker;
    // The path leads to a file that exists and can be read, so the refusal cannot come from a
    // missing file.
    marker["Scans"][0]["File"] = "../raw/raw0.ply";
    fs::create_directories(root_ / "sneaky");
    writeJson(root_ / "sneaky" / Yx::ProjectFormat_Raw::MARKER_FILE, marker);
    auto sneaky = findOne(raw, root_ / "sneaky");
    EXPECT_NE(raw.importProject(*sneaky, *target, nullptr), nullptr);
    EXPECT_EQ(readBytes(entry), before);
}

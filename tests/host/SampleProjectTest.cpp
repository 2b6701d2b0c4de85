/*
 * Writes the sample project to disk, opens it through the project fixture and compares each scan
 * with content built again from the generated scene, which works because generation is repeatable.
 * Writing reports failure through a returned error, null on success. The tests also hold the
 * writer to two rules: a directory with a project in it is refused and its entry file stays as it
 * was, and a failed write removes what it made but not what was there before.
 */
#include "ProjectFixture.h"

#include <json/reader.h>

#include "Host/engines/SampleScene.h"
#include "Host/project/SampleProject.h"

using namespace projecttest;

TEST_F(ProjectTest, TheSampleProjectIsWrittenOpensAndIsNotWrittenTwice)
{
    const fs::path dir = root_ / "sample";
    ASSERT_EQ(Yx::SampleProject::write(dir), nullptr);
    EXPECT_TRUE(fs::exists(dir / "Sample.rvproj"));
    EXPECT_TRUE(fs::exists(dir / "preview.jpg"));
    // Kept from before the project is opened and closed, so the comparison at the end covers that
    // round trip as well as the refused second write.
    const std::string entryBefore = readBytes(dir / "Sample.rvproj");

    ASSERT_EQ(open(dir), 0);
    auto repo = repository();
    EXPECT_EQ(repo->name(), "Sample");
    EXPECT_EQ(repo->lastRevision(), 2);
    auto manager = repo->root()->getScanManager();
    ASSERT_EQ(manager->getChildren().size(), 1u);
    auto folder = RV_1_1::dynamicCast<Yx::PtSetFolder>(manager->getChildren()[0]);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->getName().stringUTF8(), Yx::SampleProject::SCAN_FOLDER_NAME);
    auto scans = Yx::collectScans(*folder);
    ASSERT_EQ(scans.size(), 3u);
    // The scans are the generated scene's, with their stored (slightly wrong) poses.
    const auto truth = Yx::SampleProject::fromScene(Yx::SampleScene::generate());
    for (size_t i = 0; i < scans.size(); ++i) {
        const auto& scan = scans[i];
        EXPECT_EQ(scan->getName().stringUTF8(), truth.scans[i].name);
        EXPECT_EQ(scan->getTransformation(), truth.scans[i].transformation);
        EXPECT_EQ(scan->getScanResolution(), Yx::SampleScene::SCAN_RESOLUTION);
        // Asked before points() is called below, so it shows that opening the project alone does
        // not load the scan.
        EXPECT_FALSE(scan->isLoaded());
        EXPECT_TRUE(fs::exists(scan->getPointFile()));
        auto points = scan->points();
        ASSERT_TRUE(points);
        EXPECT_GT(points->points.size(), 1000u);
        // The two arrays run in parallel: entry k of gridIndex is the grid cell of point k.
        EXPECT_EQ(points->gridIndex.size(), points->points.size());
        EXPECT_EQ(points->width, scan->getGridWidth());
        EXPECT_GT(points->width * points->height, 0u);
        EXPECT_TRUE(*points == truth.scans[i].points);
    }
    RV_1_1::SmartPtr<Yx::Picture> picture;
    for (const auto& child : repo->root()->getChildren())
        if (auto p = RV_1_1::dynamicCast<Yx::Picture>(child))
            picture = p;
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->getName().stringUTF8(), Yx::SampleProject::PICTURE_NAME);
    EXPECT_TRUE(fs::exists(picture->getImageFile()));
    ASSERT_EQ(app().closeProject(), 0);

    // A directory that holds a project is not written again.
    Yx::ErrorPtr again = Yx::SampleProject::write(dir);
    // An assertion, because the next line dereferences the error.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->toJson()["Type"].asString(), "InvalidValueError");
    EXPECT_EQ(readBytes(dir / "Sample.rvproj"), entryBefore);
}

TEST_F(ProjectTest, AFailedSampleWriteLeavesNothingBehind)
{
    Yx::SampleProject::Content content;
    content.scans.push_back({"Scan 1", makePoints(1), translation(1, 2, 3)});
    // No picture: the write fails after the point file was written.
    const fs::path dir = root_ / "failed";
    EXPECT_NE(Yx::SampleProject::write(dir, content), nullptr);
    EXPECT_FALSE(fs::exists(dir));

    // In an existing directory only what the write made is removed.
    fs::create_directories(dir);
    writeBytes(dir / "notes.txt", "mine");
    EXPECT_NE(Yx::SampleProject::write(dir, content), nullptr);
    // Counts the directory's entries: one means that the point file and any folder made for it are
    // gone and only notes.txt is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

/*
 * Follows a processed scan from its work directory back into the project. The tests name the
 * directory, write the scan with its children to disk and read it back, merge a result tree into
 * the project's tree, and finally let the point file of a result replace the scan's own. Objects
 * are matched by Uuid throughout, so the copies are built with the id of their original. The
 * functions that write, read and import report success as nullptr, so EXPECT_NE against nullptr
 * means a refusal.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "Host/model/TargetObjects.h"
#include "Host/processing/ProcessOnNode.h"
#include "Host/processing/WorkDirectory.h"

namespace fs = std::filesystem;
namespace Work = Yx::WorkDirectory;

TEST(WorkDirectory, ScanNamesBecomeOneSafeComponentBelowTheProcessingFolder)
{
    const Yx::Uuid id = Yx::Uuid::generate();
    const fs::path base = "/projects/P/Processing";
    for (const char* name : {"..", ".", "/etc", "a/b", "../../x", "", "Scan 001", "\xc3\xa4rger"}) {
        SCOPED_TRACE(name);
        const std::string component = Work::componentFor(id, name);
        // filename() yields only the last part of a path, so the two are equal only when the
        // component holds no separator.
        EXPECT_EQ(fs::path(component).filename().string(), component) << "one component";
        EXPECT_NE(component[0], '.');
        EXPECT_TRUE(Work::liesBelow(base, base / component));
    }
    // One underscore replaces each character that is not kept: two dots give two underscores, and
    // the blank in "Scan 001" gives one.
    EXPECT_EQ(Work::safeName(".."), "__");
    EXPECT_EQ(Work::safeName("Scan 001"), "Scan_001");
    EXPECT_NE(Work::componentFor(Yx::Uuid::generate(), "same"), Work::componentFor(Yx::Uuid::generate(), "same"))
        << "two scans of one name never share a directory";
    EXPECT_FALSE(Work::liesBelow(base, base));
    // As text this path begins with the base, so a plain prefix comparison would accept it; the
    // ".." has to be resolved first.
    EXPECT_FALSE(Work::liesBelow(base, base / ".."));
    EXPECT_FALSE(Work::liesBelow(base, "/projects/P/Scans/x.ply"));
}

TEST(WorkDirectory, TheScanObjectRoundTripsAndANewerVersionIsRefused)
{
    // The process id keeps test runs that share a temporary folder apart.
    const fs::path dir = fs::temp_directory_path() / ("servex-workdir-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(RV_1_1::String::fromUTF8("Scan ä")));
    scan->setPointInfo(720, 360, 1234, true);
    scan->setScanResolution(8);
    // 1.5, -2 and 0.25 have exact binary values, so the comparison after reading can be exact.
    scan->setTransformation({1, 0, 0, 1.5, 0, 1, 0, -2, 0, 0, 1, 0.25, 0, 0, 0, 1});
    RV_1_1::SmartPtr<Yx::ScanTarget> target(new Yx::ScanTarget(L"Sphere 1"));
    target->setTarget(Yx::ScanTarget::SPHERE, {1, 2, 3, 0.1, 0.001, 40});
    scan->addChild(target);
    ASSERT_EQ(Work::writeObject(dir / Work::OBJECTS_FILE, *scan), nullptr);

    RV_1_1::SmartPtr<Yx::PtSetObject> read;
    ASSERT_EQ(Work::readObject(dir / Work::OBJECTS_FILE, read), nullptr);
    EXPECT_EQ(read->getUuid(), scan->getUuid());
    EXPECT_EQ(read->getName().stringUTF8(), "Scan ä");
    EXPECT_EQ(read->getGridWidth(), 720u);
    EXPECT_EQ(read->getPointCount(), 1234u);
    EXPECT_EQ(read->getScanResolution(), 8);
    EXPECT_EQ(read->getTransformation(), scan->getTransformation());
    ASSERT_EQ(read->getChildren().size(), 1u);
    auto* child = dynamic_cast<Yx::ScanTarget*>(read->getChildren()[0].get());
    ASSERT_NE(child, nullptr);
    // 0.1 and 0.001 have no exact binary value: this holds only if the file keeps enough digits to
    // give back the same doubles.
    EXPECT_EQ(child->getParameters(), target->getParameters());

    // Each stream is a temporary that closes at the end of its statement, so the content is on
    // disk before readObject opens the file.
    std::ofstream(dir / "newer.attr") << R"({"Format": "KavenObject", "Version": 2, "Object": {}})";
    std::ofstream(dir / "other.attr") << R"({"Format": "Something", "Version": 1})";
    EXPECT_NE(Work::readObject(dir / "newer.attr", read), nullptr);
    EXPECT_NE(Work::readObject(dir / "other.attr", read), nullptr);
    fs::remove_all(dir);
}

TEST(MergeTreeDiff, EveryNewChildMovesAndExistingOnesOnlyGainTheirNewDescendants)
{
    RV_1_1::SmartPtr<Yx::Object> older(new Yx::Object(L"old"));
    RV_1_1::SmartPtr<Yx::Object> newer(new Yx::Object(L"new", older->getUuid()));
    RV_1_1::SmartPtr<Yx::Object> shared(new Yx::Object(L"shared"));
    older->addChild(shared);
    // Same id but another name than the shared child: the merge must pair the two by id.
    RV_1_1::SmartPtr<Yx::Object> sharedCopy(new Yx::Object(L"shared copy", shared->getUuid()));
    RV_1_1::SmartPtr<Yx::Object> grandchild(new Yx::Object(L"grandchild"));
    sharedCopy->addChild(grandchild);
    newer->addChild(sharedCopy);
    // Three new children in a row: moving one out must not skip the next.
    std::vector<Yx::Uuid> fresh;
    for (const wchar_t* name : {L"a", L"b", L"c"}) {
        RV_1_1::SmartPtr<Yx::Object> child(new Yx::Object(name));
        fresh.push_back(child->getUuid());
        newer->addChild(child);
    }
    Yx::ProcessOnNode::mergeTreeDiff(newer, older);
    // The shared child plus a, b and c; a merge that added the shared copy as well would give
    // five.
    ASSERT_EQ(older->getChildren().size(), 4u);
    for (const Yx::Uuid& id : fresh)
        EXPECT_NE(older->find(id), nullptr);
    EXPECT_EQ(older->getChildren()[0]->getName().stringUTF8(), "shared") << "the project's version stays";
    // The same object now hangs below the old shared child: it was moved, not copied.
    EXPECT_EQ(grandchild->getParent(), shared.get()) << "its new descendant moved into it";
    EXPECT_THROW(Yx::ProcessOnNode::mergeTreeDiff(nullptr, older), std::runtime_error);
}

#include "Host/engines/PointFile.h"
#include "Host/project/ProjectDocument.h"

namespace {

// Returns the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(ImportScanFromProject, MovesTheProcessedFileInPlaceAndRefusesOneOutsideTheWorkDirectory)
{
    const fs::path dir = fs::temp_directory_path() / ("servex-import-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path work = dir / "P" / "Processing" / "w";
    fs::create_directories(work);
    fs::create_directories(dir / "P" / "Scans");
    RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(L"Scan"));
    const fs::path target = dir / "P" / "Scans" / "scan.ply";
    // Plain text instead of point data, so a later look at the content tells whether the file was
    // replaced.
    std::ofstream(target) << "the project's points";
    scan->setPointFile(target);

    Yx::ScanPoints points;
    points.width = 2;
    points.height = 1;
    points.points.resize(2);
    points.points[1].x = 1;
    points.gridIndex = {0, 1};

    // A result naming a point file outside its work directory.
    const fs::path outside = dir / "outside.ply";
    ASSERT_EQ(Yx::PointFile::write(outside, points), nullptr);
    {
        Yx::ProjectDocument document("Processed", Yx::Uuid::generate());
        document.directory = work / "Result";
        fs::create_directories(document.directory);
        RV_1_1::SmartPtr<Yx::PtSetObject> processed(new Yx::PtSetObject(L"Scan", scan->getUuid()));
        processed->setPointFile(outside);
        document.scanManager()->addChild(RV_1_1::SmartPtr<Yx::Object>(processed.get()));
        ASSERT_EQ(document.write(work / "Result" / "Processed.rvproj"), nullptr);
    }
    // The refusal must come before anything is moved: both the scan's file and the file outside
    // are checked to be as they were.
    EXPECT_NE(Yx::ProcessOnNode::importScanFromProject(scan, work), nullptr);
    EXPECT_EQ(contentOf(target), "the project's points");
    EXPECT_TRUE(fs::exists(outside));

    // A proper result: its file replaces the scan's, nothing is left beside it.
    fs::remove_all(work / "Result");
    {
        RV_1_1::SmartPtr<Yx::PtSetObject> processed(new Yx::PtSetObject(L"Scan", scan->getUuid()));
        processed->setPointInfo(2, 1, 2, false);
        fs::create_directories(Work::resultPointFile(work, scan->getUuid()).parent_path());
        ASSERT_EQ(Yx::PointFile::write(Work::resultPointFile(work, scan->getUuid()), points), nullptr);
        fs::path entry;
        ASSERT_EQ(Work::writeResult(work, *processed, entry), nullptr);
    }
    ASSERT_EQ(Yx::ProcessOnNode::importScanFromProject(scan, work), nullptr);
    EXPECT_NE(contentOf(target), "the project's points");
    // The project's scan was never given a point count, so the 2 can only come from the result's
    // setPointInfo.
    EXPECT_EQ(scan->getPointCount(), 2u);
    auto loaded = scan->points();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->points.size(), 2u);
    // A default directory_iterator is the end, so the distance is the number of entries; the one
    // left is scan.ply.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "P" / "Scans"), fs::directory_iterator()), 1)
        << "no temporary file is left";
    fs::remove_all(dir);
}

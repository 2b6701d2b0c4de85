/*
 * Follows project-file projects through their life on disk: create, open, change, save, close and
 * open again. Most tests compare what the application reports with the entry file itself, either
 * byte for byte, to show that a refused action wrote nothing, or parsed as JSON, to look at single
 * keys. Others cover the search for projects, the information read without opening them, the list
 * of recent files and calls from several threads. Closing the project or restarting the runtime
 * between two steps makes sure the second step sees what is stored and not what is still in
 * memory.
 */
#include "ProjectFixture.h"

#include <atomic>
#include <set>
#include <thread>

#include <json/reader.h>

#include "Host/app/RecentFileList.h"
#include "Host/ui/UiThread.h"
#include "Host/project/ProjectInfo.h"
#include "Zeduvo/CancelInfo.h"

using namespace projecttest;

namespace {

// A failed parse is not reported here; it shows in the caller's checks on the keys.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Gives "none" for a null error, so a check prints a readable mismatch where a call succeeded
// unexpectedly.
std::string errorType(const Yx::ErrorPtr& e)
{
    return e ? e->toJson()["Type"].asString() : std::string("none");
}

// Counts the direct entries, folders included, without going into them: an entry file beside a
// Scans folder makes 2.
size_t filesIn(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

} // namespace

TEST_F(ProjectTest, SavedScansComeBackAfterReopenWithTreeTransformationsAndPoints)
{
    const fs::path entry = createProject("Site");
    addScansAndCommit(entry, 3);
    // Taken before the close, because the repository cannot be reached through the current context
    // afterwards.
    const Yx::Uuid projectRoot = repository()->root()->getUuid();
    ASSERT_EQ(app().closeProject(), 0);
    EXPECT_EQ(current(), nullptr);

    ASSERT_EQ(open(entry.parent_path()), 0); // the directory opens its entry file
    auto repo = repository();
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->name(), "Site");
    EXPECT_EQ(repo->root()->getUuid(), projectRoot);
    EXPECT_EQ(current()->projectDirectory()->fsPath(), fs::canonical(entry.parent_path()));
    auto scans = Yx::collectScans(*repo->root());
    ASSERT_EQ(scans.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scans[i]->getName().stringUTF8(), "Scan " + std::to_string(i + 1));
        EXPECT_EQ(scans[i]->getParent()->getName().stringUTF8(), "Station data");
        EXPECT_EQ(scans[i]->getTransformation(), translation(i, 2 * i, 0));
        // The scan must also be found by its id, not just by walking the tree.
        EXPECT_TRUE(current()->findObject(scans[i]->getUuid()));
        auto points = scans[i]->points();
        ASSERT_TRUE(points);
        // Scan i was made with seed i, so a swapped or shared point file would show here.
        EXPECT_TRUE(*points == makePoints(static_cast<uint32_t>(i)));
        EXPECT_TRUE(fs::exists(entry.parent_path() / "Scans" / (scans[i]->getUuid().str() + ".ply")));
    }
    // One revision per commit, with its message and author.
    auto* meta = repo->getMetaData();
    // Attribute 2 stays at 1 while attribute 3 moves from 1 to 2 with the next commit: the first
    // and the latest revision number. The cast needs exactly an int32_t and throws for another
    // type.
    EXPECT_EQ(std::any_cast<int32_t>(meta->getAttribute(2)->valueData().value), 1);
    EXPECT_EQ(std::any_cast<int32_t>(meta->getAttribute(3)->valueData().value), 1);
    // Nothing in the tree has changed, yet the commit still adds a revision.
    ASSERT_EQ(repo->commitUpdateNonInteractive(false, false, true, L"second", L"me", nullptr), 0);
    EXPECT_EQ(std::any_cast<int32_t>(meta->getAttribute(3)->valueData().value), 2);
    EXPECT_EQ(std::any_cast<int32_t>(meta->getAttribute(2)->valueData().value), 1);
    const Json::Value json = parse(readBytes(entry));
    ASSERT_EQ(json["Revisions"].size(), 2u);
    EXPECT_EQ(json["Revisions"][0]["Message"].asString(), "first");
    EXPECT_EQ(json["Revisions"][0]["Author"].asString(), "tester");
    EXPECT_EQ(json["Revisions"][1]["Number"].asInt(), 2);
    EXPECT_FALSE(json["Revisions"][1]["Time"].asString().empty());
    // An interactive save keeps the history as it is.
    EXPECT_EQ(app().saveProject(), 0);
    EXPECT_EQ(parse(readBytes(entry))["Revisions"].size(), 2u);
}

TEST_F(ProjectTest, OpeningReadsNoPointsAndScansLoadAndUnloadOnDemand)
{
    const fs::path entry = createProject("Lazy");
    addScansAndCommit(entry, 2);
    ASSERT_EQ(app().closeProject(), 0);
    // The first scan's point file goes missing: the project still opens,
    // since opening reads the entry file only.
    auto json = parse(readBytes(entry));
    // The path is stored relative to the project's directory.
    const std::string missing = json["Scans"][0]["PointFile"].asString();
    fs::remove(entry.parent_path() / missing);

    ASSERT_EQ(open(entry), 0);
    auto scans = Yx::collectScans(*repository()->root());
    ASSERT_EQ(scans.size(), 2u);
    for (const auto& s : scans)
        EXPECT_FALSE(s->isLoaded());
    // Seed 0 gives 25 points; the count is there although the file that holds them is gone.
    EXPECT_EQ(scans[0]->getPointCount(), makePoints(0).points.size()); // known from the entry file
    EXPECT_EQ(scans[0]->getGridWidth(), 8u);

    // The missing file is reported only now, and the scan stays unloaded.
    Yx::ErrorPtr error = scans[0]->load();
    EXPECT_EQ(errorType(error), "ReadError");
    EXPECT_FALSE(scans[0]->isLoaded());

    ASSERT_EQ(scans[1]->load(), nullptr);
    EXPECT_TRUE(scans[1]->isLoaded());
    // Shares ownership of the points, so unload() drops the scan's hold on them but not the data.
    auto held = scans[1]->points();
    scans[1]->unload();
    EXPECT_FALSE(scans[1]->isLoaded());
    EXPECT_TRUE(*held == makePoints(1)); // a holder keeps what it had
    // Asking for the points loads them again, without a call to load().
    EXPECT_TRUE(*scans[1]->points() == makePoints(1));
    EXPECT_TRUE(scans[1]->isLoaded());
}

TEST_F(ProjectTest, AFailedSaveLeavesTheEntryFileAsItWas)
{
    const fs::path entry = createProject("Safe");
    addScansAndCommit(entry, 1);
    const std::string before = readBytes(entry);
    auto repo = repository();
    {
        Yx::AllocMain lock(true, current());
        RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(L"New"));
        // This scan has no point file yet, so the save has to write one into the Scans folder.
        scan->setPoints(std::make_shared<Yx::ScanPoints>(makePoints(9)));
        repo->root()->getScanManager()->addChild(RV_1_1::SmartPtr<Yx::Object>(scan.get()));
    }
    // The scans folder is replaced by a file: the new point file cannot be written.
    const fs::path scansDir = entry.parent_path() / "Scans";
    // Moved aside instead of deleted, so that the first scan's points can be put back for the
    // second attempt.
    fs::rename(scansDir, entry.parent_path() / "Scans.moved");
    writeBytes(scansDir, "in the way");

    // The same unsaved scan stays in the tree after this failure, which is what lets the later
    // commit store it.
    EXPECT_NE(repo->commitUpdateNonInteractive(false, false, true, L"m", L"a", nullptr), 0);
    EXPECT_EQ(readBytes(entry), before);
    EXPECT_EQ(repo->lastRevision(), 1); // the failed commit added no revision
    EXPECT_EQ(filesIn(entry.parent_path()), 3u); // entry file, Scans.moved, Scans: no temporary files

    // With the way clear again the same save succeeds and keeps both scans.
    fs::remove(scansDir);
    fs::rename(entry.parent_path() / "Scans.moved", scansDir);
    EXPECT_EQ(repo->commitUpdateNonInteractive(false, false, true, L"m", L"a", nullptr), 0);
    // The scan from the start and the one the failed commit could not store.
    EXPECT_EQ(parse(readBytes(entry))["Scans"].size(), 2u);
    // The failed attempt used up no number: the history goes from 1 to 2.
    EXPECT_EQ(repo->lastRevision(), 2);
}

TEST_F(ProjectTest, UnreadableEntryFilesAreRefusedAndLeftUntouched)
{
    const fs::path good = createProject("Good");
    ASSERT_EQ(open(good), 0);
    // Kept to compare by address: after each refused open, the very same context must still be
    // current.
    Yx::ModelContext* goodContext = current();

    const fs::path entry = createProject("Bad");
    const std::string valid = readBytes(entry);
    Json::Value newerMajor = parse(valid);
    // The major number differs here; a higher minor number alone is still opened, as the test with
    // version 1.7 shows.
    newerMajor["FormatVersion"] = "2.0";
    Json::Value noName = parse(valid);
    noName.removeMember("Name");
    Json::Value badScan = parse(valid);
    badScan["Scans"][0]["Uuid"] = Yx::Uuid::generate().str();
    // The path climbs out of the project's directory. Name and version stay valid, so this is the
    // one case a search still lists.
    badScan["Scans"][0]["PointFile"] = "../../outside.ply";
    badScan["Scans"][0]["Transformation"] = Json::Value(Json::arrayValue);
    const struct {
        const char* what;
        std::string bytes;
        bool headerReadable; // a search still lists it (it reads the header only)
    } cases[] = {
        {"truncated", valid.substr(0, valid.size() / 2), false},
        {"not JSON", "this is no project", false},
        {"empty", "", false},
        {"a JSON array", "[1, 2]", false},
        {"newer major version", Json::StyledWriter().write(newerMajor), false},
        {"no name", Json::StyledWriter().write(noName), false},
        {"scan outside the project", Json::StyledWriter().write(badScan), true},
        {"trailing garbage", valid + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites the file of the round before, so the cases do not build on each
        // other.
        writeBytes(entry, c.bytes);
        // Goes to the repository directly first, because the application's open gives a result
        // code and not the error object.
        auto [error, repo] = Yx::ScanDataRepository::open(entry);
        ASSERT_EQ(errorType(error), "ReadError");
        EXPECT_EQ(error->toJson()["Name"].asString(), entry.string());
        EXPECT_FALSE(repo);
        EXPECT_NE(open(entry), 0);
        EXPECT_EQ(current(), goodContext); // the open project stays open
        EXPECT_EQ(readBytes(entry), c.bytes);
        // Just the entry file: a refused open leaves no backup or temporary file beside it.
        EXPECT_EQ(filesIn(entry.parent_path()), 1u);
        EXPECT_EQ(Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(entry.parent_path())) != nullptr,
                  c.headerReadable);
    }
}

TEST_F(ProjectTest, KeysOfANewerMinorVersionAreKeptAndTheApplicationTreatsItAsReadOnly)
{
    const fs::path entry = createProject("Future");
    addScansAndCommit(entry, 1);
    ASSERT_EQ(app().closeProject(), 0);
    Json::Value json = parse(readBytes(entry));
    // The same major version with a higher minor one: the file opens, but read-only.
    json["FormatVersion"] = "1.7";
    json["Weather"] = "sunny";
    json["Objects"]["Lens"] = 35;
    json["Objects"]["Attributes"]["Colour"] = "red";
    Json::Value future(Json::objectValue);
    // An object of a type this program does not know, with a key of its own; both must survive
    // being read and written.
    future["Type"] = "HologramObject";
    future["Uuid"] = Yx::Uuid::generate().str();
    future["Name"] = "From the future";
    future["Beam"] = Json::Value(Json::arrayValue);
    future["Beam"].append(1);
    // Appended last, which is where keptEverything looks for it.
    json["Objects"]["Children"].append(future);
    json["Scans"][0]["Reflectivity"] = "high";
    json["Revisions"][0]["Signature"] = "abc";
    writeJson(entry, json);

    ASSERT_EQ(open(entry), 0);
    EXPECT_TRUE(repository()->isReadOnly());
    EXPECT_NE(app().saveProject(), 0);
    // The commit is refused too, not just the interactive save.
    EXPECT_NE(repository()->commitUpdateNonInteractive(false, false, true, L"", L"", nullptr), 0);
    ASSERT_EQ(app().closeProject(), 0);

    // Run on the file after each of the two ways of writing it, since both must keep the unknown
    // keys at every level: the project, its object tree, a scan and a revision.
    auto keptEverything = [&](const Json::Value& after) {
        EXPECT_EQ(after["Weather"].asString(), "sunny");
        EXPECT_EQ(after["Objects"]["Lens"].asInt(), 35);
        EXPECT_EQ(after["Objects"]["Attributes"]["Colour"].asString(), "red");
        const Json::Value& kept = after["Objects"]["Children"][after["Objects"]["Children"].size() - 1];
        EXPECT_EQ(kept["Type"].asString(), "HologramObject");
        EXPECT_EQ(kept["Beam"][0].asInt(), 1);
        EXPECT_EQ(after["Scans"][0]["Reflectivity"].asString(), "high");
        EXPECT_EQ(after["Revisions"][0]["Signature"].asString(), "abc");
    };
    // The project information still writes such a file, keeping what it does
    // not know and the version that wrote it.
    auto info = Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(entry.parent_path()));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->updateProject("", "A description", nullptr), nullptr);
    const Json::Value updated = parse(readBytes(entry));
    EXPECT_EQ(updated["Description"].asString(), "A description");
    // Not lowered to the version of the program that wrote last, so the file still counts as
    // newer.
    EXPECT_EQ(updated["FormatVersion"].asString(), "1.7");
    keptEverything(updated);

    // The same keys in a file of this version are kept by a save.
    json["FormatVersion"] = "1.0";
    // Writes the document as it was built above, so the description added in between is gone
    // again.
    writeJson(entry, json);
    ASSERT_EQ(open(entry), 0);
    EXPECT_FALSE(repository()->isReadOnly());
    ASSERT_EQ(repository()->commitUpdateNonInteractive(false, false, true, L"kept", L"me", nullptr), 0);
    const Json::Value after = parse(readBytes(entry));
    keptEverything(after);
    // The one from addScansAndCommit, which keeps its unknown key, and the new one.
    EXPECT_EQ(after["Revisions"].size(), 2u);
}

TEST_F(ProjectTest, ProjectInformationIsReadAndUpdatedOnDisk)
{
    // Folder and project name differ, so a rename can be seen to touch the entry file and not the
    // folder.
    const fs::path entry = createProject("Old name", "place");
    const RV_1_1::Directory dir(entry.parent_path());
    auto info = Yx::RvprojProjectInfo::createFromDirectory(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Old name");
    EXPECT_EQ(info->formatType, 0);
    EXPECT_FALSE(info->uuid.isNil());

    const std::vector<double> position{8.5, 47.3, 420};
    // The entry file is named after the project, so a new name moves it.
    ASSERT_EQ(info->updateProject("New name", "On the hill", &position), nullptr);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(entry.parent_path() / "New name.rvproj"));
    auto now = Yx::RvprojProjectInfo::createFromDirectory(dir);
    EXPECT_EQ(now->name, "New name");
    EXPECT_EQ(now->description, "On the hill");
    EXPECT_EQ(now->position, position);
    // A rename keeps the identity of the project.
    EXPECT_EQ(now->uuid, info->uuid);
    Json::Value json;
    ASSERT_TRUE(now->toJson(json));
    EXPECT_EQ(json["Description"].asString(), "On the hill");
    EXPECT_EQ(json["Position"].size(), 3u);

    // Empty values change nothing; an empty list removes the position.
    const std::vector<double> none;
    // Called on the object that was read before the rename: it still finds the project, although
    // the entry file has another name now.
    ASSERT_EQ(info->updateProject("", "", &none), nullptr);
    now = Yx::RvprojProjectInfo::createFromDirectory(dir);
    EXPECT_EQ(now->name, "New name");
    EXPECT_EQ(now->description, "On the hill");
    EXPECT_TRUE(now->position.empty());

    // Names that are no file name are refused before anything is written.
    const std::string before = readBytes(entry.parent_path() / "New name.rvproj");
    // A path separator, the parent directory, a control character and a name of 300 characters.
    // The escape \x01 ends before the y, which is no hexadecimal digit.
    for (const std::string& bad : {std::string("a/b"), std::string(".."), std::string("x\x01y"), std::string(300, 'n')}) {
        EXPECT_EQ(errorType(info->updateProject(bad, "", nullptr)), "InvalidValueError") << bad;
    }
    // The first value is too large for a longitude, which ends at 180.
    const std::vector<double> offEarth{181, 0};
    EXPECT_EQ(errorType(info->updateProject("", "", &offEarth)), "InvalidValueError");
    EXPECT_EQ(readBytes(entry.parent_path() / "New name.rvproj"), before);
}

TEST_F(ProjectTest, ChangesToTheOpenProjectReachItsTree)
{
    const fs::path entry = createProject("Open one");
    addScansAndCommit(entry, 1);
    auto info = Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(entry.parent_path()));
    // Changes the file while the application holds the same project in memory.
    ASSERT_EQ(info->updateProject("", "Changed while open", nullptr), nullptr);
    // A later save of the open project keeps the change.
    ASSERT_EQ(repository()->commitUpdateNonInteractive(false, false, true, L"", L"", nullptr), 0);
    // The commit writes the project from memory, so an open project that had missed the change
    // would have put the old description back.
    EXPECT_EQ(parse(readBytes(entry))["Description"].asString(), "Changed while open");
}

TEST_F(ProjectTest, ProjectInfoJsonRoundTripsAndComparesWithNilUuids)
{
    Yx::RvprojProjectInfo info("P", (root_ / "p").string(), Yx::Uuid::generate());
    Json::Value json;
    ASSERT_TRUE(info.toJson(json));
    auto [error, back] = Yx::ProjectInfo::fromJson(json);
    ASSERT_EQ(error, nullptr);
    EXPECT_TRUE(back->equalWithEmptyUuidAllowed(info));
    // Format type 0 must come back as the derived class, not as a plain ProjectInfo.
    EXPECT_NE(dynamic_cast<Yx::RvprojProjectInfo*>(back.get()), nullptr);

    // The path ends in a separator and the id is nil; neither may stop the two from being equal.
    Yx::ProjectInfo nil(0, "P", (root_ / "p" / "").string(), Yx::Uuid());
    EXPECT_TRUE(nil.equalWithEmptyUuidAllowed(info));
    // Two ids that are both set must match, even when name and path agree.
    Yx::ProjectInfo other(0, "P", (root_ / "p").string(), Yx::Uuid::generate());
    EXPECT_FALSE(other.equalWithEmptyUuidAllowed(info));
    // Here the id is the same and the format type alone makes the difference.
    Yx::ProjectInfo raw(1, "P", (root_ / "p").string(), info.uuid);
    EXPECT_FALSE(raw.equalWithEmptyUuidAllowed(info));

    const struct {
        const char* key;
        Json::Value value;
        const char* type;
    } bad[] = {
        {"Name", Json::Value(3), "InvalidValueError"},
        {"Path", Json::Value(""), "InvalidValueError"},
        {"Uuid", Json::Value("not-a-uuid"), "InvalidValueError"},
        {"FormatType", Json::Value("0"), "InvalidValueError"},
        {"FormatType", Json::Value(), "InvalidValueError"},
    };
    for (const auto& c : bad) {
        // A fresh copy each time, so that exactly one key is wrong and the error must name it.
        Json::Value j = json;
        j[c.key] = c.value;
        auto [e, p] = Yx::ProjectInfo::fromJson(j);
        EXPECT_EQ(errorType(e), c.type) << c.key;
        EXPECT_EQ(e->toJson()["Name"].asString(), c.key);
    }
    Json::Value noPath = json;
    // A key that is absent gives another error than one that is present with a null value, like
    // FormatType in the table above.
    noPath.removeMember("Path");
    EXPECT_EQ(errorType(std::get<0>(Yx::ProjectInfo::fromJson(noPath))), "MissingElementError");
}

TEST_F(ProjectTest, RecentFilesAreMostRecentFirstWithoutDuplicatesAndSurviveARestart)
{
    std::vector<fs::path> entries;
    for (int i = 0; i < 18; ++i)
        entries.push_back(createProject("P" + std::to_string(i)));
    for (const auto& e : entries)
        ASSERT_EQ(open(e), 0);
    // Moves an entry that is already listed to the front instead of adding it twice.
    ASSERT_EQ(open(entries[5]), 0);

    auto list = [&]() {
        std::vector<std::string> out;
        // Fetched on each call, because the restart below replaces the runtime and its list with
        // it.
        auto* recent = runtime_->appObject().getRecentFileList();
        for (size_t i = 0; i < recent->getSize(); ++i)
            out.push_back((*recent)[i].stringUTF8());
        return out;
    };
    // The list ends at 16 entries: project 5, then 17 down to 6, then 4, 3 and 2. Projects 0 and 1
    // have dropped out.
    auto expected = [&]() {
        std::vector<std::string> out{fs::canonical(entries[5]).string()};
        for (int i = 17; out.size() < 16; --i)
            if (i != 5)
                out.push_back(fs::canonical(entries[static_cast<size_t>(i)]).string());
        return out;
    }();
    EXPECT_EQ(list(), expected);
    ASSERT_EQ(app().closeProject(), 0);

    restartRuntime();
    // The new runtime uses the same data directory, the only thing the two have in common.
    EXPECT_EQ(list(), expected);
    EXPECT_EQ(Yx::afxGetApp(), &runtime_->appObject());
}

TEST_F(ProjectTest, NewProjectsAreCreatedUnderTheDataDirectoryAndOpened)
{
    ASSERT_EQ(app().newProject(false), 0);
    auto repo = repository();
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->directory(), fs::canonical(root_ / "data" / "projects" / "Project 1"));
    EXPECT_TRUE(fs::exists(repo->entryFile()));
    ASSERT_EQ(app().newProject(true), 0);
    // Asked for anew, since repo still holds the first project's repository.
    EXPECT_EQ(repository()->name(), "Project 2");
    EXPECT_EQ(runtime_->models().contexts().size(), 1u); // the first one was closed
}

TEST_F(ProjectTest, SearchFindsProjectsOfEachFormatAndHonoursRecursionAndCancel)
{
    createProject("Top", "tree");
    // Lies below a directory that is a project itself, so the search has to go on past a hit.
    createProject("Deep", "tree/a/b");
    fs::create_directories(root_ / "tree" / "c");
    // A file that cannot be parsed is left out of the result without failing the search.
    writeBytes(root_ / "tree" / "c" / "Broken.rvproj", "{");
    Json::Value raw;
    raw["Name"] = "Raw one";
    raw["Scans"] = Json::Value(Json::arrayValue);
    fs::create_directories(root_ / "tree" / "raw");
    writeJson(root_ / "tree" / "raw" / "RawScans.json", raw);

    RV_1_1::Directory tree(root_ / "tree");
    auto names = [&](Yx::IProjectFormat& format, bool recursive) {
        std::vector<std::shared_ptr<Yx::ProjectInfo>> found;
        EXPECT_EQ(format.findProjects(tree, found, recursive, nullptr), nullptr);
        // A set, so the check does not depend on the order in which directories are visited.
        std::set<std::string> out;
        for (const auto& p : found) {
            EXPECT_EQ(p->formatType, format.getFormatType());
            out.insert(p->name);
        }
        return out;
    };
    Yx::ProjectFormat_Rvproj rvproj;
    Yx::ProjectFormat_Raw rawFormat;
    Yx::ProjectFormat_RvDataV2 v2;
    EXPECT_EQ(names(rvproj, true), (std::set<std::string>{"Top", "Deep"}));
    EXPECT_EQ(names(rvproj, false), (std::set<std::string>{"Top"}));
    EXPECT_EQ(names(rawFormat, true), (std::set<std::string>{"Raw one"}));
    EXPECT_TRUE(names(v2, true).empty());

    std::vector<std::shared_ptr<Yx::ProjectInfo>> found;
    auto cancel = std::make_shared<Yx::CancelInfo>([] { return true; });
    // The cancel answers yes at once, so the search ends with an error and adds nothing to the
    // list.
    EXPECT_EQ(errorType(rvproj.findProjects(tree, found, true, cancel)), "CancellationError");
    RV_1_1::Directory missing(root_ / "nowhere");
    EXPECT_EQ(errorType(rvproj.findProjects(missing, found, true, nullptr)), "ReadError");
    EXPECT_TRUE(found.empty());
}

TEST_F(ProjectTest, LifecycleCallsFromManyThreadsAtOnceStayConsistent)
{
    const fs::path a = createProject("A");
    const fs::path b = createProject("B");
    addScansAndCommit(a, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // The offset by t staggers the threads: in the same round each of the four does
                // something different, such as open A, open B, save and close in round 0.
                switch ((t + i) % 4) {
                case 0: failures += open(a) != 0; break;
                case 1: failures += open(b) != 0; break;
                case 2: app().saveProject(); break; // may find nothing open
                // Closing must report success even when another thread has closed the project
                // already.
                default: failures += app().closeProject() != 0; break;
                }
            }
        });
    // The UI thread saves too, as the library's save route does.
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i)
            runtime_->uiThread()->runAndWait([&] { app().saveProject(); });
    });
    std::thread reader([&] {
        while (!stop) {
            if (Yx::ModelContext* ctx = current()) {
                // The shared pointer keeps the repository alive for this round even if another
                // thread closes the project meanwhile.
                if (auto repo = ctx->getScanDataRepository()) {
                    const std::string name = repo->name();
                    if (name != "A" && name != "B")
                        ++failures;
                    // Keeps the tree from changing while it is walked.
                    Yx::AllocMain lock(true, ctx);
                    (void)Yx::collectScans(*repo->root());
                }
                (void)ctx->isLoading();
            }
        }
    });
    for (auto& th : threads)
        th.join();
    // Set only after the other threads have ended, so the reader runs beside them to the last
    // call.
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // None or one, depending on whether a close or an open came last.
    EXPECT_LE(runtime_->models().contexts().size(), 1u);
    // Both projects are intact on disk.
    for (const auto& e : {a, b})
        EXPECT_EQ(Yx::ScanDataRepository::open(e).first, nullptr);
}

namespace {
// Answers "not writable" for everything below one folder.
class ReadOnlyBelow : public RV_1_1::FileSystemBackend {
public:
    explicit ReadOnlyBelow(fs::path root) : root_(root.wstring()) {}
    bool isWritable(const std::wstring& path) const override
    {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The comparison is on text: the folder itself matches too, and a path spelled in
        // another way does not. Paths elsewhere get the normal answer.
        return path.rfind(root_, 0) != 0 && RV_1_1::FileSystemBackend::isWritable(path);
    }

private:
    std::wstring root_;
};
} // namespace

TEST_F(ProjectTest, AProjectInAFolderThatCannotBeWrittenIsReadOnlyAndNeverWritten)
{
    const fs::path entry = createProject("Locked");
    addScansAndCommit(entry, 1);
    ASSERT_EQ(app().closeProject(), 0);
    const std::string before = readBytes(entry);
    // Installed after the project was made and closed, since making it needs the folder to be
    // writable.
    RV_1_1::FileSystemBackend::setCurrent(std::make_shared<ReadOnlyBelow>(entry.parent_path()));
    ASSERT_EQ(open(entry), 0);
    EXPECT_TRUE(repository()->isReadOnly());
    EXPECT_NE(app().saveProject(), 0);
    EXPECT_NE(repository()->commitUpdateNonInteractive(false, false, true, L"m", L"a", nullptr), 0);
    auto info = Yx::RvprojProjectInfo::createFromDirectory(RV_1_1::Directory(entry.parent_path()));
    // Refused while the project is open, and again below once it is closed.
    EXPECT_EQ(errorType(info->updateProject("", "changed", nullptr)), "WriteError");
    ASSERT_EQ(app().closeProject(), 0);
    EXPECT_EQ(errorType(info->updateProject("", "changed", nullptr)), "WriteError");
    RV_1_1::FileSystemBackend::setCurrent(nullptr);
    EXPECT_EQ(readBytes(entry), before);
}

TEST_F(ProjectTest, ScansWithPointsOutsideTheProjectOrNoneAreStoredInsideIt)
{
    const fs::path entry = createProject("Gather");
    ASSERT_EQ(open(entry), 0);
    const fs::path outside = root_ / "elsewhere.ply";
    ASSERT_EQ(Yx::PointFile::write(outside, makePoints(3)), nullptr);
    {
        Yx::AllocMain lock(true, current());
        RV_1_1::SmartPtr<Yx::PtSetObject> linked(new Yx::PtSetObject(L"Linked"));
        // Names the file without loading it, so the save has to fetch the points from there.
        linked->setPointFile(outside);
        // Width, height, point count and colour, given by hand because no points are set: seed 3
        // leaves out 6 of the 32 cells, so 26.
        linked->setPointInfo(8, 4, makePoints(3).points.size(), true);
        RV_1_1::SmartPtr<Yx::PtSetObject> empty(new Yx::PtSetObject(L"Empty"));
        auto manager = repository()->root()->getScanManager();
        manager->addChild(RV_1_1::SmartPtr<Yx::Object>(linked.get()));
        manager->addChild(RV_1_1::SmartPtr<Yx::Object>(empty.get()));
    }
    ASSERT_EQ(app().saveProject(), 0);
    ASSERT_EQ(app().closeProject(), 0);
    // With the original gone, the points read below can only come from the project's own copy.
    fs::remove(outside);

    ASSERT_EQ(open(entry), 0);
    auto scans = Yx::collectScans(*repository()->root());
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0]->getPointFile().parent_path().filename(), "Scans");
    EXPECT_TRUE(*scans[0]->points() == makePoints(3));
    auto none = scans[1]->points();
    // A scan that never had points gives an empty set, not null.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->points.empty());
}

TEST_F(ProjectTest, TheContextReportsLoadingWhileAProjectOpens)
{
    const fs::path entry = createProject("Slow");
    Json::Value json = parse(readBytes(entry));
    // The reader does not know this key and passes over it; it is there only for its size.
    for (int i = 0; i < 100000; ++i) // a large entry file takes a while to read
        json["Padding"].append(i);
    writeJson(entry, json);

    std::atomic<bool> done{false};
    std::atomic<bool> sawLoading{false};
    std::thread watcher([&] {
        while (!done) {
            // The open call blocks its own thread, so the loading state has to be watched from
            // another one. The flag is never reset, so one sighting is enough.
            if (Yx::ModelContext* ctx = current(); ctx && ctx->isLoading())
                sawLoading = true;
        }
    });
    // Not an ASSERT: leaving the test here would destroy a thread that was not joined, which ends
    // the whole program.
    EXPECT_EQ(open(entry), 0);
    done = true;
    watcher.join();
    EXPECT_TRUE(sawLoading);
    EXPECT_FALSE(current()->isLoading());
    EXPECT_TRUE(current()->projectDirectory());
}

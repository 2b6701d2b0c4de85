// Project changes that do not go through a save, end to end: the project
// information and copies into a project write only themselves, a copy of a
// project-file project keeps its whole tree, and a failed copy takes back
// everything it made.

#include <functional>

#include "servex/projects/ProjectFiles.h"
#include "servex/projects/ProjectRoutesFixture.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectDocument.h"

using namespace projecttest;
using testsupport::HttpResponse;

namespace {

// Gives the parsed value, so comparisons in the tests go by content and not by indentation or line
// breaks.
Json::Value readJson(const fs::path& file)
{
    Json::Value json;
    Json::Reader().parse(readFile(file), json);
    return json;
}

// Classes and names of a tree: "Class:Name[child,child]".
std::string shape(const Yx::Object& o)
{
    std::string s = o.getClassNameUtf8() + ":" + o.getName().stringUTF8();
    // A leaf gets no brackets: a folder with one scan reads "PtSetFolder:North[PtSetObject:N1]".
    if (o.getChildren().empty())
        return s;
    s += "[";
    for (size_t i = 0; i < o.getChildren().size(); ++i)
        s += (i ? "," : "") + shape(*o.getChildren()[i]);
    return s + "]";
}

// Every object of a tree below its root.
std::vector<const Yx::Object*> objectsOf(const Yx::Object& root)
{
    // Filled depth first, each parent before its children and siblings in their order. The
    // pointers are borrowed from the tree and must not outlive it.
    std::vector<const Yx::Object*> out;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(const Yx::Object&)> walk = [&](const Yx::Object& o) {
        for (const auto& c : o.getChildren()) {
            out.push_back(c.get());
            walk(*c);
        }
    };
    walk(root);
    return out;
}

// Finds the first object in tree order that has both the name and the class, passing over objects
// of another class with the same name. Returns null when there is none; the result belongs to the
// tree.
template <class T>
const T* findNamed(const Yx::Object& root, const std::string& name)
{
    for (const Yx::Object* o : objectsOf(root))
        if (o->getName().stringUTF8() == name)
            if (const T* t = dynamic_cast<const T*>(o))
                return t;
    return nullptr;
}

// Reads an entry file afresh from disk, apart from whatever the host holds in memory. A failed
// read is recorded here without ending the test, so callers check the document before using it.
std::unique_ptr<Yx::ProjectDocument> readProject(const fs::path& entry)
{
    auto [error, doc] = Yx::ProjectDocument::read(entry);
    EXPECT_EQ(error, nullptr) << entry;
    // The move has to be written out: doc is a structured binding, which a return does not move by
    // itself, and a unique_ptr cannot be copied.
    return std::move(doc);
}

// A project-file project "Yard" with nested scan folders, a picture in a
// plain folder, a mesh, a description and a position.
void makeYard(const fs::path& dir)
{
    // The folders come first, because the streams and the scan writer below put files into them.
    fs::create_directories(dir / "Pictures");
    fs::create_directories(dir / "Meshes");
    fs::create_directories(dir / "Scans");
    Yx::ProjectDocument doc("Yard", Yx::Uuid::generate());
    doc.directory = dir;
    doc.description = "Survey of the yard";
    doc.position = {8.5, 47.25, 410};
    // Adds a scan of 2 x 2 points below the parent. The value x serves twice, as the y coordinate
    // of each point and as element 3 of the placement, so a later check can tell whether points
    // and placement came through a copy.
    auto scan = [&](const char* name, Yx::Object& parent, double x) {
        RV_1_1::SmartPtr<Yx::PtSetObject> s(new Yx::PtSetObject(RV_1_1::String::fromUTF8(name)));
        Yx::ScanPoints points;
        points.width = 2;
        points.height = 2;
        for (int p = 0; p < 4; ++p)
            points.points.push_back({float(p), float(x), 1.0f, 0.5f, 0, 0, 0});
        // The file is named after the object's uuid, so the object has to exist before its points
        // are written.
        const fs::path file = dir / Yx::ProjectDocument::scanFileName(s->getUuid());
        ASSERT_EQ(Yx::PointFile::write(file, points), nullptr);
        s->setPointFile(file);
        // Has to agree with the points written above: 2 by 2, 4 in all.
        s->setPointInfo(2, 2, 4, false);
        Yx::Mat4 m = Yx::identityMat4();
        m[3] = x;
        s->setTransformation(m);
        parent.addChild(RV_1_1::SmartPtr<Yx::Object>(s.get()));
    };
    RV_1_1::SmartPtr<Yx::PtSetFolder> day(new Yx::PtSetFolder(L"Day 1"));
    RV_1_1::SmartPtr<Yx::PtSetFolder> north(new Yx::PtSetFolder(L"North"));
    day->addChild(RV_1_1::SmartPtr<Yx::Object>(north.get()));
    doc.scanManager()->addChild(RV_1_1::SmartPtr<Yx::Object>(day.get()));
    // The three scans sit at different depths: in a nested folder, in a folder and directly in the
    // scan manager. A copy that flattens the tree would show.
    scan("N1", *north, 12.5);
    scan("D1", *day, 2);
    scan("Loose", *doc.scanManager(), 3);

    RV_1_1::SmartPtr<Yx::Folder> photos(new Yx::Folder(L"Photos"));
    RV_1_1::SmartPtr<Yx::Picture> front(new Yx::Picture(L"Front"));
    // Not a real image, only bytes to compare after a copy. The escape ends at the P, which is no
    // hexadecimal digit, and the stream closes at the end of the statement.
    std::ofstream(dir / "Pictures" / "front.png", std::ios::binary) << "\x89PNG picture bytes";
    front->setImageFile(dir / "Pictures" / "front.png");
    photos->addChild(RV_1_1::SmartPtr<Yx::Object>(front.get()));
    doc.root->addChild(RV_1_1::SmartPtr<Yx::Object>(photos.get()));
    RV_1_1::SmartPtr<Yx::MeshObject> wall(new Yx::MeshObject(L"Wall"));
    std::ofstream(dir / "Meshes" / "wall.ply", std::ios::binary) << "ply mesh bytes";
    wall->setMeshFile(dir / "Meshes" / "wall.ply");
    wall->setMeshInfo(4, 4);
    doc.root->addChild(RV_1_1::SmartPtr<Yx::Object>(wall.get()));
    // Written last, so that the entry file describes the finished tree.
    ASSERT_EQ(doc.write(Yx::ProjectDocument::entryFileFor(dir, "Yard")), nullptr);
}

} // namespace

// Requests shared by the tests below. Their results are then compared with the entry file on disk
// as well as with the state of the open project.
class ProjectChangeRoutes : public ProjectRoutesFixture {
protected:
    Json::Value objects(const std::string& query = "") const { return get("/kv/v1/objects" + query).json(); }
    HttpResponse save() const
    {
        Json::Value body;
        body["ShowDialog"] = false;
        body["Message"] = "saved";
        return post("/kv/v1/project/save", body);
    }
    // Copies a source into the directory `path`, which may be new or hold a project already. Tests
    // that copy into an existing project leave the name at its default.
    HttpResponse transfer(const Json::Value& source, const fs::path& path, const std::string& name = "P") const
    {
        Json::Value body;
        body["Source"] = source;
        body["Path"] = path.string();
        body["Name"] = name;
        return post("/kv/v1/projects", body);
    }
    // Passes on the search hit as the source of a copy, just as the route returned it. The search
    // stays in the directory itself, so projects below it cannot take the first place.
    Json::Value sourceOf(const fs::path& dir) const { return search(dir, "&recursive=false").json()[0]; }
};

// Leaves a renamed and a deleted scan unsaved, then changes the description, the name and the
// scans through other routes. After each step the file may differ only by that step, until a real
// save writes the rest.
TEST_F(ProjectChangeRoutes, InformationAndCopiesIntoTheOpenProjectLeaveItsUnsavedChangesUnsaved)
{
    const fs::path dir = tree_ / "work";
    makeProject(dir, "Work", 2);
    openProject(dir);
    const Json::Value scans = objects("?class=PtSetObject");
    ASSERT_EQ(scans.size(), 2u) << scans;
    const std::string renamedScan = scans[0]["Uuid"].asString();
    const std::string deletedScan = scans[1]["Uuid"].asString();
    // Unsaved changes of the tree.
    Json::Value rename;
    rename["Name"] = "Unsaved name";
    ASSERT_EQ(send("PUT", "/kv/v1/objects/" + renamedScan, rename).status, 200);
    ASSERT_EQ(send("DELETE", "/kv/v1/objects/" + deletedScan, Json::Value(Json::objectValue)).status, 200);

    // Read after the unsaved changes but before any route writes, so it still has the old scan
    // name and both scans. Each step below edits only the member it should change and compares the
    // whole file.
    Json::Value expected = readJson(entryFile(dir, "Work"));
    const std::string route = "/kv/v1/projects/" + encode(dir.string());
    Json::Value change;
    change[descriptionKey()] = "Checked";
    ASSERT_EQ(send("PUT", route, change).status, 200);
    expected["Description"] = "Checked";
    EXPECT_EQ(readJson(entryFile(dir, "Work")), expected);

    Json::Value newName;
    newName[nameKey()] = "Renamed";
    const HttpResponse renamed = send("PUT", route, newName);
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    // The entry file is named after the project, so the old one must be gone after the rename.
    EXPECT_FALSE(fs::exists(entryFile(dir, "Work")));
    expected["Name"] = "Renamed";
    EXPECT_EQ(readJson(entryFile(dir, "Renamed")), expected);

    // A copy into the open project adds its scans, and only them, to the file.
    const fs::path raw = tree_ / "raw";
    makeRawProject(raw, 1);
    // The target is the directory of the open project, so the copy has to reach both the file and
    // the tree in memory.
    const HttpResponse copied = transfer(sourceOf(raw), dir);
    ASSERT_EQ(copied.status, 200) << copied.body;
    const Json::Value onDisk = readJson(entryFile(dir, "Renamed"));
    // Two scans from before, because the deletion is not saved yet, and one from the copy.
    EXPECT_EQ(onDisk["Scans"].size(), 3u);
    EXPECT_EQ(onDisk["Revisions"], expected["Revisions"]);
    // Takes the copy out again: the second child of the scan manager and the third scan entry.
    // What is left must equal the expected file, which shows that nothing else was written and
    // that the copy was appended at the end.
    Json::Value withoutCopy = onDisk;
    Json::Value& managerChildren = withoutCopy["Objects"]["Children"][0]["Children"];
    ASSERT_EQ(managerChildren.size(), 2u);
    EXPECT_EQ(managerChildren[1]["Name"], "raw");
    managerChildren.resize(1);
    withoutCopy["Scans"].resize(2);
    EXPECT_EQ(withoutCopy, expected);

    // The open project took the same changes and keeps its own.
    const Json::Value current = get("/kv/v1/projects/current").json();
    EXPECT_EQ(entryName(current), "Renamed");
    EXPECT_EQ(current[descriptionKey()], "Checked");
    // In memory the count differs from the file: two scans, less the deleted one, plus the copied
    // one.
    EXPECT_EQ(objects("?class=PtSetObject").size(), 2u);
    EXPECT_EQ(get("/kv/v1/objects/" + deletedScan).status, 404);
    EXPECT_EQ(get("/kv/v1/objects/" + renamedScan).json()["Name"], "Unsaved name");

    // A save then writes everything, into the renamed entry file.
    ASSERT_EQ(save().status, 200);
    const Json::Value saved = readJson(entryFile(dir, "Renamed"));
    EXPECT_EQ(saved["Name"], "Renamed");
    EXPECT_EQ(saved["Description"], "Checked");
    EXPECT_EQ(saved["Scans"].size(), 2u);
    // Exactly one revision more: neither the information changes nor the copy added any, only the
    // save.
    EXPECT_EQ(saved["Revisions"].size(), expected["Revisions"].size() + 1);
    std::set<std::string> names;
    // Goes two levels down, from the scan manager's folders to their scans. One scan is the
    // renamed one, the other came with the copy.
    for (const Json::Value& folder : saved["Objects"]["Children"][0]["Children"])
        for (const Json::Value& scan : folder["Children"])
            names.insert(scan["Name"].asString());
    EXPECT_EQ(names, (std::set<std::string>{"Unsaved name", "Scan 0"}));
    EXPECT_FALSE(fs::exists(entryFile(dir, "Work")));
}

TEST_F(ProjectChangeRoutes, AnOpenReadOnlyProjectIsNeverWritten)
{
    const fs::path dir = tree_ / "future";
    makeProject(dir, "Future", 1);
    Json::Value json = readJson(entryFile(dir, "Future"));
    json["FormatVersion"] = "1.7"; // written by a newer version: read-only here
    std::ofstream(entryFile(dir, "Future")) << Json::StyledWriter().write(json);
    openProject(dir);
    ASSERT_EQ(get("/kv/v1/projects/is-read-only").json()["IsReadOnly"], true);
    const fs::path raw = tree_ / "raw";
    makeRawProject(raw, 1);
    // Taken after the opening, so the comparison covers only what the two refused requests do.
    const std::string bytes = readFile(entryFile(dir, "Future"));
    const std::vector<std::string> before = listing(tree_.root());

    Json::Value change;
    change[descriptionKey()] = "Changed";
    // Works on the directory of the open project, so it has to respect the read-only state the
    // host keeps for it.
    const HttpResponse updated = send("PUT", "/kv/v1/projects/" + encode(dir.string()), change);
    EXPECT_EQ(updated.status, 500) << updated.body;
    EXPECT_EQ(causeId(updated), "16170845-4C26-450F-B9C0-9FBF29E11B66");
    const HttpResponse copied = transfer(sourceOf(raw), dir);
    EXPECT_EQ(copied.status, 500) << copied.body;
    EXPECT_EQ(causeType(copied), "WriteError") << copied.body;
    EXPECT_EQ(readFile(entryFile(dir, "Future")), bytes);
    // The listing covers the whole test folder and so also shows any scan file that a refused copy
    // left behind.
    EXPECT_EQ(listing(tree_.root()), before);
    // The tree in memory must not take the copy either: still the one scan.
    EXPECT_EQ(objects("?class=PtSetObject").size(), 1u);
}

TEST_F(ProjectChangeRoutes, ACopyOfAProjectFileProjectKeepsItsWholeTreeAndFiles)
{
    const fs::path yard = tree_ / "yard";
    makeYard(yard);
    // Kept so that the uuids of the source can be compared with those of the copy further down.
    auto source = readProject(entryFile(yard, "Yard"));
    const fs::path copy = tree_ / "copy";
    const HttpResponse reply = transfer(sourceOf(yard), copy, "Copy");
    ASSERT_EQ(reply.status, 200) << reply.body;

    auto doc = readProject(entryFile(copy, "Copy"));
    ASSERT_TRUE(doc);
    // The source's scans arrive below a new folder named after the source project, "Yard", with
    // their nesting kept. The other objects go directly below the root.
    EXPECT_EQ(shape(*doc->root), "RootObject:Root[ScanManager:Scans[PtSetFolder:Yard[PtSetFolder:Day 1[PtSetFolder:"
                                 "North[PtSetObject:N1],PtSetObject:D1],PtSetObject:Loose]],Folder:Photos[Picture:"
                                 "Front],MeshObject:Wall]");
    EXPECT_EQ(doc->description, "Survey of the yard");
    EXPECT_EQ(doc->position, (std::vector<double>{8.5, 47.25, 410}));
    // New objects with files of their own inside the copy.
    std::set<Yx::Uuid> sourceUuids;
    for (const Yx::Object* o : objectsOf(*source->root))
        sourceUuids.insert(o->getUuid());
    for (const Yx::Object* o : objectsOf(*doc->root))
        EXPECT_EQ(sourceUuids.count(o->getUuid()), 0u) << o->getName().stringUTF8();
    const auto* n1 = findNamed<Yx::PtSetObject>(*doc->root, "N1");
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->getTransformation()[3], 12.5);
    EXPECT_EQ(n1->getPointCount(), 4u);
    // The file has to lie inside the copy. A path still pointing into the source would break once
    // the source is moved or deleted.
    EXPECT_EQ(n1->getPointFile().parent_path(), copy / "Scans");
    Yx::ScanPoints points;
    ASSERT_EQ(Yx::PointFile::read(n1->getPointFile(), points), nullptr);
    EXPECT_EQ(points.points.size(), 4u);
    // 12.5 has an exact binary value, so comparing for equality is sound here. It is the x given
    // to the scan in makeYard.
    EXPECT_EQ(points.points[0].y, 12.5f);
    const auto* front = findNamed<Yx::Picture>(*doc->root, "Front");
    ASSERT_TRUE(front);
    EXPECT_EQ(front->getImageFile().parent_path(), copy / "Pictures");
    EXPECT_EQ(readFile(front->getImageFile()), "\x89PNG picture bytes");
    const auto* wall = findNamed<Yx::MeshObject>(*doc->root, "Wall");
    ASSERT_TRUE(wall);
    EXPECT_EQ(wall->getMeshFile().parent_path(), copy / "Meshes");
    EXPECT_EQ(readFile(wall->getMeshFile()), "ply mesh bytes");
    EXPECT_EQ(wall->getVertexCount(), 4u);

    // A second copy into the same project: the project still opens, with both.
    ASSERT_EQ(transfer(sourceOf(yard), copy).status, 200);
    doc = readProject(entryFile(copy, "Copy"));
    ASSERT_TRUE(doc);
    // One "Yard" folder for each copy, with three scans in each, which gives the six below.
    // Clashing uuids or file names would show here or on opening.
    EXPECT_EQ(doc->root->getScanManager()->getChildren().size(), 2u);
    EXPECT_EQ(Yx::collectScans(*doc->root).size(), 6u);
    openProject(copy);
    EXPECT_EQ(objects("?class=Picture").size(), 2u);
}

TEST_F(ProjectChangeRoutes, AFailedCopyTakesBackEveryFolderAndFileItMade)
{
    const fs::path raw = tree_ / "raw";
    makeRawProject(raw, 2);
    // The first scan stays readable, so the copy can fail with part of its work already done.
    std::ofstream(raw / "scan1.ply") << "broken"; // the last scan cannot be read
    const Json::Value rawSource = sourceOf(raw);
    const fs::path yard = tree_ / "yard";
    makeYard(yard);
    const Json::Value yardSource = sourceOf(yard);
    // Removed only after the search, so the source was found while its files were complete and the
    // copy itself runs into the gap.
    fs::remove(yard / "Pictures" / "front.png"); // named and missing
    const fs::path existing = tree_ / "existing";
    makeProject(existing, "Existing");
    // Taken once all sources and targets are in place. Every case must lead back to exactly this
    // list, so each one also starts from a clean state.
    const std::vector<std::string> before = listing(tree_.root());

    struct Case {
        const char* what;
        // A reference to one of the two sources above, which outlive the list of cases.
        const Json::Value& source;
        fs::path path;
    };
    const std::vector<Case> cases = {
        {"raw into a new project", rawSource, tree_ / "new" / "inner"},
        {"project file into a new project", yardSource, tree_ / "new" / "inner"},
        {"raw into an existing project", rawSource, existing},
        {"project file into an existing project", yardSource, existing},
    };
    // In the cases with a new project the parent folder "new" does not exist either, so both
    // levels have to disappear again. In an existing project only what the copy added may go.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResponse reply = transfer(c.source, c.path);
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(causeType(reply), "ReadError") << reply.body;
        // Does not end the test, so the remaining cases still run after a mismatch.
        EXPECT_EQ(listing(tree_.root()), before);
    }
}

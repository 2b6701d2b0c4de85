// What a save leaves in a project's own folders: the files of objects that
// are gone are removed, files the project never wrote stay.

#include "ProjectFixture.h"

#include "Host/project/ProjectDocument.h"

using namespace projecttest;

namespace {

// Every regular file below `dir`, relative, sorted.
std::vector<std::string> filesBelow(const fs::path& dir)
{
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

const char* const TETRAHEDRON_OFF = "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";

} // namespace

TEST_F(ProjectTest, ASaveRemovesTheFilesOfObjectsThatAreGoneAndNothingElse)
{
    const fs::path entry = createProject("Tidy");
    const fs::path dir = entry.parent_path();
    addScansAndCommit(entry, 2); // opens the project
    auto repo = repository();
    ASSERT_TRUE(repo);

    // A picture and a mesh the project names, saved with it.
    fs::create_directories(dir / "Pictures");
    fs::create_directories(dir / "Meshes");
    RV_1_1::SmartPtr<Yx::Picture> picture(new Yx::Picture(L"Front"));
    const fs::path pictureFile = dir / "Pictures" / (picture->getUuid().str() + ".png");
    writeBytes(pictureFile, "png bytes");
    picture->setImageFile(pictureFile);
    RV_1_1::SmartPtr<Yx::MeshObject> mesh(new Yx::MeshObject(L"Wall"));
    const fs::path meshFile = dir / "Meshes" / (mesh->getUuid().str() + ".ply");
    writeBytes(meshFile, "ply bytes");
    mesh->setMeshFile(meshFile);
    {
        Yx::AllocMain lock(true, current());
        repo->root()->addChild(RV_1_1::SmartPtr<Yx::Object>(picture.get()));
        repo->root()->addChild(RV_1_1::SmartPtr<Yx::Object>(mesh.get()));
    }
    ASSERT_EQ(repo->commitUpdateNonInteractive(false, false, true, L"with picture", L"me", nullptr), 0);

    // Files the user put into the same folders and beside them.
    writeBytes(dir / "Scans" / "mine.ply", "user");
    writeBytes(dir / "Pictures" / "holiday.jpg", "user");
    writeBytes(dir / "Meshes" / "notes.txt", "user");
    writeBytes(dir / "readme.txt", "user");
    // An imported mesh: its file is written at once, before any save.
    const fs::path off = root_ / "tetra.off";
    writeBytes(off, TETRAHEDRON_OFF);
    ASSERT_EQ(app().importFile(RV_1_1::String::fromUTF8(off.string())), 0);

    auto scans = Yx::collectScans(*repo->root());
    ASSERT_EQ(scans.size(), 2u);
    const fs::path keptScan = dir / Yx::ProjectDocument::scanFileName(scans[1]->getUuid());
    const fs::path goneScan = dir / Yx::ProjectDocument::scanFileName(scans[0]->getUuid());
    ASSERT_TRUE(fs::exists(goneScan));
    fs::path importedFile;
    {
        Yx::AllocMain lock(true, current());
        for (const auto& child : repo->root()->getChildren())
            if (auto* m = dynamic_cast<Yx::MeshObject*>(child.get()); m && m->getName() == RV_1_1::String(L"tetra"))
                importedFile = m->getMeshFile();
        ASSERT_TRUE(fs::exists(importedFile));
        scans[0]->getParent()->removeChild(scans[0].get());
        repo->root()->removeChild(picture.get());
        repo->root()->removeChild(mesh.get());
        for (const auto& child : std::vector<RV_1_1::SmartPtr<Yx::Object>>(repo->root()->getChildren()))
            if (child->getName() == RV_1_1::String(L"tetra"))
                repo->root()->removeChild(child.get());
    }
    ASSERT_EQ(repo->commitUpdateNonInteractive(false, false, true, L"removed", L"me", nullptr), 0);
    EXPECT_FALSE(fs::exists(goneScan));
    EXPECT_FALSE(fs::exists(pictureFile));
    EXPECT_FALSE(fs::exists(meshFile));
    EXPECT_FALSE(fs::exists(importedFile));
    const std::vector<std::string> left = filesBelow(dir);
    const std::vector<std::string> expected = {"Meshes/notes.txt", "Pictures/holiday.jpg",
                                               "Scans/" + keptScan.filename().string(), "Scans/mine.ply",
                                               "Tidy.rvproj", "readme.txt"};
    EXPECT_EQ(left, expected);

    // The files the entry file names when the project is opened again are
    // the project's too.
    ASSERT_EQ(app().closeProject(), 0);
    restartRuntime();
    ASSERT_EQ(open(entry), 0);
    repo = repository();
    {
        Yx::AllocMain lock(true, current());
        auto last = Yx::collectScans(*repo->root());
        ASSERT_EQ(last.size(), 1u);
        last[0]->getParent()->removeChild(last[0].get());
    }
    ASSERT_EQ(repo->save(), 0);
    EXPECT_FALSE(fs::exists(keptScan));
    EXPECT_TRUE(fs::exists(dir / "Scans" / "mine.ply"));
    EXPECT_TRUE(fs::exists(dir / "Pictures" / "holiday.jpg"));
    EXPECT_TRUE(fs::exists(dir / "Meshes" / "notes.txt"));
}

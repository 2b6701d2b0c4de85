// End to end: projects, pictures, imports, previews, settings and the data
// folder, all under a folder whose name holds umlauts, CJK characters and a
// space, with no locale in the environment. Paths are UTF-8 bytes whatever
// the locale says.

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "Host/project/SampleProject.h"
#include "servex/projects/ProjectRoutesFixture.h"

namespace {

using projecttest::ProjectRoutesFixture;
using testsupport::HttpResponse;
namespace fs = std::filesystem;

// Encodes in memory and writes the bytes through a stream, so OpenCV never has to open the
// non-ASCII path itself. A failed encoding ends only this helper, not the test that called it.
void writeImage(const fs::path& file, int width, int height)
{
    // cv::Mat takes rows before columns, so the height comes first; the cv::Size values in the
    // checks are width, then height.
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(40, 160, 220));
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".png", image, bytes));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Decodes the reply in memory. imdecode goes by the content, so other image formats work too. An
// empty or undecodable body gives the size 0 x 0, which fails the caller's comparison instead of
// raising an error.
cv::Size jpegSize(const HttpResponse& r)
{
    const std::vector<uchar> bytes(r.body.begin(), r.body.end());
    const cv::Mat image = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
    return image.empty() ? cv::Size() : image.size();
}

// Looks only at the directory itself, not below it. The order is that of the file system, which is
// enough for a caller that expects a single name.
std::vector<std::string> entryFiles(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        if (item.path().extension() == ".rvproj")
            names.push_back(item.path().filename().string());
    return names;
}

// Each test gets a fresh sample project under a non-ASCII root and a host whose data and
// configuration folders lie there too. Calling startIn again within a test acts as a restart on
// the same folders.
class NonAsciiPathsTest : public ProjectRoutesFixture {
protected:
    // Runs once before the first test of the suite, so the variables are gone before any of its
    // hosts starts.
    static void SetUpTestSuite()
    {
        ::unsetenv("LANG");
        ::unsetenv("LC_ALL");
    }

    // Writes the sample project first, because startIn hands its directory to the host as the
    // project to open.
    void SetUp() override
    {
        root_ = tree_.root() / "Prüfung Ä 测试 データ";
        projectDir_ = root_ / "Projekt Ö 項目";
        ASSERT_EQ(Yx::SampleProject::write(projectDir_), nullptr);
        startIn(projectDir_);
    }

    // The host on the folder's data and configuration folders, with the
    // project at `project` open (none when empty).
    void startIn(const fs::path& project)
    {
        // The old host must be gone before the new one is built on the same folders. Without the
        // reset, the assignment at the end would destroy it only after the new one had started.
        host_.reset();
        testsupport::ServexHost::Options options;
        options.configDir = configDir();
        options.project = project;
        Yx::HostRuntime::Options hostOptions;
        hostOptions.dataDir = dataDir();
        host_ = std::make_unique<testsupport::ServexHost>(options, hostOptions);
    }

    // Both folders depend on root_ alone, so a restarted host finds what the previous one stored.
    fs::path dataDir() const { return root_ / "Daten ü 数据"; }
    fs::path configDir() const { return root_ / "Einstellungen ß 設定"; }
    // The directory is the project's key in the URL. It is encoded because it holds slashes,
    // spaces and bytes beyond ASCII.
    std::string projectUrl(const fs::path& dir) const { return "/kv/v1/projects/" + encode(dir.string()); }
    Json::Value current() const { return get("/kv/v1/projects/current").json(); }
    // Returns an empty string when no object of the class exists.
    std::string firstOf(const std::string& cls) const
    {
        const Json::Value list = get("/kv/v1/objects?class=" + cls).json();
        return list.empty() ? std::string() : list[0]["Uuid"].asString();
    }

    fs::path root_;
    fs::path projectDir_;
};

TEST_F(NonAsciiPathsTest, ProjectOpensSavesClosesReopensAndIsFound)
{
    const fs::path entry = projectDir_ / "Sample.rvproj";
    EXPECT_EQ(current()["Path"].asString(), projectDir_.string());

    // The message and the author carry non-ASCII text as well, so the save is tried with such text
    // in its content and not only in the path.
    Json::Value save;
    save["ShowDialog"] = false;
    save["Message"] = "geprüft ✓";
    save["Author"] = "Jürgen 田中";
    const HttpResponse saved = post("/kv/v1/project/save", save);
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_EQ(post("/kv/v1/project/close").status, 200);

    // Opened again by its entry file and by its directory.
    for (const fs::path& path : {entry, projectDir_}) {
        SCOPED_TRACE(path.string());
        // Nothing closes the project between the rounds, so the second one opens the directory
        // while the project is still open from its entry file.
        openProject(path);
        EXPECT_EQ(current()["Path"].asString(), projectDir_.string());
        EXPECT_EQ(current()["Name"].asString(), "Sample");
    }
    // The list holds the entry file even though the last opening named the directory.
    EXPECT_EQ(get("/kv/v1/projects/recent").json()[0].asString(), entry.string());

    const HttpResponse found = search(root_);
    ASSERT_EQ(found.status, 200) << found.body;
    // Exactly one hit: the data and configuration folders lie under the searched root too and must
    // not add projects.
    ASSERT_EQ(found.json().size(), 1u) << found.body;
    EXPECT_EQ(found.json()[0]["Path"].asString(), projectDir_.string());
}

TEST_F(NonAsciiPathsTest, ImagesPreviewsAndImportsAreServed)
{
    const fs::path picture = root_ / "grüße bild.png";
    writeImage(picture, 40, 30);
    const HttpResponse file = get("/kv/v1/images/file/" + encode(picture.string()));
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(jpegSize(file), cv::Size(40, 30));

    EXPECT_EQ(get("/kv/v1/images/" + firstOf("Picture")).status, 200);
    EXPECT_EQ(get("/kv/v1/scans/" + firstOf("PtSetObject") + "/previewimage").status, 200);

    // The project's preview, read and replaced from a file of the folder.
    EXPECT_EQ(get(projectUrl(projectDir_) + "/previewimage").status, 200);
    Json::Value replace;
    replace["Path"] = picture.string();
    const HttpResponse replaced = post(projectUrl(projectDir_) + "/previewimage", replace);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    // 40 x 30 is the size of the picture written above, which shows that the replacement is served
    // and not the earlier preview.
    EXPECT_EQ(jpegSize(get(projectUrl(projectDir_) + "/previewimage")), cv::Size(40, 30));

    // A point file of the folder becomes a scan named by its file, which the
    // project keeps over a save and a new start.
    const fs::path cloud = root_ / "Punktwolke 点云.xyz";
    {
        // The enclosing braces close the stream, so all the points are on disk before the import
        // reads the file.
        std::ofstream out(cloud);
        for (int i = 0; i < 50; ++i)
            out << i * 0.1 << " " << (i % 7) * 0.2 << " 1.5\n";
    }
    Json::Value import;
    import["Path"] = cloud.string();
    const HttpResponse imported = post("/kv/v1/import", import);
    ASSERT_EQ(imported.status, 200) << imported.body;
    Json::Value body;
    body["ShowDialog"] = false;
    ASSERT_EQ(post("/kv/v1/project/save", body).status, 200);
    // A new host reads the project from disk, so the scan found below can only come from what was
    // saved.
    startIn(projectDir_);
    std::vector<std::string> names;
    for (const Json::Value& scan : get("/kv/v1/objects?class=PtSetObject").json())
        names.push_back(scan["Name"].asString());
    // The scan's name is the file name without its extension.
    EXPECT_NE(std::find(names.begin(), names.end(), "Punktwolke 点云"), names.end());
}

TEST_F(NonAsciiPathsTest, RenameMovesTheEntryFileAndTheRecentFileListFollows)
{
    struct Case {
        std::string name;
        bool open; // renamed while it is the open project
    };
    std::string longest;
    // "ü" takes two bytes in UTF-8, so the loop stops at exactly 248 bytes, which is 124 letters.
    // The 7 bytes of the extension make that 255.
    while (longest.size() < 248) // with ".rvproj", the longest file name there is
        longest += "ü";
    // The cases build on each other: each renames the project from the name the previous one left.
    // "Zoë" comes twice, so a name used before must be free again.
    const std::vector<Case> cases = {{"Zoë", true}, {"测试 項目 Ä", false}, {longest, true}, {"Zoë", false}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round begins with the project open, from SetUp or from the end of the previous
        // round, so only the closed case has to act here.
        if (!c.open) {
            ASSERT_EQ(post("/kv/v1/project/close").status, 200);
        }
        Json::Value body;
        body["Name"] = c.name;
        const HttpResponse renamed = send("PUT", projectUrl(projectDir_), body);
        ASSERT_EQ(renamed.status, 200) << renamed.body;
        EXPECT_EQ(renamed.json()["Name"].asString(), c.name);
        const fs::path entry = projectDir_ / (c.name + ".rvproj");
        // Comparing the whole list also shows that the old entry file is gone, so the rename moved
        // it and did not copy it.
        EXPECT_EQ(entryFiles(projectDir_), std::vector<std::string>{entry.filename().string()});

        // The list names the new entry file, in memory and on disk, and
        // reopens the project from there.
        const Json::Value recent = get("/kv/v1/projects/recent").json();
        // One entry after every rename: the new path replaces the old one and is not added beside
        // it.
        ASSERT_EQ(recent.size(), 1u) << projecttest::jsonText(recent);
        EXPECT_EQ(recent[0].asString(), entry.string());
        Json::Value stored;
        std::ifstream(dataDir() / "recent-files.json") >> stored;
        EXPECT_EQ(stored, recent);
        // Brings both kinds of case to the same closed state, so that the opening below really
        // starts from the listed path.
        if (c.open) {
            ASSERT_EQ(post("/kv/v1/project/close").status, 200);
        }
        openProject(recent[0].asString());
        EXPECT_EQ(current()["Name"].asString(), c.name);
    }
}

TEST_F(NonAsciiPathsTest, SettingsAndDataFoldersLiveUnderTheFolder)
{
    Json::Value settings = get("/kv/v1/settings").json();
    EXPECT_EQ(settings["LogFilesFolderPath"].asString(), (dataDir() / "logs").string());
    EXPECT_EQ(settings["ProjectFolderPath"].asString(), (dataDir() / "projects").string());
    EXPECT_TRUE(fs::is_directory(dataDir() / "projects"));

    // A folder setting of the folder is accepted, stored and read back at the next start.
    const fs::path projects = root_ / "Projekte 项目";
    // Made beforehand, so the setting names a folder that exists.
    fs::create_directories(projects);
    Json::Value change;
    change["ProjectFolderPath"] = projects.string();
    const HttpResponse changed = send("PUT", "/kv/v1/settings", change);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json()["ProjectFolderPath"].asString(), projects.string());
    ASSERT_TRUE(fs::exists(configDir() / "settings.json"));
    EXPECT_TRUE(fs::exists(configDir() / "secret.key"));

    // Starts without a project, so the recent file checked below comes from the list stored by the
    // first host and not from a new opening.
    startIn({});
    EXPECT_EQ(get("/kv/v1/settings").json()["ProjectFolderPath"].asString(), projects.string());
    EXPECT_EQ(get("/kv/v1/projects/recent").json()[0].asString(), (projectDir_ / "Sample.rvproj").string());
}

} // namespace

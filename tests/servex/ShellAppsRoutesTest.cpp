// End-to-end tests of application info, language install states, and the
// apps with their tasks and icons, over the real server with a program
// folder of the test's own (languages, app packages).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/writer.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Host/app/AppInterface.h"
#include "Host/app/OptionalFeatures.h"
#include "Host/app/PluginManager.h"
#include "Host/base/VersionNum.h"
#include "Host/model/Models.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using testsupport::ServexHost;

namespace {

// Parent folders are made first because an output stream does not create them. Binary mode keeps
// the bytes as given, and the temporary stream closes at the end of its statement, so the file is
// complete on return. An empty text still leaves an empty file, which the icon test relies on.
void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// With an empty indentation the writer puts everything on one line. Json objects hold their
// members sorted by key, so expected strings list keys alphabetically, whatever the order in which
// they were set.
std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A package folder under the program's "Apps" folder.
void writePackage(const fs::path& programDir, const std::string& folder, const Json::Value& manifest)
{
    // The folder name and the manifest's "Name" are independent: folder "a" holds the app "Alpha",
    // and replies and request paths use the name.
    writeText(programDir / "Apps" / folder / "manifest.json", compact(manifest));
}

// An empty name, tooltip or icon leaves its key out of the manifest instead of writing an empty
// string, so the tests exercise absent keys. "Command" is always written.
Json::Value task(const std::string& command, const std::string& name, const std::string& tooltip,
                 const std::string& icon)
{
    Json::Value t(Json::objectValue);
    t["Command"] = command;
    if (!name.empty())
        t["Name"] = name;
    if (!tooltip.empty())
        t["Tooltip"] = tooltip;
    if (!icon.empty())
        t["Icon"] = icon;
    return t;
}

// The default for `tasks` is a null value, which stands for "no tasks given". "Version" is never
// set here; a test that needs one adds it to the result.
Json::Value manifest(const std::string& name, bool active, const std::string& icon, Json::Value tasks = {})
{
    Json::Value m(Json::objectValue);
    m["Name"] = name;
    m["Active"] = active;
    if (!icon.empty())
        m["Icon"] = icon;
    // Null becomes an empty array, so a manifest built here has an array under "Tasks" in either
    // case.
    m["Tasks"] = tasks.isNull() ? Json::Value(Json::arrayValue) : tasks;
    return m;
}

// Each test writes its packages below root_, calls start() and then sends requests. Nothing runs
// before start(), so get() and icon() must not be called earlier.
class ShellAppsRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together keep tests that run at the same time, in one or
        // several processes, out of each other's folders.
        root_ = fs::temp_directory_path() / ("servex-shell-apps-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so remains of an earlier run are removed before the
        // folder is made.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        // The host goes first, so that its program folder is not deleted under a running server.
        host_.reset();
        // The overload with an error code does not throw, so a file that cannot be deleted does
        // not fail the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The application name matters beyond the info reply: it is also part of the language
    // library's file name.
    void start(const std::string& appName = "KAVEN")
    {
        ServexHost::Options options;
        options.appName = appName;
        options.programDir = root_;
        // The assignment builds the new host before it releases an old one, so a second call would
        // have two alive at once. Each test here calls it once.
        host_ = std::make_unique<ServexHost>(options);
    }

    testsupport::HttpResponse get(const std::string& path)
    {
        return testsupport::httpRequest("GET", host_->url(path));
    }

    // The PNG reply decoded as it was sent.
    cv::Mat icon(const std::string& path)
    {
        auto reply = get(path);
        // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "image/png");
        std::vector<uint8_t> bytes(reply.body.begin(), reply.body.end());
        // An empty body gives an empty image without reaching the decoder, and the caller's check
        // for emptiness then fails the test. IMREAD_UNCHANGED keeps the alpha channel, which the
        // default mode would drop.
        return bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    }

    fs::path root_;
    std::unique_ptr<ServexHost> host_;
};

} // namespace

// Plugins, apps and features are each set up with a complete entry and a lacking one, to pin down
// how a missing version or an empty value is reported.
TEST_F(ShellAppsRoutesTest, ApplicationInfoHasEveryKeyWithItsType)
{
    writePackage(root_, "a", manifest("Alpha", true, ""));
    Json::Value beta = manifest("Beta", false, "");
    beta["Version"] = "2.5.1";
    writePackage(root_, "b", beta);
    // This manager lives on the test's stack but is installed globally, so it must be taken out
    // again before the test can return.
    Yx::PluginManager plugins;
    plugins.addPlugin(std::make_shared<Yx::Plugin>(std::make_shared<Yx::PluginModule>("Meshing"),
                                                   Yx::VersionNum(3, 1, 0, 7)));
    // A default version counts as none: the plugin is listed, but without a "Version" key.
    plugins.addPlugin(std::make_shared<Yx::Plugin>(std::make_shared<Yx::PluginModule>("Unversioned"), Yx::VersionNum()));
    // Neither a null plugin nor, below, one without a module may appear in the reply or break it:
    // four are added and two are reported.
    plugins.addPlugin(nullptr);
    plugins.addPlugin(std::make_shared<Yx::Plugin>(nullptr, Yx::VersionNum(1, 0, 0, 0)));
    Yx::PluginManager* previous = Yx::PluginManager::the();
    Yx::PluginManager::setThe(&plugins);
    start("KAVEN Refine");
    host_->runtime().optionalFeatures()->setFeature(L"Scanning", L"on");
    // A feature set to an empty text is still reported, with "" as its value.
    host_->runtime().optionalFeatures()->setFeature(L"Cloud", L"");

    auto reply = get("/kv/v1/application");
    // Restored before the first ASSERT, since a failing one leaves the test at once and would
    // leave the global pointer aimed at a destroyed object.
    Yx::PluginManager::setThe(previous);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json::Value info = reply.json();

    const Yx::VersionNum& app = *Yx::version.getAppVersion();
    const Yx::VersionNum& api = *Yx::version.getApiVersion();
    const std::vector<std::pair<const char*, int>> integers = {
        {"AppMajorVersion", app.majorNumber}, {"AppMinorVersion", app.minorNumber},
        {"AppPatchLevel", app.patchLevel},     {"AppBuildNumber", app.buildNumber},
        {"ApiMajorVersion", api.majorNumber}, {"ApiMinorVersion", api.minorNumber},
        {"ApiPatchLevel", api.patchLevel},     {"ApiBuildNumber", api.buildNumber},
        {"ApplicationCopyrightYear", 2022},    {"HttpServerPort", host_->port()},
    };
    for (const auto& [key, value] : integers) {
        // The type is checked before the value, because asInt also converts some other types, such
        // as a boolean, and would hide a wrong one.
        ASSERT_TRUE(info[key].isInt()) << key;
        EXPECT_EQ(info[key].asInt(), value) << key;
    }
    // The build fixes the version; it is not left unset.
    EXPECT_GE(app.majorNumber, 0);
    EXPECT_GE(api.majorNumber, 0);
    EXPECT_EQ(info["AppPrettyVersion"].asString(), Yx::version.getPrettyVersion().stringUTF8());
    ASSERT_TRUE(info["CommitHash"].isString());
    EXPECT_FALSE(info["CommitHash"].asString().empty());
    // Comparing with a Json value checks the type too. A missing key is null, which differs from
    // false, while asBool would read it as false.
    EXPECT_EQ(info["IsIssueCollectorActive"], Json::Value(false));
    EXPECT_EQ(info["IsInitialized"], Json::Value(true));
    EXPECT_EQ(info["ApplicationName"].asString(), "KAVEN Refine");
    EXPECT_EQ(fs::path(info["ApplicationFolder"].asString()), root_);
    ASSERT_TRUE(info["SessionId"].isString());
    EXPECT_EQ(info["SessionId"].asString().size(), 36u);

    EXPECT_EQ(compact(info["Plugins"]), R"([{"Name":"Meshing","Version":"3.1.0.7"},{"Name":"Unversioned"}])");
    // Inactive apps are listed here with their state, unlike in the apps list. Alpha's manifest
    // has no version, which gives "" and not a missing key as it does for plugins.
    EXPECT_EQ(compact(info["Apps"]),
              R"([{"IsActive":true,"Name":"Alpha","Version":""},{"IsActive":false,"Name":"Beta","Version":"2.5.1"}])");
    EXPECT_EQ(compact(info["OptionalFeatures"]), R"({"Cloud":"","Scanning":"on"})");
}

TEST_F(ShellAppsRoutesTest, ApplicationInfoWithoutOptionalFeaturesOrLogger)
{
    start();
    auto reply = get("/kv/v1/application");
    ASSERT_EQ(reply.status, 200);
    // An empty list must arrive as [] and an empty set of features as {}. A null or a missing key
    // would not compare equal.
    EXPECT_EQ(reply.json()["Plugins"], Json::Value(Json::arrayValue));
    EXPECT_EQ(reply.json()["OptionalFeatures"], Json::Value(Json::objectValue));

    // Without a logger there is no session id; everything else is there.
    host_->runtime().app().setLogger(nullptr);
    reply = get("/kv/v1/application");
    ASSERT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.json().isMember("SessionId"));
    EXPECT_TRUE(reply.json().isMember("OptionalFeatures"));

    // Without the host's optional-features service the whole request fails.
    Yx::ServiceLocator::unregisterService<Yx::IOptionalFeaturesService>();
    // This step comes last because nothing registers the service again within the test.
    reply = get("/kv/v1/application");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");
}

TEST_F(ShellAppsRoutesTest, LanguagesNeedBothFilesExceptTheBuiltInOne)
{
    start();
    // Each call sends a new request, so a file written between two calls shows up without
    // restarting the host.
    auto installed = [&]() {
        auto reply = get("/kv/v1/languages");
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::map<std::string, bool> out;
        for (const auto& entry : reply.json()) {
            EXPECT_EQ(entry.getMemberNames().size(), 2u);
            // A repeated id would collapse into one map entry, so the count below would catch it
            // if ten entries came in all.
            out[entry["Id"].asString()] = entry["Installed"].asBool();
        }
        return out;
    };
    auto states = installed();
    ASSERT_EQ(states.size(), 10u);
    // The program folder is still empty here, so only the built-in "en" may be reported as
    // installed.
    for (const auto& [id, on] : states)
        EXPECT_EQ(on, id == "en") << id;

    // HTML resources alone, or the language library alone, is not enough.
    writeText(root_ / "HtmlResources" / "resources_de.dat", "x");
    // Indexing the map gives false for an absent id too; that the list has its ten entries was
    // checked above.
    EXPECT_FALSE(installed()["de"]);
    writeText(root_ / "Languages" / "KAVENFRA.dll", "x");
    EXPECT_FALSE(installed()["fr"]);
    // German now has both resources_de.dat and KAVENDEU.dll and turns true. French still has only
    // KAVENFRA.dll and stays false.
    writeText(root_ / "Languages" / "KAVENDEU.dll", "x");
    states = installed();
    EXPECT_TRUE(states["de"]);
    EXPECT_FALSE(states["fr"]);
    // The library is the running application's: another app's does not count.
    writeText(root_ / "HtmlResources" / "resources_it.dat", "x");
    // The library's name is the application's name followed by a language code. The host runs as
    // "KAVEN" and so needs KAVENITA.dll; this file would serve "KAVEN Refine".
    writeText(root_ / "Languages" / "KAVEN RefineITA.dll", "x");
    EXPECT_FALSE(installed()["it"]);

    // No live application interface: 500 with the unexpected error.
    Yx::Models::getOrCreate()->setAppInterface(nullptr);
    auto reply = get("/kv/v1/languages");
    // Put back right after the reply, so the checks and the tear-down run with the interface in
    // place.
    Yx::Models::getOrCreate()->setAppInterface(&host_->runtime().app());
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");
}

TEST_F(ShellAppsRoutesTest, AppsListActivePackagesWithTheirTasks)
{
    const fs::path alpha = root_ / "Apps" / "alpha";
    fs::create_directories(alpha);
    // A real image, so that HasIcon can be true for the tasks that name it.
    cv::imwrite((alpha / "task.png").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
    Json::Value tasks(Json::arrayValue);
    tasks.append(task("Alpha:Measure", "Measure", "Measure a distance", "task.png"));
    // Without a tooltip the reply repeats the name, so "Report" is expected in both fields.
    tasks.append(task("Alpha:Report", "Report", "", ""));
    tasks.append(task("Alpha:Hidden", "", "", ""));         // no caption, no icon: not listed
    tasks.append(task("Alpha:IconOnly", "", "", "task.png")); // listed with empty texts
    // A missing icon file does not remove the task; it is listed with HasIcon false.
    tasks.append(task("Alpha:Lost", "Lost", "", "missing.png"));
    writePackage(root_, "alpha", manifest("Alpha", true, "", tasks));
    // An active app without tasks is still listed, with an empty array.
    writePackage(root_, "beta", manifest("Beta", true, ""));
    writePackage(root_, "gamma", manifest("Gamma", false, "", tasks));
    // Not packages: an icon outside the folder, a manifest that is no object, a second "Beta".
    writePackage(root_, "bad-icon", manifest("Escape", true, "../alpha/task.png"));
    // The text ends before its array closes, so it cannot be parsed. One unreadable manifest must
    // not keep the other packages from being listed.
    writeText(root_ / "Apps" / "broken" / "manifest.json", "[1, 2");
    // This copy has tasks while the one in "beta" has none, so the empty task list expected for
    // "Beta" shows which of the two was kept.
    writePackage(root_, "zeta", manifest("Beta", true, "", tasks));
    start();

    auto reply = get("/kv/v1/apps");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Comparing the whole text also fixes the order of apps and tasks and rules out extra keys.
    EXPECT_EQ(compact(reply.json()),
              R"([{"Name":"Alpha","Tasks":[)"
              R"({"Command":"Alpha:Measure","HasIcon":true,"Name":"Measure","Tooltip":"Measure a distance"},)"
              R"({"Command":"Alpha:Report","HasIcon":false,"Name":"Report","Tooltip":"Report"},)"
              R"({"Command":"Alpha:IconOnly","HasIcon":true,"Name":"","Tooltip":""},)"
              R"({"Command":"Alpha:Lost","HasIcon":false,"Name":"Lost","Tooltip":"Lost"}]},)"
              R"({"Name":"Beta","Tasks":[]}])");
}

TEST_F(ShellAppsRoutesTest, IconsArePngsOfTheirImagesAndRefusalsAnswerErrors)
{
    const fs::path suite = root_ / "Apps" / "suite";
    fs::create_directories(suite);
    // A colour image without alpha, and one with alpha.
    cv::Mat rgb(16, 24, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::imwrite((suite / "icon.png").string(), rgb);
    cv::Mat rgba(12, 12, CV_8UC4, cv::Scalar(200, 100, 50, 0));
    // Matrices are addressed by row, then column, so this is row 3, column 4: the one pixel that
    // is not fully transparent.
    rgba.at<cv::Vec4b>(3, 4) = cv::Vec4b(1, 2, 3, 128);
    cv::imwrite((suite / "measure.png").string(), rgba);
    // This file exists but holds nothing, which is answered with 500, while a file that is not
    // there is answered with 404.
    writeText(suite / "empty.png", "");
    writeText(suite / "garbage.png", "not an image at all");
    Json::Value tasks(Json::arrayValue);
    tasks.append(task("Suite:Measure", "Measure", "", "measure.png"));
    tasks.append(task("Suite:Report", "Report", "", ""));
    tasks.append(task("Suite:Empty", "Empty", "", "empty.png"));
    tasks.append(task("Suite:Garbage", "Garbage", "", "garbage.png"));
    tasks.append(task("Suite:Lost", "Lost", "", "missing.png"));
    writePackage(root_, "suite", manifest("Scan Suite", true, "icon.png", tasks));
    writePackage(root_, "plain", manifest("Plain", true, ""));
    writePackage(root_, "broken-icon", manifest("Broken", true, "empty.png"));
    // The icon is looked up in the package's own folder. The copy must follow writePackage, which
    // creates that folder; copy_file would not.
    fs::copy_file(suite / "empty.png", root_ / "Apps" / "broken-icon" / "empty.png");
    writePackage(root_, "off", manifest("Off", false, "icon.png", tasks));
    // The inactive app has a valid icon, so its 404 comes from being inactive and not from a
    // missing image.
    fs::copy_file(suite / "icon.png", root_ / "Apps" / "off" / "icon.png");
    start();

    // Names in the path are percent-decoded: "%20" addresses the blank.
    cv::Mat appIcon = icon("/kv/v1/apps/Scan%20Suite/icon");
    ASSERT_FALSE(appIcon.empty());
    // The matrix was made with 16 rows and 24 columns, so the width is 24 and the height 16.
    EXPECT_EQ(appIcon.cols, 24);
    EXPECT_EQ(appIcon.rows, 16);
    ASSERT_EQ(appIcon.channels(), 4);
    EXPECT_EQ(appIcon.at<cv::Vec4b>(5, 7), cv::Vec4b(10, 20, 30, 255)); // opaque when the image has no alpha

    // "%3A" is the encoded colon of "Suite:Measure". The table below uses the plain colon, and its
    // 500 answers show that this form finds the task as well.
    cv::Mat taskIcon = icon("/kv/v1/apps/Scan%20Suite/tasks/Suite%3AMeasure/icon");
    ASSERT_FALSE(taskIcon.empty());
    EXPECT_EQ(taskIcon.size(), cv::Size(12, 12));
    ASSERT_EQ(taskIcon.channels(), 4);
    // Colour under zero alpha must survive, so the image may not be premultiplied or cleared on
    // the way.
    EXPECT_EQ(taskIcon.at<cv::Vec4b>(0, 0), cv::Vec4b(200, 100, 50, 0)); // alpha kept as it is
    EXPECT_EQ(taskIcon.at<cv::Vec4b>(3, 4), cv::Vec4b(1, 2, 3, 128));

    struct Case {
        const char* path;
        long status;
    };
    const Case cases[] = {
        {"/kv/v1/apps/Nobody/icon", 404},                                  // unknown app
        {"/kv/v1/apps/Off/icon", 404},                                     // installed but inactive
        {"/kv/v1/apps/Off/tasks/Suite:Measure/icon", 404},
        {"/kv/v1/apps/Plain/icon", 404},                                   // package without icon
        {"/kv/v1/apps/Scan%20Suite/tasks/Suite:Nothing/icon", 404},        // unknown command
        {"/kv/v1/apps/Scan%20Suite/tasks/Suite:Report/icon", 404},         // task without icon
        {"/kv/v1/apps/Scan%20Suite/tasks/Suite:Lost/icon", 404},           // icon file gone
        {"/kv/v1/apps/Scan%20Suite/tasks/Suite:Empty/icon", 500},          // empty file
        {"/kv/v1/apps/Scan%20Suite/tasks/Suite:Garbage/icon", 500},        // no image
        {"/kv/v1/apps/Broken/icon", 500},
    };
    for (const Case& c : cases) {
        auto reply = get(c.path);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
        // The two kinds of refusal differ in shape: a 404 is exactly this flat object, while a 500
        // carries its type inside "Cause".
        if (c.status == 404)
            EXPECT_EQ(compact(reply.json()), R"({"Status":404,"Type":"NotFoundError"})") << c.path;
        else
            EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError") << c.path;
    }
    // The server is still there after the refusals.
    EXPECT_EQ(get("/kv/v1/apps").status, 200);
}

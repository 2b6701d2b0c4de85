// End-to-end tests of the settings routes and the global reset over the
// real server, with the settings store in a temporary configuration folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/AttrTable.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/PluginManager.h"
#include "Host/app/RecentFileList.h"
#include "Host/app/SettingsStore.h"
#include "Host/app/SettingsSupport.h"
#include "Host/base/FileSystem.h"
#include "Host/log/Log.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using testsupport::ServexHost;

namespace {

// Writes a value as one line of JSON, for request bodies and for comparing values. Members of a
// Json::Value object are kept sorted by key, so two equal objects give equal text whatever order
// they were filled in. The text also keeps the kind of number apart: a double writes as 1.0 and an
// integer as 1.
std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Returns the whole content byte for byte. A file that can't be opened gives an empty string and
// no failure, so a caller that checks for the absence of a text must first check that some
// expected text is there.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The UI cipher of a text, as a client sends it.
Json::Value cipherOf(const std::string& text)
{
    std::vector<int> ints;
    // EXPECT is used and not ASSERT, because a fatal gtest assertion returns without a value and
    // so compiles only in functions returning void. After a failure the helper goes on and returns
    // what it has.
    EXPECT_EQ(Yx::CryptoWrapper::encryptAESForUI(ints, RV_1_1::String::fromUTF8(text)), 0);
    // Created as an array from the start, so that a run without integers would still be sent as []
    // and not as null.
    Json::Value array(Json::arrayValue);
    for (int i : ints)
        array.append(i);
    return array;
}

// The reverse of cipherOf, applied to what the server answers. asInt throws for an element that
// can't be converted, so a malformed array ends the test with an exception and not with a wrong
// text.
std::string decipher(const Json::Value& array)
{
    std::vector<int> ints;
    for (const auto& v : array)
        ints.push_back(v.asInt());
    RV_1_1::String text;
    EXPECT_EQ(Yx::CryptoWrapper::decryptAESFromUI(text, ints), 0);
    return text.stringUTF8();
}

// A file system that answers "not writable" for the folders it is told.
class ScriptedFileSystem : public RV_1_1::FileSystemBackend {
public:
    explicit ScriptedFileSystem(std::wstring readOnly) : readOnly_(std::move(readOnly)) {}
    bool isWritable(const std::wstring& path) const override
    {
        // The comparison is on the exact path text, so neither a subfolder nor another spelling of
        // the folder is caught. For other paths the base class answers. The rights on disk stay
        // untouched, so the refusal doesn't depend on the user running the tests.
        return path != readOnly_ && RV_1_1::FileSystemBackend::isWritable(path);
    }

private:
    std::wstring readOnly_;
};

// Gives a test its own folder tree and a server that is started on demand. SetUp leaves host_
// empty, so a test can place files in config() before it calls start(); send(), app() and the
// helpers built on them need a started host. Calling start() again is the restart: a new host
// reads what the previous one left in the same folder.
class SettingsRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Shared by the tests of one process, while the process id separates test processes
        // running side by side. Process 4711 uses servex-settings-4711-0 for its first test and
        // servex-settings-4711-1 for the second.
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("servex-settings-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter++));
        // Process ids are reused, so a folder left by an earlier, aborted run may have the same
        // name. Its settings would break the tests that expect a fresh start.
        fs::remove_all(root_);
        fs::create_directories(config());
        fs::create_directories(folder());
    }

    void TearDown() override
    {
        // The host goes first, so that no server is running on the folder while it is deleted.
        host_.reset();
        // The current backend is process-wide. Without this a ScriptedFileSystem installed by one
        // test would still answer in the next.
        RV_1_1::FileSystemBackend::setCurrent(nullptr);
        // With an error code remove_all reports a failure there and doesn't throw, so a leftover
        // file can't fail a test that has passed.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path config() const { return root_ / "config"; }
    // An existing, writable folder for the folder settings.
    fs::path folder() const { return root_ / "folder"; }

    void start()
    {
        // Destroys the old host before the new one is built. With the assignment alone,
        // make_unique would construct the second server while the first still ran on the same
        // configuration folder. A reference taken from app() belongs to the old host, so fetch it
        // anew after a restart.
        host_.reset();
        host_ = std::make_unique<ServexHost>(ServexHost::Options{"KAVEN", {}, config()});
    }

    testsupport::HttpResponse send(const std::string& method, const std::string& path, const std::string& body = "")
    {
        return testsupport::httpRequest(method, host_->url(path), body, {"Content-Type: application/json"}, 10000);
    }

    // Fails the test on a status other than 200 but still returns the parsed body, as a fatal
    // assertion is not possible in a function with a return value.
    Json::Value getSettings()
    {
        auto reply = send("GET", "/kv/v1/settings");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    }

    // Leaves the status to the caller, since the tests send refused bodies through it too. The
    // concurrency test calls it from several threads at once.
    testsupport::HttpResponse put(const Json::Value& body) { return send("PUT", "/kv/v1/settings", compact(body)); }

    Yx::AppInterface& app() { return host_->runtime().app(); }
    // attrInt and attrText read the application's attribute directly, past the routes. They show
    // whether a change reached the application and not just the reply.
    int attrInt(uint32_t number) { return Yx::getAttr<int>(app(), number); }
    std::string attrText(uint32_t number) { return Yx::getAttr<RV_1_1::String>(app(), number).stringUTF8(); }

    fs::path root_;
    std::unique_ptr<ServexHost> host_;
};

// The JSON form of every key of the settings object.
enum class Form { Text, Flag, Number, Integer, Numbers, Strings, Integers, Colour, Triple };

bool hasForm(const Json::Value& v, Form form)
{
    // Tests the array type first, then each element. An empty array passes, which the lists of
    // radii and scanner addresses rely on if they have no entries; the forms that need a length
    // add their own size check.
    auto all = [&v](auto test) {
        if (!v.isArray())
            return false;
        for (const auto& e : v)
            if (!test(e))
                return false;
        return true;
    };
    switch (form) {
    case Form::Text: return v.isString();
    case Form::Flag: return v.isBool();
    // A whole number passes as well, so a factory value may be written as 1 or as 1.0. A flag
    // doesn't pass.
    case Form::Number: return v.isDouble() || v.isIntegral();
    // Looks at the stored type because isIntegral also accepts a double without a fraction. An
    // integer setting answered as 5.0 must fail here.
    case Form::Integer: return v.type() == Json::intValue || v.type() == Json::uintValue;
    case Form::Numbers: return all([](const Json::Value& e) { return e.isNumeric(); });
    case Form::Strings: return all([](const Json::Value& e) { return e.isString(); });
    // The length is part of the form: even the cipher of an empty password has to bring at least
    // 32 integers, so an empty array is no valid answer.
    case Form::Integers: return all([](const Json::Value& e) { return e.isInt(); }) && v.size() >= 32;
    // Checks the length and the leading sign of a text such as #FF0000, not whether the six other
    // characters are hexadecimal digits.
    case Form::Colour: return v.isString() && v.asString().size() == 7 && v.asString()[0] == '#';
    case Form::Triple: return all([](const Json::Value& e) { return e.isNumeric(); }) && v.size() == 3;
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return false;
}

TEST_F(SettingsRoutesTest, GetAnswersEveryKeyInItsFormWithFactoryValuesOnAFreshStart)
{
    start();
    const Json::Value settings = getSettings();
    const std::vector<std::pair<const char*, Form>> forms = {
        {"DisplayLengthUnit", Form::Text}, {"DisplaySmallLengthUnit", Form::Text}, {"DisplayAngleUnit", Form::Text},
        {"Language", Form::Text}, {"LogEnabled", Form::Flag}, {"LogFilesFolderPath", Form::Text},
        {"ProjectFolderPath", Form::Text}, {"TemporaryFolderPath", Form::Text}, {"ShowScanningCategory", Form::Flag},
        {"UpdateCheckEnabled", Form::Flag}, {"SendUsageData", Form::Flag}, {"NeedQuerySendUsageData", Form::Flag},
        {"ImportLengthUnit", Form::Text}, {"ExportLengthUnit", Form::Text},
        {"Processing.AutoRegistration", Form::Flag}, {"Processing.FindCheckerboards", Form::Flag},
        {"Processing.FindSpheres", Form::Flag}, {"Processing.FindPlanes", Form::Flag},
        {"Processing.FindMarker", Form::Flag}, {"Processing.ApplyPictures", Form::Flag},
        {"Processing.EnableLiHDR", Form::Flag}, {"Processing.CreateScanPointClouds", Form::Flag},
        {"Processing.DistanceFilter", Form::Flag}, {"Processing.DistanceFilter.MinDistance", Form::Number},
        {"Processing.DistanceFilter.MaxDistance", Form::Number}, {"Processing.DarkPointFilter", Form::Flag},
        {"Processing.DarkPointFilter.ReflectanceThreshold", Form::Number}, {"Processing.StrayPointFilter", Form::Flag},
        {"Processing.StrayPointFilter.GridSize", Form::Integer},
        {"Processing.StrayPointFilter.DistanceThreshold", Form::Number},
        {"Processing.StrayPointFilter.AllocationThreshold", Form::Number},
        {"Processing.OldEdgeArtifactFilter", Form::Flag}, {"Processing.OldEdgeArtifactFilter.GridSize", Form::Integer},
        {"Processing.OldEdgeArtifactFilter.DistanceThreshold", Form::Number},
        {"Processing.OldEdgeArtifactFilter.AllocationThreshold", Form::Number},
        {"Processing.EdgeArtifactFilter", Form::Flag},
        {"SphereRadii", Form::Numbers}, {"InactiveSphereRadii", Form::Numbers},
        {"IsAutoClusteringEnabled", Form::Flag}, {"IsInclinometerEnabled", Form::Flag},
        {"IsCompassEnabled", Form::Flag}, {"MoveClustersToCenterOfScans", Form::Flag},
        {"CloudSettings.Subsampling", Form::Number}, {"CloudSettings.MaxIterations", Form::Integer},
        {"CloudSettings.MaxSearchDistance", Form::Number}, {"CloudSettings.CalculateTargetStatistics", Form::Flag},
        {"TopViewSettings.CalculateTargetStatistics", Form::Flag}, {"TopViewSettings.Subsampling", Form::Number},
        {"TopViewSettings.Reliability", Form::Number},
        {"TargetSettings.FindCorrespondencesForScanPositions", Form::Flag},
        {"TargetSettings.ForceCorrespondencesByName", Form::Flag}, {"TargetSettings.UseCheckerboardNormals", Form::Flag},
        {"TargetSettings.CalculatePointStatistics", Form::Flag}, {"TargetSettings.DistributionThreshold", Form::Number},
        {"AutomaticRegistrationMethod", Form::Text}, {"ManualRegistrationPerformC2C", Form::Flag},
        {"Report.PointErrorGood", Form::Number}, {"Report.PointErrorBad", Form::Number},
        {"Report.OverlapGood", Form::Number}, {"Report.OverlapBad", Form::Number},
        {"Report.TargetDistanceErrorGood", Form::Number}, {"Report.TargetDistanceErrorBad", Form::Number},
        {"Report.TargetVerticalDistanceErrorGood", Form::Number}, {"Report.TargetVerticalDistanceErrorBad", Form::Number},
        {"Report.TargetHorizontalDistanceErrorGood", Form::Number},
        {"Report.TargetHorizontalDistanceErrorBad", Form::Number},
        {"Report.TargetAngleErrorGood", Form::Number}, {"Report.TargetAngleErrorBad", Form::Number},
        {"Supersampling", Form::Flag}, {"GapFilling", Form::Flag}, {"ClearView", Form::Flag},
        {"UseEnvironmentMap", Form::Flag}, {"EnvironmentMapFilePath", Form::Text},
        {"BackgroundColorTop", Form::Colour}, {"BackgroundColorBottom", Form::Colour},
        {"StereoEnabled", Form::Flag}, {"StereoEyeSeparation", Form::Number}, {"OpenExploreView", Form::Flag},
        {"DefaultNavigationHandler", Form::Text}, {"IsMouseWheelInverted", Form::Flag},
        {"UsePositionalZoom", Form::Flag}, {"DefaultMovementSpeed", Form::Number},
        {"AcceleratedMovementSpeed", Form::Number}, {"LoadedScanReplacesSPC", Form::Flag},
        {"LoadScanBehavior", Form::Integer}, {"Tessel.Subdomain", Form::Text}, {"Tessel.Domain", Form::Text},
        {"Tessel.Username", Form::Text}, {"Tessel.PasswordCipher", Form::Integers},
        {"OverallDistance", Form::Flag}, {"HorizontalDistance", Form::Flag}, {"VerticalDistance", Form::Flag},
        {"ProjectSelectorDisplayTiles", Form::Flag}, {"OnSiteCompensationPath", Form::Text},
        {"OverviewMapForegroundColor", Form::Triple}, {"OverviewMapBackgroundColor", Form::Triple},
        {"OverviewMapHighlightedColor", Form::Triple}, {"HighlightScanPointsEnabled", Form::Flag},
        {"ManualTest", Form::Flag}, {"ScannerIPs", Form::Strings},
    };
    // Guards the table itself, so that a key dropped from it by mistake is noticed. A new settings
    // key needs a row here and a new count, also in the tests that compare the reply size with
    // 100.
    ASSERT_EQ(forms.size(), 100u);
    // Equal sizes together with the membership check below show that the answer has no extra key,
    // as long as no key stands twice in the table.
    EXPECT_EQ(settings.size(), forms.size());
    for (const auto& [key, form] : forms) {
        SCOPED_TRACE(key);
        // Fatal, because reading an absent key of a const value yields null, and the form check
        // after it would then only report a misleading second failure.
        ASSERT_TRUE(settings.isMember(key));
        EXPECT_TRUE(hasForm(settings[key], form)) << compact(settings[key]);
    }
    // A few factory values, and the store as a fresh start leaves it: no file yet.
    EXPECT_EQ(settings["Language"].asString(), "en");
    EXPECT_EQ(settings["DisplayAngleUnit"].asString(), "deg");
    EXPECT_TRUE(settings["NeedQuerySendUsageData"].asBool());
    EXPECT_FALSE(settings["SendUsageData"].asBool());
    EXPECT_EQ(settings["DefaultNavigationHandler"].asString(), "Smart");
    // An unset password is still answered as a cipher, one that deciphers to the empty text.
    EXPECT_EQ(decipher(settings["Tessel.PasswordCipher"]), "");
    EXPECT_FALSE(fs::exists(config() / "settings.json"));
}

TEST_F(SettingsRoutesTest, PutOfOneKeyOfEachKindReadsBack)
{
    start();
    const std::string dir = folder().string();
    struct Case {
        const char* key;
        const char* value;    // JSON text sent
        const char* expected; // JSON text read back
    };
    // Has to outlive the table, whose rows keep pointers into this string. The path is quoted
    // without escaping, which works as long as it contains neither quotes nor backslashes.
    const std::string dirJson = "\"" + dir + "\"";
    // The rows run in order against one server, and earlier changes stay in force. Some show
    // conversions: true becomes 1.0 for a number, 2.7 is cut to 2 for an integer, and
    // [true,false,true] becomes [1.0,0.0,1.0]. The angle unit goes to gon first, so that setting
    // the factory value deg is a real change. The environment map row shows that a path is taken
    // although its folder doesn't exist.
    const std::vector<Case> cases = {
        {"DisplayLengthUnit", "\"cm\"", "\"cm\""},
        {"DisplayAngleUnit", "\"gon\"", "\"gon\""},
        {"DisplayAngleUnit", "\"deg\"", "\"deg\""},
        {"Language", "\"de\"", "\"de\""},
        {"LogEnabled", "false", "false"},
        {"ProjectFolderPath", dirJson.c_str(), dirJson.c_str()},
        {"UpdateCheckEnabled", "false", "false"},
        {"ExportLengthUnit", "\"ft\"", "\"ft\""},
        {"Processing.StrayPointFilter.GridSize", "5", "5"},
        {"Processing.FindPlanes", "true", "true"},
        {"SphereRadii", "[0.25,0.5]", "[0.25,0.5]"},
        {"IsCompassEnabled", "true", "true"},
        {"CloudSettings.MaxIterations", "7", "7"},
        {"Report.OverlapGood", "0.75", "0.75"},
        {"AutomaticRegistrationMethod", "\"Target\"", "\"Target\""},
        {"BackgroundColorTop", "\"#FF0000\"", "\"#FF0000\""},
        {"StereoEyeSeparation", "true", "1.0"},
        {"DefaultNavigationHandler", "\"Fly\"", "\"Fly\""},
        {"DefaultMovementSpeed", "0.001", "0.001"},
        {"LoadScanBehavior", "2.7", "2"},
        {"Tessel.Username", "\"someone\"", "\"someone\""},
        {"OverviewMapForegroundColor", "[true,false,true]", "[1.0,0.0,1.0]"},
        {"ScannerIPs", "[\"10.0.0.7\"]", "[\"10.0.0.7\"]"},
        {"EnvironmentMapFilePath", "\"/nowhere/DefaultEnvironmentMap.hdr\"", "\"/nowhere/DefaultEnvironmentMap.hdr\""},
        {"Supersampling", "false", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The body is put together as text so that literals such as 2.7 or true reach the server
        // just as they stand in the table.
        auto reply = send("PUT", "/kv/v1/settings", std::string("{\"") + c.key + "\":" + c.value + "}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        Json::Value expected;
        // Parsing the expected text and writing it again with compact gives both sides the same
        // number format, while 1.0 and 1 still differ. StereoEyeSeparation answered as the integer
        // 1 would fail.
        ASSERT_TRUE(Json::Reader().parse(c.expected, expected));
        EXPECT_EQ(compact(reply.json()[c.key]), compact(expected));
        // A change of one key is answered with the complete settings object.
        EXPECT_EQ(reply.json().size(), 100u);
    }
    // The row for UpdateCheckEnabled sent false; here the application's own attribute has to show
    // it as 0.
    EXPECT_EQ(attrInt(Yx::APP_ATTR_GENERAL_UPDATE_CHECK_ENABLED), 0);
}

TEST_F(SettingsRoutesTest, RefusedValuesAnswerTheErrorAndChangeNothing)
{
    start();
    const Json::Value before = getSettings();
    struct Case {
        std::string body;
        long status;
        const char* type;
        const char* name;
    };
    // The integer rows are chosen so that a plain cut to 32 bits would hide the error: 4294967296
    // would become 0 and 3000000000 would become -1294967296. Conversions depend on the key:
    // OverlapGood refuses true, while StereoEyeSeparation takes it. Supersampling and
    // StereoEnabled accept false or are well formed, but true is answered with 500 and
    // UnsupportedError, not with 400.
    const std::vector<Case> cases = {
        {R"({"LoadScanBehavior": 1e20})", 400, "InvalidValueError", "LoadScanBehavior"},
        {R"({"LoadScanBehavior": 3000000000})", 400, "InvalidValueError", "LoadScanBehavior"},
        {R"({"LoadScanBehavior": -9223372036854775808})", 400, "InvalidValueError", "LoadScanBehavior"},
        {R"({"LoadScanBehavior": -1})", 400, "InvalidValueError", "LoadScanBehavior"},
        {R"({"LoadScanBehavior": "2"})", 400, "InvalidValueError", "LoadScanBehavior"},
        {R"({"CloudSettings.MaxIterations": 1e12})", 400, "InvalidValueError", "CloudSettings.MaxIterations"},
        {R"({"Processing.StrayPointFilter.GridSize": 4294967296})", 400, "InvalidValueError",
         "Processing.StrayPointFilter.GridSize"},
        {R"({"DisplayLengthUnit": "furlong"})", 400, "InvalidValueError", "DisplayLengthUnit"},
        {R"({"Language": "xx"})", 400, "InvalidValueError", "Language"},
        {R"({"DefaultNavigationHandler": "fly"})", 400, "InvalidValueError", "DefaultNavigationHandler"},
        {R"({"AutomaticRegistrationMethod": "topview"})", 400, "InvalidValueError", "AutomaticRegistrationMethod"},
        {R"({"OverviewMapForegroundColor": [0, 0.5]})", 400, "InvalidValueError", "OverviewMapForegroundColor"},
        {R"({"OverviewMapForegroundColor": [0, "a", 1]})", 400, "InvalidValueError", "OverviewMapForegroundColor"},
        {R"({"OverviewMapForegroundColor": [0, 0.5, 1.5]})", 400, "InvalidValueError", "OverviewMapForegroundColor"},
        {R"({"Report.OverlapGood": 1.5})", 400, "InvalidValueError", "Report.OverlapGood"},
        {R"({"Report.OverlapGood": true})", 400, "InvalidValueError", "Report.OverlapGood"},
        {R"({"DefaultMovementSpeed": 0})", 400, "InvalidValueError", "DefaultMovementSpeed"},
        {R"({"BackgroundColorTop": "red"})", 400, "InvalidValueError", "BackgroundColorTop"},
        {R"({"EnvironmentMapFilePath": "/nowhere/map.png"})", 400, "InvalidValueError", "EnvironmentMapFilePath"},
        {R"({"SphereRadii": ["a"]})", 400, "InvalidValueError", "SphereRadii"},
        {R"({"Tessel.PasswordCipher": [1, 2, 3]})", 400, "InvalidValueError", "Tessel.PasswordCipher"},
        {R"({"NeedQuerySendUsageData": false})", 400, "InvalidElementError", "NeedQuerySendUsageData"},
        {R"({"NoSuchKey": 1})", 400, "InvalidElementError", "NoSuchKey"},
        {R"({"Supersampling": true})", 500, "UnsupportedError", "Supersampling"},
        {R"({"StereoEnabled": true})", 500, "UnsupportedError", "StereoEnabled"},
        // The checks run before the search for unknown keys.
        {R"({"LogEnabled": 1, "NoSuchKey": 1})", 400, "InvalidValueError", "LogEnabled"},
        {R"({"LogEnabled": false, "NoSuchKey": 1})", 400, "InvalidElementError", "NoSuchKey"},
        // All or nothing: a bad key late in the order keeps the earlier good ones out.
        {R"({"DisplayLengthUnit": "cm", "Language": "de", "ScannerIPs": "10.0.0.1"})", 400, "InvalidValueError",
         "ScannerIPs"},
        {"[1]", 400, "InvalidValueError", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = send("PUT", "/kv/v1/settings", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), c.type) << reply.body;
        // The name is the offending key, so a client can tell which of several sent keys was
        // refused. It is empty when the body itself is wrong, as for the array [1].
        EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), c.name) << reply.body;
    }
    Json::Value after = getSettings();
    // The password key is a fresh cipher of the empty text on every read.
    after.removeMember("Tessel.PasswordCipher");
    Json::Value expected = before;
    expected.removeMember("Tessel.PasswordCipher");
    // One comparison after the whole table is enough: a value let through by any refused request
    // would still be there, as no later row sets a key back.
    EXPECT_EQ(compact(after), compact(expected));
    EXPECT_FALSE(fs::exists(config() / "settings.json")); // nothing was ever written
}

TEST_F(SettingsRoutesTest, FolderKeysNeedAnAbsoluteExistingWritableFolder)
{
    start();
    // Installed after start(), so the running server has to ask the current backend at the time of
    // the request for the refusal to show.
    RV_1_1::FileSystemBackend::setCurrent(std::make_shared<ScriptedFileSystem>((root_ / "readonly").wstring()));
    // The folder really exists, so its refusal comes from the scripted answer and not from the
    // folder being absent.
    fs::create_directories(root_ / "readonly");
    for (const char* key : {"LogFilesFolderPath", "ProjectFolderPath", "TemporaryFolderPath", "OnSiteCompensationPath"}) {
        SCOPED_TRACE(key);
        // The bad values cover one rule each: the folder is absent, the path is relative, the
        // folder isn't writable, the text is empty. The good value follows on the same key to show
        // that the earlier refusals left nothing behind that blocks it.
        for (const std::string& bad : {(root_ / "missing").string(), std::string("relative/folder"),
                                        (root_ / "readonly").string(), std::string("")}) {
            Json::Value body;
            body[key] = bad;
            auto reply = put(body);
            EXPECT_EQ(reply.status, 400) << bad;
            EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), key);
        }
        Json::Value good;
        good[key] = folder().string();
        auto reply = put(good);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()[key].asString(), folder().string());
    }
}

TEST_F(SettingsRoutesTest, DeleteSetsKeysBackToTheirFactoryValues)
{
    start();
    // Taken before the change, so the expected values come from the server itself and the test
    // needn't know them.
    const Json::Value factory = getSettings();
    Json::Value change;
    change["LogEnabled"] = false;
    change["Language"] = "fr";
    change["DefaultMovementSpeed"] = 7.5;
    ASSERT_EQ(put(change).status, 200);

    // LogEnabled is listed twice on purpose: a duplicate is accepted and has no further effect.
    auto reply = send("DELETE", "/kv/v1/settings", R"(["LogEnabled", "Language", "LogEnabled"])");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["LogEnabled"], factory["LogEnabled"]);
    EXPECT_EQ(reply.json()["Language"], factory["Language"]);
    EXPECT_EQ(reply.json()["DefaultMovementSpeed"].asDouble(), 7.5); // not listed: kept

    struct Case {
        const char* body;
        const char* type;
        const char* name;
    };
    // An unknown key and the read-only key are refused by name. An entry that isn't text, or a
    // body that isn't an array, has no key to name, so the name is empty.
    for (const Case& c : {Case{R"(["NoSuchKey"])", "InvalidElementError", "NoSuchKey"},
                          Case{"[42]", "InvalidValueError", ""},
                          Case{R"({"LogEnabled": 1})", "InvalidValueError", ""},
                          Case{R"(["NeedQuerySendUsageData"])", "InvalidElementError", "NeedQuerySendUsageData"}}) {
        SCOPED_TRACE(c.body);
        auto refused = send("DELETE", "/kv/v1/settings", c.body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json()["Cause"]["Type"].asString(), c.type);
        EXPECT_EQ(refused.json()["Cause"]["Name"].asString(), c.name);
    }
    // No body and an empty list both mean that no key is to be reset. The answer is still 200 with
    // the complete object.
    for (const char* body : {"", "[]"}) {
        auto empty = send("DELETE", "/kv/v1/settings", body);
        EXPECT_EQ(empty.status, 200);
        EXPECT_EQ(empty.json().size(), 100u);
    }
}

TEST_F(SettingsRoutesTest, TheWholeObjectWrittenBackReadsBackTheSame)
{
    start();
    Json::Value settings = getSettings();
    settings["DisplayLengthUnit"] = "mm";
    settings["IsCompassEnabled"] = true;
    settings["ScannerIPs"].append("192.168.0.10");
    // A folder setting must name an existing, writable folder, so the test uses the one made by
    // SetUp.
    settings["TemporaryFolderPath"] = folder().string();
    // The read-only key is part of what GET answers but no change takes it.
    auto refused = put(settings);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["Cause"]["Name"].asString(), "NeedQuerySendUsageData");

    settings.removeMember("NeedQuerySendUsageData");
    // A change is all or nothing, so the 200 shows that the server accepts the values it handed
    // out itself, sent back together with the four new ones.
    auto reply = put(settings);
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json::Value back = reply.json();
    back.removeMember("NeedQuerySendUsageData");
    back.removeMember("Tessel.PasswordCipher");
    settings.removeMember("Tessel.PasswordCipher");
    EXPECT_EQ(compact(back), compact(settings));
}

TEST_F(SettingsRoutesTest, TheStoredPasswordIsNeverHandedOutNorKeptInClear)
{
    start();
    const std::string password = "pa55-w0rd-Secret";
    Json::Value change;
    // The password travels as the integers of the UI cipher, the same form in which a client would
    // send it.
    change["Tessel.PasswordCipher"] = cipherOf(password);
    auto reply = put(change);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The reply and every read carry the cipher of the empty text.
    EXPECT_EQ(decipher(reply.json()["Tessel.PasswordCipher"]), "");
    Json::Value settings = getSettings();
    EXPECT_EQ(decipher(settings["Tessel.PasswordCipher"]), "");
    RV_1_1::String stored;
    // The encrypted read is the way to get the clear text from the application; it returns 0 on
    // success and fills the string given to it.
    ASSERT_EQ(app().getEncryptedAttrValue(Yx::APP_ATTR_TESSEL_PASSWORD_CIPHER, stored), 0);
    EXPECT_EQ(stored.stringUTF8(), password);

    // Writing back what was read keeps the password.
    settings.removeMember("NeedQuerySendUsageData");
    // The object sent back contains the cipher of the empty text, since that is what every read
    // hands out. The server has to take it as no change; otherwise any client that saves the whole
    // object would wipe the password.
    ASSERT_EQ(put(settings).status, 200);
    ASSERT_EQ(app().getEncryptedAttrValue(Yx::APP_ATTR_TESSEL_PASSWORD_CIPHER, stored), 0);
    EXPECT_EQ(stored.stringUTF8(), password);

    // Neither the store file, nor the log, nor the attribute hold it in clear.
    const std::string file = readFile(config() / "settings.json");
    // This comes before the search for the clear password: readFile returns an empty string for an
    // absent file, and the next check would then pass without having looked at anything.
    EXPECT_NE(file.find("TesselPasswordSealed"), std::string::npos);
    EXPECT_EQ(file.find(password), std::string::npos);
    // The ordinary read of the attribute must not give the clear text, unlike
    // getEncryptedAttrValue above.
    EXPECT_EQ(attrText(Yx::APP_ATTR_TESSEL_PASSWORD_CIPHER).find(password), std::string::npos);
    for (const auto& entry : host_->runtime().memoryLog()->entries())
        EXPECT_EQ(entry.text.find(password), std::string::npos) << entry.text;
    // The installation key is the user's only.
    EXPECT_EQ(fs::status(config() / "secret.key").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(fs::status(config() / "settings.json").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    // It survives a restart (sealed under the installation key), and a new one replaces it.
    start();
    // app() is called again and so reaches the new host, whose value can come only from the files
    // in the configuration folder.
    ASSERT_EQ(app().getEncryptedAttrValue(Yx::APP_ATTR_TESSEL_PASSWORD_CIPHER, stored), 0);
    EXPECT_EQ(stored.stringUTF8(), password);
    change["Tessel.PasswordCipher"] = cipherOf("another");
    ASSERT_EQ(put(change).status, 200);
    ASSERT_EQ(app().getEncryptedAttrValue(Yx::APP_ATTR_TESSEL_PASSWORD_CIPHER, stored), 0);
    EXPECT_EQ(stored.stringUTF8(), "another");
}

TEST_F(SettingsRoutesTest, ARestartKeepsWhatWasSet)
{
    start();
    Json::Value change;
    change["Language"] = "ja";
    change["LoadScanBehavior"] = 4;
    change["DefaultNavigationHandler"] = "Examine";
    change["IsCompassEnabled"] = true;
    change["Processing.FindMarker"] = true;
    change["ExportLengthUnit"] = "yd";
    // Indexing a null value with a number turns it into an array, so these three lines build
    // [0.25,0.5,0.75]. The fractions are exact in binary, which keeps the text comparison after
    // the restart free of rounding.
    change["OverviewMapBackgroundColor"][0] = 0.25;
    change["OverviewMapBackgroundColor"][1] = 0.5;
    change["OverviewMapBackgroundColor"][2] = 0.75;
    change["ScannerIPs"][0] = "10.1.1.1";
    ASSERT_EQ(put(change).status, 200);

    start();
    const Json::Value settings = getSettings();
    // The keys are taken from the change itself, so a setting added above is compared without
    // further edits.
    for (const std::string& key : change.getMemberNames()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(compact(settings[key]), compact(change[key]));
    }
}

TEST_F(SettingsRoutesTest, ConcurrentChangesAndReadsAllCompleteAndTheLastValuesStay)
{
    start();
    // Each thread has a key of its own. The threads compete for the server and the store, but the
    // last value of a key depends on one thread alone and is therefore known.
    const std::vector<std::string> keys = {"DefaultMovementSpeed", "AcceleratedMovementSpeed", "StereoEyeSeparation",
                                           "Report.PointErrorGood"};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const std::string& key : keys) {
        // The key is captured by value, giving the thread its own copy that doesn't depend on the
        // loop variable. The other names are captured by reference, which holds because the
        // threads are joined before the function ends.
        threads.emplace_back([&, key]() {
            // Starts at 1 because a movement speed of 0 is refused. The values run from 1/40 =
            // 0.025 to 20/40 = 0.5, the number expected after the restart.
            for (int i = 1; i <= 20; ++i) {
                Json::Value change;
                change[key] = i / 40.0;
                // Failures are counted here and checked once after the join. If the change fails,
                // the read is skipped and the round counts as one failure.
                if (put(change).status != 200 || send("GET", "/kv/v1/settings").status != 200)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    start(); // what was stored last is what a restart finds
    const Json::Value settings = getSettings();
    for (const std::string& key : keys)
        EXPECT_DOUBLE_EQ(settings[key].asDouble(), 0.5) << key;
}

TEST_F(SettingsRoutesTest, ACorruptStoreFileIsKeptAsideAndTheFactoryValuesUsed)
{
    // JSON that breaks off inside its nested objects, so it can't be parsed. The doubled
    // backslashes of the literal leave the escaped form in the file that JSON requires.
    const std::string garbage = "{\"Sections\": {\"HKEY_CURRENT_USER\\\\Software\\\\Halvex\\\\KAVEN\\\\Settings\": {";
    {
        // The inner block closes the stream before start(), so the server finds the complete text
        // on disk.
        std::ofstream out(config() / "settings.json");
        out << garbage;
    }
    start();
    EXPECT_EQ(getSettings()["Language"].asString(), "en");
    // The copy has to match byte for byte, so the user's old settings can still be recovered by
    // hand.
    EXPECT_EQ(readFile(config() / "settings.json.corrupt"), garbage);
    bool reported = false;
    // The log may contain other entries, so one is enough: it must have level 1 and name the file
    // kept aside.
    for (const auto& entry : host_->runtime().memoryLog()->entries())
        reported = reported || (entry.level == 1 && entry.text.find("settings.json.corrupt") != std::string::npos);
    EXPECT_TRUE(reported);

    // The store works on: a change is written to a new, readable file.
    Json::Value change;
    change["Language"] = "it";
    ASSERT_EQ(put(change).status, 200);
    // The restart proves that the new file can be read: the Italian setting can't come from the
    // factory values, which say en.
    start();
    EXPECT_EQ(getSettings()["Language"].asString(), "it");
}

TEST_F(SettingsRoutesTest, GlobalResetRestoresFactoryValuesEmptiesTheRecentListAndTellsTheUi)
{
    start();
    const Json::Value factory = getSettings();
    Json::Value change;
    change["Language"] = "de";
    change["LogEnabled"] = false;
    change["DefaultMovementSpeed"] = 3.0;
    change["IsCompassEnabled"] = true;
    change["Processing.FindPlanes"] = true;
    change["ExportLengthUnit"] = "km";
    change["Tessel.PasswordCipher"] = cipherOf("secret");
    ASSERT_EQ(put(change).status, 200);

    Yx::RecentFileList* recent = host_->runtime().appObject().getRecentFileList();
    ASSERT_NE(recent, nullptr);
    // An empty entry in the middle must not stop the emptying.
    for (const wchar_t* path : {L"/p/c.rvproj", L"", L"/p/b.rvproj", L"/p/a.rvproj"})
        recent->add(path);
    // Written to its file before the reset, so that readList below would bring the entries back if
    // the reset had emptied just the list in memory.
    ASSERT_TRUE(recent->writeList());

    auto store = host_->runtime().settingsStore();
    Json::Value other;
    other["Kept"] = true;
    // Three sections are planted directly in the store. The first lies outside the application's
    // keys and has to survive; the on-site compensation section and the one under the machine root
    // have to go.
    store->setSection(Yx::SettingsStore::CURRENT_USER, "Software\\Other", other);
    store->setSection(Yx::SettingsStore::CURRENT_USER, "Software\\Halvex\\OnSiteCompensation\\Settings\\Device", other);
    store->setSection(Yx::SettingsStore::LOCAL_MACHINE, "Software\\Halvex\\KAVEN\\Machine", other);
    // The plugin manager is shared by the whole process and may have counted resets of other
    // tests, so the difference is checked. The application belongs to this host, which is why its
    // own count must be exactly 1.
    const unsigned pluginResets = Yx::PluginManager::the()->settingsResetCount();

    auto reply = send("POST", "/kv/v1/globalreset");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(compact(reply.json()), "{}");

    Json::Value settings = getSettings();
    settings.removeMember("Tessel.PasswordCipher");
    Json::Value expected = factory;
    expected.removeMember("Tessel.PasswordCipher");
    EXPECT_EQ(compact(settings), compact(expected));
    RV_1_1::String password;
    // Read from the application directly, because the settings object shows the cipher of an empty
    // text even while a password is stored.
    EXPECT_EQ(app().getEncryptedAttrValue(Yx::APP_ATTR_TESSEL_PASSWORD_CIPHER, password), 0);
    EXPECT_TRUE(password.isEmpty());

    EXPECT_EQ(recent->getSize(), 0u);
    recent->readList();
    EXPECT_EQ(recent->getSize(), 0u); // also in its file

    bool announced = false;
    // The event must match in name, type and data at once. Other events may have been received
    // before or after it, so the result is gathered over the whole list.
    for (const auto& event : app().receivedUiEvents())
        announced = announced || (event.name == "UpdateRecentFileList" && event.mimeType == "application/json" &&
                                  std::string(event.data.begin(), event.data.end()) == "{}");
    EXPECT_TRUE(announced);
    // Announced events reach clients as notifications.
    EXPECT_NE(send("GET", "/kv/v1/notifications").body.find("UpdateRecentFileList"), std::string::npos);
    EXPECT_EQ(app().settingsResetCount(), 1u);
    EXPECT_EQ(Yx::PluginManager::the()->settingsResetCount(), pluginResets + 1);

    // Only the application's keys and the on-site compensation settings went.
    EXPECT_TRUE(store->section(Yx::SettingsStore::CURRENT_USER, "Software\\Other")["Kept"].asBool());
    // A null value and an empty object both have size 0, so the check holds whether the section
    // was removed or emptied.
    EXPECT_EQ(store->section(Yx::SettingsStore::CURRENT_USER, "Software\\Halvex\\OnSiteCompensation\\Settings\\Device")
                  .size(), 0u);
    EXPECT_EQ(store->section(Yx::SettingsStore::LOCAL_MACHINE, "Software\\Halvex\\KAVEN\\Machine").size(), 0u);

    // The reset settings are what a restart finds.
    start();
    EXPECT_EQ(getSettings()["Language"].asString(), "en");
    EXPECT_TRUE(getSettings()["LogEnabled"].asBool());
}

TEST_F(SettingsRoutesTest, GlobalResetWithoutAnApplicationKeyPathLeavesTheStoreRootAlone)
{
    start();
    auto store = host_->runtime().settingsStore();
    Json::Value other;
    other["Kept"] = true;
    store->setSection(Yx::SettingsStore::CURRENT_USER, "Software\\Other", other);
    store->setSection(Yx::SettingsStore::LOCAL_MACHINE, "Software\\Machine", other);
    // The first path is empty, the second is made of separators only; neither names a key. If the
    // reset deleted the tree at such a path, it would take the root and with it the sections of
    // other programs. The request is still answered with 200.
    for (const wchar_t* path : {L"", L"\\\\//\\"}) {
        app().setRegistryKeyPath(path);
        auto reply = send("POST", "/kv/v1/globalreset");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_TRUE(store->section(Yx::SettingsStore::CURRENT_USER, "Software\\Other")["Kept"].asBool());
        EXPECT_TRUE(store->section(Yx::SettingsStore::LOCAL_MACHINE, "Software\\Machine")["Kept"].asBool());
    }
    // The store refuses such a path on its own as well, for callers other than the reset.
    EXPECT_FALSE(store->deleteTree(Yx::SettingsStore::CURRENT_USER, "\\/"));
}

TEST_F(SettingsRoutesTest, GlobalResetWithoutPluginManagerStillResetsAndAnswers500)
{
    start();
    Json::Value change;
    change["Language"] = "de";
    ASSERT_EQ(put(change).status, 200);
    // The manager is remembered and put back right after the request, ahead of the checks, because
    // it is shared with the other tests of the process.
    Yx::PluginManager* plugins = Yx::PluginManager::the();
    Yx::PluginManager::setThe(nullptr);
    auto reply = send("POST", "/kv/v1/globalreset");
    Yx::PluginManager::setThe(plugins);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");
    // The 500 reports the absent plugin manager but doesn't mean that nothing happened: the
    // settings are back at their factory values all the same.
    EXPECT_EQ(getSettings()["Language"].asString(), "en");
}

} // namespace

// The cloud import's report file through the scripted file dialog, the
// names it suggests and the route class names of locate, and many clients
// driving one import at once.

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "Host/ui/Dialogs.h"
#include "Servex/cloud/CloudImportService.h"
#include "cloud/CloudImportFixture.h"

namespace importtest {

namespace {

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST_F(CloudImportTest, SaveReportAnswersFromTheDialogScript)
{
    ASSERT_EQ(toReport(), "ReportCreated");
    const fs::path dir = projectDir_ / "reports";
    fs::create_directories(dir);
    const fs::path script = dir / "answers.txt";
    std::ofstream(script) << (dir / "report.json").string() << "\n"
                          << (dir / "report.txt").string() << "\n"
                          << "cancel\n"
                          << "\n"
                          << (dir / "missing" / "report.json").string() << "\n"
                          << "/dev/full\n";
    setenv("KAVEN_DIALOG_SCRIPT", script.c_str(), 1);

    struct Case {
        const char* what;
        int status;
        int code; // of the failure, 0 for success
    };
    const std::vector<Case> cases = {{"json", 200, 0},      {"txt", 200, 0},          {"cancel", 200, 0},
                                     {"empty name", 500, 3}, {"unwritable", 500, 15}, {"full device", 500, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = route("save-report");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.code) {
            EXPECT_EQ(r.json()[0]["Code"].asInt(), c.code) << r.body;
        } else {
            EXPECT_EQ(r.json(), Json::Value(Json::objectValue));
        }
    }
    // Both file types hold the same styled JSON text; the import stays in its state.
    const std::string json = readFile(dir / "report.json");
    EXPECT_EQ(json, readFile(dir / "report.txt"));
    Json::Value report;
    ASSERT_TRUE(parse(json, report)) << json;
    EXPECT_NE(json.find("\n   \""), std::string::npos); // three-space indent
    EXPECT_EQ(report["TesselProjectId"].asString(), CLOUD_PROJECT);
    EXPECT_EQ(report["TesselUserName"].asString(), USER);
    EXPECT_EQ(report["TesselDomain"].asString(), peer_->root());
    EXPECT_EQ(report["LocalProjectName"].asString(), "Sample");
    EXPECT_EQ(report["Created"]["ClippingBox"].size(), 1u);
    EXPECT_TRUE(report["Failures"].isMember(ORPHAN));
    EXPECT_EQ(report["Date"].asString().size(), 10u);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(route("created-objects").status, 200);
    unsetenv("KAVEN_DIALOG_SCRIPT");
    // Without a script and an answerer the dialog is cancelled.
    EXPECT_EQ(route("save-report").json(), Json::Value(Json::objectValue));

    // The dialog is asked with the suggested name and both file types.
    Yx::DlgFilename::Options asked;
    Yx::DlgFilename::setAnswerer([&](const Yx::DlgFilename::Options& options) {
        asked = options;
        return std::nullopt;
    });
    EXPECT_EQ(route("save-report").status, 200);
    Yx::DlgFilename::setAnswerer(nullptr);
    EXPECT_EQ(asked.fileName.stringUTF8(), "tsl-import-report-" + std::string(CLOUD_PROJECT) + "-"
                                              + report["Date"].asString());
    ASSERT_EQ(asked.fileTypes.size(), 2u);
    EXPECT_EQ(asked.fileTypes[0].stringUTF8(), "Text (*.txt)\n*.txt");
    EXPECT_EQ(asked.defaultExtension.stringUTF8(), "txt");
}

TEST(CloudImportNames, ReportNamesAndRouteClassNames)
{
    using S = Yx::CloudImportService;
    EXPECT_EQ(S::defaultReportName(L"P", L"2024-03-05").stringUTF8(), "tsl-import-report-P-2024-03-05");
    EXPECT_EQ(S::defaultReportName(L"../a/b\\c", L"2024-03-05").stringUTF8(), "tsl-import-report-..abc-2024-03-05");
    for (auto [name, route] : {std::pair{L"ClippingBox", "clipping-box"}, std::pair{L"Transform", "transform"},
                               std::pair{L"", ""}, std::pair{L"PtSetObject", "pt-set-object"}})
        EXPECT_EQ(S::modelClassNameToRouteClassName(name).stringUTF8(), route);
    const Yx::Uuid id;
    // Percent-encoded parts; only https, or http on a loopback address.
    EXPECT_EQ(S::locateAddress(L"https://acme.example.com/", L"Odd&Class", id, L"p&q=1"),
              "https://acme.example.com/?v=op&t=p:default,c:object,m:t&op=op1&op1=t:odd%26-class,u:" + id.str()
                  + "&p=p%26q%3D1");
    for (const wchar_t* refused : {L"http://acme.example.com/", L"file:///etc/", L"javascript:alert(1)//", L"",
                                   L"http://127.evil.com/"})
        EXPECT_EQ(S::locateAddress(refused, L"Transform", id, L"p"), "") << RV_1_1::String(refused).stringUTF8();
    EXPECT_NE(S::locateAddress(L"http://127.0.0.1:8080/", L"Transform", id, L"p"), "");
}

TEST_F(CloudImportTest, ManyClientsStartingAndSelectingAtOnceKeepTheTreeWhole)
{
    // Clients start imports and walk them to the report while others start
    // again: each step either works or is refused, no object is lost or
    // made twice, and the server stays up.
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i] {
            while (!stop.load()) {
                if (i == 3) {
                    route("start");
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    continue;
                }
                route("start");
                route("login");
                route("select-project", project());
                route("select-filters", filters());
                route("objects-to-create");
                if (state(route("select-objects", deselect())) == "ReportCreated")
                    ++reports;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : clients)
        t.join();
    // A last import on its own completes; each cloud object that can be
    // made then exists exactly once, below its parent.
    EXPECT_EQ(toReport(), "ReportCreated");
    std::map<std::string, int> seen;
    for (const auto& o : get("/kv/v1/objects"))
        ++seen[o["Uuid"].asString()];
    for (const char* id : {FRAME, BOX, NOTE, CHILD, LATE, MULTI, TAGGED})
        EXPECT_EQ(seen[id], 1) << id;
    EXPECT_EQ(objectJson(BOX)["ParentUuid"].asString(), FRAME);
    RecordProperty("reports", reports.load());
}

} // namespace importtest

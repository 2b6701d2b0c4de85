// End to end: POST /kv/v1/dialogs/file, POST /kv/v1/open and
// POST /kv/v1/scans/{uuid}/unload.

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Host/ui/Dialogs.h"
#include "Host/ui/ProgressBar.h"
#include "Host/ui/ShellExecute.h"
#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller still gets
// a value.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Yx::StringToJson(text, v)) << text;
    return v;
}

void writeFile(const fs::path& file, const std::string& content, bool executable = false)
{
    // The temporary stream is closed at the end of this statement, so a script is complete and no
    // longer open for writing when it is run.
    std::ofstream(file, std::ios::binary) << content;
    if (executable)
        fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
}

// A scripted opener in `dir` that records its arguments, one a line, in
// the file it answers; installed as the opener program.
fs::path installRecordingOpener(const fs::path& dir)
{
    // The file appears only when the opener first runs, since the script appends with >>. Its path
    // sits between single quotes in the script, so it must not contain one.
    const fs::path record = dir / "opened.txt";
    const fs::path opener = dir / "opener.sh";
    writeFile(opener, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + record.string() + "'; done\n", true);
    Yx::Shell::setOpenerProgram(opener.string());
    return record;
}

class DialogOpenUnloadTest : public ObjectRoutesTest {
protected:
    void TearDown() override
    {
        // The answerer and the opener are set through static calls and outlive the test. The
        // answerer also refers to local variables of its test, so it has to go before another test
        // can show a dialog.
        Yx::DlgFilename::setAnswerer(nullptr);
        Yx::Shell::setOpenerProgram("");
        ObjectRoutesTest::TearDown();
    }
};

} // namespace

TEST_F(DialogOpenUnloadTest, FileDialogTakesTheOptionsAndAnswersTheChoice)
{
    // One request body with a single fault, and the Type and Name expected in the Cause of the
    // reply.
    struct Bad {
        std::string body, type, name;
    };
    // An index of 2.0 is refused although its value is whole, and 3000000000 lies above
    // 2147483647, the largest 32-bit signed number.
    const std::vector<Bad> bad = {
        {"{}", "MissingElementError", "OpenFlag"},
        {R"({"OpenFlag": "true"})", "InvalidValueError", "OpenFlag"},
        {R"({"OpenFlag": true, "BrowseDir": 1})", "InvalidValueError", "BrowseDir"},
        {R"({"OpenFlag": true, "FileTypes": 3})", "InvalidValueError", "FileTypes"},
        {R"({"OpenFlag": true, "FileTypeIndex": 2.0})", "InvalidValueError", "FileTypeIndex"},
        {R"({"OpenFlag": true, "FileTypeIndex": 3000000000})", "InvalidValueError", "FileTypeIndex"},
        {R"({"OpenFlag": true, "Title": false})", "InvalidValueError", "Title"},
    };
    int shown = 0;
    Yx::DlgFilename::Options seen;
    std::vector<RV_1_1::String> answer;
    // Takes the place of the dialog: it counts the call, keeps the options for the checks below
    // and returns what `answer` holds at that time. An empty `answer` means the user cancelled.
    Yx::DlgFilename::setAnswerer([&](const Yx::DlgFilename::Options& o) -> std::optional<std::vector<RV_1_1::String>> {
        ++shown;
        seen = o;
        if (answer.empty())
            return std::nullopt;
        return answer;
    });
    for (const auto& c : bad) {
        SCOPED_TRACE(c.body);
        auto r = call("POST", "/kv/v1/dialogs/file", parse(c.body));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["Cause"]["Type"], c.type);
        EXPECT_EQ(r.json()["Cause"]["Name"], c.name);
    }
    EXPECT_EQ(shown, 0); // nothing shown after a fault

    // Cancelled: {}.
    auto r = call("POST", "/kv/v1/dialogs/file",
                  parse(R"({"OpenFlag": false, "BrowseDir": true, "FileTypes": [], "Key": "Open", "Title": "Pick",
                            "FileTypeIndex": 2, "ReadOnly": true})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), object());
    EXPECT_FALSE(seen.open);
    EXPECT_TRUE(seen.browseDirectory);
    EXPECT_TRUE(seen.fileTypes.empty());
    // The key "Open" leads to no client GUID here, whereas "save" further down selects
    // LAST_DIR_SAVE.
    EXPECT_FALSE(seen.clientGuid.has_value());
    EXPECT_EQ(seen.title.stringUTF8(), "Pick");
    EXPECT_EQ(seen.fileTypeIndex, 2);
    // The request's ReadOnly arrives under this name, with the value unchanged.
    EXPECT_TRUE(seen.noReadOnlyReturn);

    answer = {RV_1_1::String::fromUTF8("/data/scan \xc3\xa4.ply")};
    r = call("POST", "/kv/v1/dialogs/file", parse(R"({"OpenFlag": true, "FileTypes": "PLY|*.ply", "Key": "save"})"));
    EXPECT_EQ(r.json(), parse(R"({"FilePath": "/data/scan \u00e4.ply"})"));
    EXPECT_EQ(seen.clientGuid, Yx::DlgFilename::LAST_DIR_SAVE);
    ASSERT_EQ(seen.fileTypes.size(), 1u);
    // The answerer still returns one file, but with MultiSelection the reply holds an array, even
    // for a single path.
    r = call("POST", "/kv/v1/dialogs/file", parse(R"({"OpenFlag": true, "MultiSelection": true})"));
    EXPECT_EQ(r.json(), parse(R"({"FilePath": ["/data/scan \u00e4.ply"]})"));

    // The headless host answers every dialog as cancelled.
    Yx::DlgFilename::setAnswerer(nullptr);
    EXPECT_EQ(call("POST", "/kv/v1/dialogs/file", parse(R"({"OpenFlag": true})")).json(), object());
}

TEST_F(DialogOpenUnloadTest, OpenRunsTheOpenerForDocumentsButNeverPrograms)
{
    // The files below differ in what marks them as programs, so that each refusal has its own
    // cause. For instance, script.txt has only its "#!" line, without an execute bit, while run.py
    // and run.sh have only their extension.
    const fs::path dir = projectDir_ / "open-test";
    fs::create_directories(dir);
    const fs::path record = installRecordingOpener(dir);

    writeFile(dir / "report.pdf", "%PDF-1.4\n");
    writeFile(dir / "tool.sh", "#!/bin/sh\necho hi\n", true);
    writeFile(dir / "script.txt", "#!/bin/sh\necho hi\n");
    // The literal is split because the E of ELF would otherwise be read as another hex digit of
    // \x7f. The length is 1 + 3 + 3 = 7 bytes.
    writeFile(dir / "binary.dat", std::string("\x7f" "ELF\x02\x01\x01", 7));
    // The capital D checks that the extension is recognised whatever its case.
    writeFile(dir / "app.Desktop", "[Desktop Entry]\nExec=xterm\n");
    writeFile(dir / "tool.jar", "PK\x03\x04");
    writeFile(dir / "setup.exe", "MZ");
    writeFile(dir / "run.py", "import os\n");
    writeFile(dir / "run.sh", "echo hi\n");
    // The link's name looks like a document but its target is a desktop entry. The refusal
    // expected below means that the target decides, and the next link shows the same for a
    // permitted file.
    fs::create_symlink(dir / "app.Desktop", dir / "disguised.pdf");
    fs::create_symlink(dir / "report.pdf", dir / "link-to-report.pdf");
    // A plain open of a FIFO for reading waits until a writer comes, so a check that simply opened
    // this path would hang the request.
    ASSERT_EQ(mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);

    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    // The order matters: the three cases with status 200 are the report, the folder and the link,
    // and the opener's record is compared with them in that sequence.
    const std::vector<Case> cases = {
        {(dir / "report.pdf").string(), 200, ""},
        {dir.string(), 200, ""},
        {(dir / "tool.sh").string(), 400, "NotAllowedError"},
        {(dir / "script.txt").string(), 400, "NotAllowedError"},
        {(dir / "binary.dat").string(), 400, "NotAllowedError"},
        {(dir / "app.Desktop").string(), 400, "NotAllowedError"},
        {(dir / "missing.pdf").string(), 400, "InvalidValueError"},
        {(dir / "tool.jar").string(), 400, "NotAllowedError"},
        {(dir / "setup.exe").string(), 400, "NotAllowedError"},
        {(dir / "run.py").string(), 400, "NotAllowedError"},
        {(dir / "run.sh").string(), 400, "NotAllowedError"},
        {(dir / "disguised.pdf").string(), 400, "NotAllowedError"},
        {(dir / "pipe.pdf").string(), 400, "NotAllowedError"},
        {(dir / "link-to-report.pdf").string(), 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Json::Value body;
        body["Path"] = c.path;
        auto r = call("POST", "/kv/v1/open", body);
        EXPECT_EQ(r.status, c.status);
        if (!c.type.empty()) {
            EXPECT_EQ(r.json()["Cause"]["Type"], c.type);
        }
    }
    // The opener gets the resolved path: the link opens the file it names.
    std::ifstream in(record);
    // Reading the record straight after the last reply relies on the opener having finished by the
    // time a request is answered.
    std::string first, second, third, extra;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    // The expected paths go through canonical() too, since the temporary directory may itself be
    // reached through a link.
    EXPECT_EQ(first, fs::canonical(dir / "report.pdf").string());
    EXPECT_EQ(second, fs::canonical(dir).string());
    EXPECT_EQ(third, fs::canonical(dir / "report.pdf").string());
    EXPECT_FALSE(std::getline(in, extra)); // nothing else was opened

    EXPECT_EQ(call("POST", "/kv/v1/open", object()).json()["Cause"]["Type"], "MissingElementError");
    EXPECT_EQ(call("POST", "/kv/v1/open", parse(R"({"Path": 3})")).json()["Cause"]["Name"], "Path");

    // A failing opener, or none installed: the open fails.
    writeFile(dir / "fail.sh", "#!/bin/sh\nexit 4\n", true);
    // The document is one that opened successfully above, so the opener alone causes the error. An
    // exit status of 4 and a program that does not exist are reported alike, both against "Path".
    for (const fs::path& program : {dir / "fail.sh", dir / "no-such-opener"}) {
        Yx::Shell::setOpenerProgram(program.string());
        Json::Value body;
        body["Path"] = (dir / "report.pdf").string();
        auto r = call("POST", "/kv/v1/open", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["Cause"]["Type"], "InvalidValueError");
        EXPECT_EQ(r.json()["Cause"]["Name"], "Path");
    }
}

// A link swapped between a document and a script while opens run: what
// the opener gets is always the document that was checked, never the script.
TEST_F(DialogOpenUnloadTest, OpenHandsTheOpenerTheFileItChecked)
{
    const fs::path dir = projectDir_ / "open-race";
    fs::create_directories(dir);
    const fs::path record = installRecordingOpener(dir);
    writeFile(dir / "report.pdf", "%PDF-1.4\n");
    // The name ends in .pdf like the document's, so the name alone cannot give the script away.
    writeFile(dir / "evil.pdf", "#!/bin/sh\necho owned\n", true);
    const fs::path link = dir / "doc.pdf";
    fs::create_symlink(dir / "report.pdf", link);

    std::atomic<bool> stop{false};
    // Keeps changing the link while the main thread sends requests, so that a swap can fall
    // between the host's check and the start of the opener.
    std::thread swapper([&] {
        bool evil = false;
        while (!stop) {
            // The new link is made under a second name and then renamed over the old one, so the
            // tested path exists at each moment. Removing and creating it in place would leave
            // gaps in which it is missing.
            const fs::path next = dir / "next.pdf";
            std::error_code ec;
            fs::remove(next, ec);
            fs::create_symlink(evil ? dir / "evil.pdf" : dir / "report.pdf", next, ec);
            fs::rename(next, link, ec); // atomic swap of the link
            evil = !evil;
        }
    });
    int opened = 0;
    for (int i = 0; i < 60; ++i) {
        Json::Value body;
        body["Path"] = link.string();
        const int status = call("POST", "/kv/v1/open", body).status;
        // Either status is right, depending on where the link pointed when the host looked. What
        // matters is the record, which is compared below.
        EXPECT_TRUE(status == 200 || status == 400) << status;
        opened += status == 200;
    }
    // The flag has to be set before the join, as the swapper's loop ends only on it.
    stop = true;
    swapper.join();
    std::ifstream in(record);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line, fs::canonical(dir / "report.pdf").string());
        ++lines;
    }
    // Each 200 must have left one line and each 400 none. If 35 of the 60 requests succeed, the
    // record has 35 lines, so an opener that was refused a file or run twice would show.
    EXPECT_EQ(lines, opened);
}

TEST_F(DialogOpenUnloadTest, UnloadDropsPointsThatAReadBringsBack)
{
    const Json::Value scanJson = find("PtSetObject");
    Yx::Uuid id;
    ASSERT_TRUE(id.fromStr(scanJson["Uuid"].asString()));
    // The test holds the same object that the routes act on, so it can compare the object's state
    // with what the host answers.
    auto scan = RV_1_1::dynamicCast<Yx::PtSetObject>(context()->findObject(id));
    ASSERT_TRUE(scan);
    // Held across the unload, so the points read again later can be compared with the first ones.
    const auto points = scan->points();
    ASSERT_TRUE(points);
    const std::string url = "/kv/v1/scans/" + scanJson["Uuid"].asString() + "/unload";
    const std::string objectUrl = "/kv/v1/objects/" + scanJson["Uuid"].asString();
    EXPECT_TRUE(call("GET", objectUrl).json()["IsLoaded"].asBool());

    // The body is a JSON null here and an empty object in the later calls; the route accepts both.
    auto r = call("POST", url, Json::Value());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), object());
    EXPECT_FALSE(scan->isLoaded());
    EXPECT_FALSE(call("GET", objectUrl).json()["IsLoaded"].asBool());
    // Asking for the points is enough to load them again; no separate load call is made. The
    // comparison is by content, not by pointer.
    const auto again = scan->points();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *points);

    // The three ids are text that is not a UUID, the UUID of an object that is not a scan, and a
    // fresh UUID that belongs to nothing. They all give 404.
    for (const std::string& bad : {std::string("nope"), uuidOf("PtSetFolder"), Yx::Uuid::generate().str()}) {
        EXPECT_EQ(call("POST", "/kv/v1/scans/" + bad + "/unload", object()).status, 404) << bad;
    }

    // Points changed and not saved stay: the host refuses, the block is left.
    scan->setPoints(points);
    // Setting the points counts as a change even though they equal the old ones: nothing compares
    // the content before the unload is refused.
    r = call("POST", url, object());
    // The refusal is a 500 here, although the open route answers 400 for the same error type.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["Cause"]["Type"], "NotAllowedError");
    EXPECT_NE(r.json()["Cause"]["Message"].asString().find("unsaved"), std::string::npos) << r.body;
    EXPECT_TRUE(scan->isLoaded());
    // A refused unload must also release any block it put on the progress bar; a depth above 0
    // would remain after the request.
    EXPECT_EQ(host_->runtime().progressBar().globalBlockDepth(), 0);
}

} // namespace objecttests

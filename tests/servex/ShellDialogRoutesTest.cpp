// End-to-end tests of help, the colour dialog and the usage-data choice,
// with the shell's open and the colour dialog scripted.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/AttrTable.h"
#include "Host/base/ShellOpen.h"
#include "Host/ui/ColorDialog.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using testsupport::ServexHost;

namespace {

// Records what it is asked to open; answers as told.
class RecordingOpener : public Yx::ShellOpener {
public:
    // The target is recorded even when the opening is refused, and `error` is written only then.
    bool open(const fs::path& target, std::string& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened.push_back(target);
        if (!succeed)
            error = "refused";
        return succeed;
    }
    // Guards the list against overlapping calls. The tests read the list without it, after the
    // reply to their request has arrived.
    std::mutex mutex;
    std::vector<fs::path> opened;
    bool succeed = true;
};

// Records the starting colour; confirms with `answer` or cancels.
class ScriptedColorDialog : public Yx::ColorDialog {
public:
    // `color` is both input and output. The start is recorded before the answer overwrites it, and
    // a cancelled dialog leaves it unchanged.
    bool choose(uint32_t& color) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts.push_back(color);
        if (!confirm)
            return false;
        color = answer;
        return true;
    }
    std::mutex mutex;
    std::vector<uint32_t> starts;
    bool confirm = true;
    // Packed with red in the lowest byte, then green, then blue.
    uint32_t answer = 0;
};

// The content does not matter; only the path is compared.
void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "help";
}

// The scripted opener and dialog are installed for the whole process, while the fixture keeps its
// own pointers to them, so a test can change their behaviour and read their records between
// requests.
class ShellDialogRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("servex-shell-dialogs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        Yx::ShellOpener::setCurrent(opener_);
        Yx::ColorDialog::setCurrent(dialog_);
    }
    void TearDown() override
    {
        // The host stops before the scripted objects are withdrawn, so no request can meet a
        // half-dismantled setup.
        host_.reset();
        Yx::ShellOpener::setCurrent(nullptr);
        Yx::ColorDialog::setCurrent(nullptr);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void start(const std::string& appName = "KAVEN")
    {
        // Unlike a plain assignment, this ends the old host before the new one is built, which
        // lets a test restart on the same folders.
        host_.reset();
        ServexHost::Options options;
        options.appName = appName;
        options.programDir = root_ / "program";
        // The configuration folder lies under root_ and outlives the host, so settings carry over
        // from one start() to the next within a test.
        options.configDir = root_ / "config";
        host_ = std::make_unique<ServexHost>(options);
    }
    testsupport::HttpResponse post(const std::string& path, const std::string& body = "")
    {
        return testsupport::httpRequest("POST", host_->url(path), body, {"Content-Type: application/json"});
    }
    // Must match the place where the host looks for its help files, as the tests compare whole
    // paths.
    fs::path helpFile(bool alternative) const
    {
        return root_ / "program" / "Help" / "1033" / (alternative ? "HelpAlternative.pdf" : "Help.pdf");
    }

    fs::path root_;
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    std::shared_ptr<ScriptedColorDialog> dialog_ = std::make_shared<ScriptedColorDialog>();
    std::unique_ptr<ServexHost> host_;
};

} // namespace

TEST_F(ShellDialogRoutesTest, HelpOpensTheHelpFileOfTheApplication)
{
    start();
    // No help file: 500 with the unexpected error; nothing is opened.
    auto reply = post("/kv/v1/help");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");
    // The failure has to come before the shell is involved, so the opener has recorded nothing.
    EXPECT_TRUE(opener_->opened.empty());

    touch(helpFile(false));
    // With both files present, the path that is opened shows which one was chosen. The host is
    // already running, so the files are looked up on each request.
    touch(helpFile(true));
    reply = post("/kv/v1/help");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    ASSERT_EQ(opener_->opened.size(), 1u);
    EXPECT_EQ(opener_->opened.back(), helpFile(false));

    // Attribute 167 asks for the alternative file.
    host_->runtime().app().ensureAttribute(Yx::APP_ATTR_ALTERNATE_HELP)->setValue(true);
    EXPECT_EQ(post("/kv/v1/help").status, 200);
    EXPECT_EQ(opener_->opened.back(), helpFile(true));

    // A file the desktop cannot open: 500 with the unsupported error.
    opener_->succeed = false;
    // The file is still there and only the opener refuses, which gives a different error type from
    // a missing file.
    reply = post("/kv/v1/help");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnsupportedError");
}

TEST_F(ShellDialogRoutesTest, PellorModelerAlwaysOpensTheAlternativeHelp)
{
    touch(helpFile(false));
    touch(helpFile(true));
    start("Pellor Modeler");
    // The attribute is explicitly false, so only the application's name can lead to the
    // alternative file.
    host_->runtime().app().ensureAttribute(Yx::APP_ATTR_ALTERNATE_HELP)->setValue(false);
    EXPECT_EQ(post("/kv/v1/help").status, 200);
    ASSERT_EQ(opener_->opened.size(), 1u);
    EXPECT_EQ(opener_->opened.back(), helpFile(true));
}

TEST_F(ShellDialogRoutesTest, ColorDialogStartsFromTheGivenColourAndAnswersTheChosenOne)
{
    start();
    // Shifts bind tighter than |, so this is 0x1E140A: red 10, green 20 and blue 30, from the low
    // byte up.
    dialog_->answer = 10 | 20 << 8 | 30 << 16;
    // No colour is given, so the dialog starts from the default, checked below as white.
    auto reply = post("/kv/v1/dialogs/color", "{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"Color":[10,20,30]})");
    reply = post("/kv/v1/dialogs/color", R"({"Color": [255, 0, 0]})");
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(dialog_->starts.size(), 2u);
    EXPECT_EQ(dialog_->starts[0], 0xFFFFFFu); // white
    // Red 255 sits in the lowest byte, so [255, 0, 0] becomes 0x0000FF.
    EXPECT_EQ(dialog_->starts[1], 0x0000FFu); // pure red

    // Out of range, negative, fractional, too few, too many, not an array, a boolean channel and
    // null. A null colour is refused, while a missing one means the default.
    const char* refused[] = {
        R"({"Color": [256, 0, 0]})", R"({"Color": [-1, 0, 0]})", R"({"Color": [1.5, 0, 0]})",
        R"({"Color": [0, 0]})",      R"({"Color": [0, 0, 0, 0]})", R"({"Color": "red"})",
        R"({"Color": [true, 0, 0]})", R"({"Color": null})",
    };
    for (const char* body : refused) {
        reply = post("/kv/v1/dialogs/color", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "InvalidValueError") << body;
        EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), "Color") << body;
    }
    EXPECT_EQ(dialog_->starts.size(), 2u); // refused bodies open no dialog

    // Cancelling is reported as an error reply and not as an empty success.
    dialog_->confirm = false;
    reply = post("/kv/v1/dialogs/color", "{}");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "CancellationError");
}

TEST_F(ShellDialogRoutesTest, TheHostProgramsColourDialogCancels)
{
    // SetUp installed the scripted dialog; removing it before the host starts leaves the host
    // program's own one to answer.
    Yx::ColorDialog::setCurrent(nullptr);
    start();
    auto reply = post("/kv/v1/dialogs/color", R"({"Color": [1, 2, 3]})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "CancellationError");
}

TEST_F(ShellDialogRoutesTest, UsageDataChoiceIsStoredOnlyFromABoolean)
{
    start();
    // Reads through the fixture's host_ at each call, so it still works after start() has replaced
    // the host.
    auto usage = [&]() { return Yx::getAttr<int>(host_->runtime().app(), Yx::APP_ATTR_GENERAL_SEND_USAGE_DATA); };
    auto reply = post("/kv/v1/logglyoptchoice", R"({"Enabled": true})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    // The stored 1 is the baseline for the refusals: a body read as false would turn it into 0.
    EXPECT_EQ(usage(), 1);

    // Not a boolean: refused and nothing recorded ("false" must never read as consent).
    for (const char* body : {R"({"Enabled": "false"})", R"({"Enabled": "true"})", R"({"Enabled": 0})",
                             R"({"Enabled": null})", R"({"Enabled": []})"}) {
        reply = post("/kv/v1/logglyoptchoice", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "InvalidValueError") << body;
        EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), "Enabled") << body;
        EXPECT_EQ(usage(), 1) << body;
    }
    // No choice given: 500 with {}, the host is not asked.
    for (const char* body : {"{}", "[]", ""}) {
        // An empty object, an array and an empty body all count as giving no choice, which is
        // answered differently from a wrong value under "Enabled".
        reply = post("/kv/v1/logglyoptchoice", body);
        EXPECT_EQ(reply.status, 500) << body;
        EXPECT_EQ(reply.body, "{}") << body;
    }

    EXPECT_EQ(post("/kv/v1/logglyoptchoice", R"({"Enabled": false})").status, 200);
    // The choice is kept in the settings across a restart.
    start();
    // The new host has loaded the 0 from the shared configuration folder.
    EXPECT_EQ(usage(), 0);
    auto settings = testsupport::httpRequest("GET", host_->url("/kv/v1/settings")).json();
    EXPECT_EQ(settings["SendUsageData"], Json::Value(false));
    // Declining is a choice too: once false is stored, the settings no longer ask for the question
    // to be put.
    EXPECT_EQ(settings["NeedQuerySendUsageData"], Json::Value(false));
}

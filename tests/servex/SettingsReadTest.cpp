// GET /kv/v1/settings writes its reply as JSON text directly: the reply
// reads as the settings object the service's map holds, and a change is
// seen by the next read at once, also while many clients read.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CompactJson.h"
#include "Host/project/SampleProject.h"
#include "Servex/shell/SettingsService.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using shelltest::compact;
using testsupport::ServexHost;

namespace {

// Each test runs twice, with the parameter choosing whether the host opens a sample project. Every
// run gets its own host over a fresh config directory, so settings put by one test do not reach
// the next. send() goes through HTTP while fromMap() asks the service inside this process, which
// gives the tests two views to compare.
class SettingsRead : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart; remove_all clears what
        // an earlier run with the same id may have left.
        root_ = fs::temp_directory_path() / ("servex-settings-read-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "config");
        ServexHost::Options options{"KAVEN", {}, root_ / "config"};
        if (GetParam()) {
            // A failure here leaves SetUp before host_ exists; gtest then skips the test body but
            // still runs TearDown, which copes with a null host_.
            ASSERT_EQ(Yx::SampleProject::write(root_ / "project"), nullptr);
            options.project = root_ / "project";
        }
        host_ = std::make_unique<ServexHost>(options);
    }
    void TearDown() override
    {
        // The host goes first because its config and project directories lie under root_. The
        // error_code overload keeps a failed removal from throwing.
        host_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    testsupport::HttpResponse send(const std::string& method, const std::string& body = "")
    {
        return testsupport::httpRequest(method, host_->url("/kv/v1/settings"), body, {"Content-Type: application/json"});
    }

    // The settings object as the service's map holds it.
    static Json::Value fromMap()
    {
        auto service = Yx::ServiceLocator::getService<Yx::ISettingsService>();
        Yx::SettingsMap map;
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(service->getSettings(map, false), nullptr);
        Json::Value object(Json::objectValue);
        for (auto& [key, value] : map)
            object[key.stringUTF8()] = value;
        return object;
    }

    fs::path root_;
    std::unique_ptr<ServexHost> host_;
};

TEST_P(SettingsRead, TheReplyReadsAsTheServicesSettingsObject)
{
    // Numbers that print differently in every form, texts that need escapes.
    Json::Value change;
    // 0.30000000000000004 needs 17 significant digits and 2.5e-320 is subnormal. 5.0 must come
    // back with its fraction: a plain 5 parses as an integer, which Json::Value does not count as
    // equal to a real.
    for (double d : {0.1, 1e-7, 123456.789, 1e300, 0.30000000000000004, 5.0, 2.5e-320})
        change["SphereRadii"].append(d);
    // Holds UTF-8 sequences of two, three and four bytes. The space after \x1f ends that escape;
    // without it the "e" of "end" would be taken as another hex digit.
    change["Tessel.Username"] = std::string("a\"b\\c/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n\t\x01\x1f end");
    change["Tessel.Domain"] = "";
    change["DefaultMovementSpeed"] = 1e-3;
    auto reply = send("PUT", compact(change));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");

    for (const auto& got : {reply, send("GET")}) {
        ASSERT_EQ(got.status, 200);
        Json::Value settings = got.json();
        ASSERT_TRUE(settings.isObject()) << got.body;
        Json::Value expected = fromMap();
        // A fresh cipher of the empty text each time.
        EXPECT_EQ(settings["Tessel.PasswordCipher"].size(), expected["Tessel.PasswordCipher"].size());
        // The two ciphers differ in value, so only their sizes are compared and the member is
        // dropped before the objects are.
        settings.removeMember("Tessel.PasswordCipher");
        expected.removeMember("Tessel.PasswordCipher");
        EXPECT_EQ(settings, expected) << compact(settings) << "\n" << compact(expected);
        EXPECT_EQ(settings["SphereRadii"], change["SphereRadii"]);
        EXPECT_EQ(settings["Tessel.Username"], change["Tessel.Username"]);
    }
}

TEST_P(SettingsRead, AChangeIsSeenByTheNextReadAtOnce)
{
    // The highest value whose PUT has been answered. With 7 here a reader may get 7, or 8 if the
    // next PUT is under way, but 6 is stale.
    std::atomic<int> committed{0};
    std::atomic<bool> stop{false};
    std::atomic<int> stale{0}, failed{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                // Must be loaded before the request goes out; loaded afterwards, it could already
                // hold a value newer than a correct reply.
                const int before = committed.load();
                auto reply = send("GET");
                if (reply.status != 200) {
                    ++failed;
                    continue;
                }
                ++reads;
                if (reply.json()["AcceleratedMovementSpeed"].asDouble() < before)
                    ++stale;
            }
        });
    for (int i = 1; i <= 60; ++i) {
        Json::Value change;
        change["AcceleratedMovementSpeed"] = i;
        auto reply = send("PUT", compact(change));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["AcceleratedMovementSpeed"].asDouble(), i);
        // Stored only after the reply, so readers never expect a value the server has not
        // confirmed.
        committed = i;
        // The writer's own next read, too.
        EXPECT_EQ(send("GET").json()["AcceleratedMovementSpeed"].asDouble(), i);
    }
    stop = true;
    // The readers use this function's locals by reference, and the counters are final only once
    // all have been joined.
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // Without a single successful read, the zero stale count would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutProject, SettingsRead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ProjectOpen" : "NoProject";
                         });

} // namespace

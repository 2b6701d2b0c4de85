// Requests that take the host's model locks in different combinations, run
// against each other over the real server with a project open: none of them
// may wait for ever on another.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ObjectRoutesFixture.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {

class LockOrderRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        projectDir_ = fs::temp_directory_path() / ("servex-locks-" + std::to_string(::getpid()));
        fs::remove_all(projectDir_);
        fs::copy(objecttests::sampleProject(), projectDir_, fs::copy_options::recursive);
        testsupport::ServexHost::Options options;
        options.project = projectDir_;
        host_ = std::make_unique<testsupport::ServexHost>(options);
        ASSERT_NE(host_->runtime().models().context(Yx::Models::CURRENT), nullptr);
    }
    void TearDown() override
    {
        host_.reset();
        std::error_code ec;
        fs::remove_all(projectDir_, ec);
    }

    using Request = std::function<testsupport::HttpResponse(testsupport::HttpClient&, int)>;

    // Runs each request in a loop of its own for `duration`; every request
    // must be answered with 200 within its time-out. A request left
    // unanswered means the server waits on itself: tearing it down would
    // then hang too, so the test program ends at once.
    void runAgainstEachOther(const std::vector<Request>& requests, std::chrono::milliseconds duration)
    {
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::atomic<int> unanswered{0};
        std::vector<std::thread> loops;
        for (const Request& request : requests) {
            loops.emplace_back([&, request] {
                testsupport::HttpClient client;
                for (int i = 0; !stop.load(); ++i) {
                    const testsupport::HttpResponse reply = request(client, i);
                    if (reply.status == 200) {
                        ++answered;
                        continue;
                    }
                    if (reply.status == 0)
                        ++unanswered;
                    ADD_FAILURE() << "status " << reply.status << " " << reply.error << " " << reply.body;
                    stop = true;
                }
            });
        }
        std::this_thread::sleep_for(duration);
        stop = true;
        for (auto& loop : loops)
            loop.join();
        if (unanswered.load() > 0) {
            std::fprintf(stderr, "a request was not answered: the server is deadlocked\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
        EXPECT_GT(answered.load(), 0);
    }

    std::string url(const std::string& path) const { return host_->url(path); }

    fs::path projectDir_;
    std::unique_ptr<testsupport::ServexHost> host_;
};

const std::vector<std::string> kJson = {"Content-Type: application/json"};

TEST_F(LockOrderRoutesTest, UsageDataChoiceAndSettingsChangesNeverWaitOnEachOther)
{
    const Request optIn = [this](testsupport::HttpClient& client, int i) {
        return client.request("POST", url("/kv/v1/logglyoptchoice"),
                              i % 2 ? R"({"Enabled": true})" : R"({"Enabled": false})", kJson, 5000);
    };
    const Request settings = [this](testsupport::HttpClient& client, int i) {
        return client.request("PUT", url("/kv/v1/settings"),
                              "{\"DefaultMovementSpeed\": " + std::to_string(1 + i % 7) + "}", kJson, 5000);
    };
    runAgainstEachOther({optIn, settings, optIn, settings}, std::chrono::seconds(3));
}

// A commit changes the repository's revision metadata on the UI thread while
// the current-project route reads it: in the ThreadSanitizer build a data
// race when either side goes without the model lock. Every commit counts.
TEST_F(LockOrderRoutesTest, CommitsAndCurrentProjectReadsRunTogether)
{
    const auto lastRevision = [this] {
        return testsupport::httpRequest("GET", url("/kv/v1/projects/current")).json()["LastRevision"].asUInt();
    };
    const unsigned before = lastRevision();
    std::atomic<unsigned> commits{0};
    const Request commit = [&, this](testsupport::HttpClient& client, int i) {
        testsupport::HttpResponse reply =
            client.request("POST", url("/kv/v1/project/save"),
                           R"({"ShowDialog": false, "Message": "commit )" + std::to_string(i) + "\"}", kJson, 10000);
        if (reply.status == 200)
            ++commits;
        return reply;
    };
    const Request read = [this](testsupport::HttpClient& client, int) {
        return client.request("GET", url("/kv/v1/projects/current"), "", {}, 5000);
    };
    runAgainstEachOther({commit, read, read}, std::chrono::seconds(2));
    EXPECT_GT(commits.load(), 0u);
    EXPECT_EQ(lastRevision(), before + commits.load());
}

// The routes that take the lock over all contexts (settings, usage-data
// choice, global reset, news dismissal) beside routes that read and change
// the open project's tree under its model lock.
TEST_F(LockOrderRoutesTest, SettingsAndNewsRoutesRunBesideModelWork)
{
    const Request reset = [this](testsupport::HttpClient& client, int) {
        return client.request("POST", url("/kv/v1/globalreset"), "", {}, 10000);
    };
    const Request dismiss = [this](testsupport::HttpClient& client, int i) {
        char id[40];
        std::snprintf(id, sizeof id, "{00000000-0000-4000-8000-%012d}", i);
        return client.request("DELETE", url(std::string("/kv/v1/news/") + id), "", {}, 5000);
    };
    const Request settings = [this](testsupport::HttpClient& client, int i) {
        return i % 2 ? client.request("GET", url("/kv/v1/settings"), "", {}, 5000)
                     : client.request("PUT", url("/kv/v1/settings"), R"({"LogEnabled": true})", kJson, 5000);
    };
    const Request optIn = [this](testsupport::HttpClient& client, int i) {
        return client.request("POST", url("/kv/v1/logglyoptchoice"), i % 2 ? R"({"Enabled": true})" : R"({"Enabled": false})",
                              kJson, 5000);
    };
    const Request objects = [this](testsupport::HttpClient& client, int i) {
        return i % 2 ? client.request("GET", url("/kv/v1/objects"), "", {}, 5000)
                     : client.request("POST", url("/kv/v1/objects"),
                                      R"({"Class": "Folder", "Name": "F)" + std::to_string(i) + "\"}", kJson, 5000);
    };
    runAgainstEachOther({reset, dismiss, settings, optIn, objects}, std::chrono::seconds(3));
}

} // namespace

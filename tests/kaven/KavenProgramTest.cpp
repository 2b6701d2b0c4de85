// The host program itself: started as a process on a free loopback port with
// folders of the test's own, asked over HTTP, stopped with SIGTERM.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "servex/CompactJson.h"
#include "servex/FeedServer.h"
#include "support/TestHttp.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// One running kaven; its port once it prints that it listens.
class Kaven {
public:
    explicit Kaven(const std::vector<std::string>& arguments)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> args{KAVEN_PROGRAM, "--port", "0"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KAVEN_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }

    ~Kaven()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // Waits for the "listening on" line; 0 when it does not come in time.
    uint16_t waitForPort(std::chrono::seconds limit)
    {
        const std::string marker = "listening on http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            const size_t at = output_.find(marker);
            if (at != std::string::npos && output_.find('\n', at) != std::string::npos)
                return static_cast<uint16_t>(std::stoi(output_.substr(at + marker.size())));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return 0;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return 0;
            char buffer[512];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return 0;
            output_.append(buffer, static_cast<size_t>(n));
        }
        return 0;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

class KavenProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("kaven-program-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::vector<std::string> folders() const
    {
        return {"--data-dir", (root_ / "data").string(), "--config-dir", (root_ / "config").string()};
    }

    fs::path root_;
};

TEST_F(KavenProgram, ServesTheNewsOfTheFeedItIsGiven)
{
    newstest::FeedServer feed;
    Json::Value root;
    Json::Value item;
    item["Uuid"] = "5d0c9a2e-7b41-4c38-9e6f-0a1b2c3d4e5f";
    item["Html"] = "<p>hello</p>";
    root["News"].append(item);
    feed.answer(200, shelltest::compact(root));

    std::vector<std::string> args = folders();
    args.insert(args.end(), {"--news-url", feed.url("/feed")});
    Kaven kaven(args);
    const uint16_t port = kaven.waitForPort(std::chrono::seconds(60));
    ASSERT_NE(port, 0) << kaven.output();
    auto reply = testsupport::httpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/kv/v1/news");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json().size(), 1u);
    EXPECT_EQ(reply.json()[0]["Uuid"].asString(), "5d0c9a2e-7b41-4c38-9e6f-0a1b2c3d4e5f");
    ASSERT_EQ(feed.targets().size(), 1u);
    EXPECT_EQ(feed.targets()[0].rfind("/feed?application=KAVEN&", 0), 0u) << feed.targets()[0];
}

TEST_F(KavenProgram, RefusesANewsAddressThatIsNoWebAddress)
{
    for (const char* url : {"file:///etc/passwd", "feed.example"}) {
        std::vector<std::string> args = folders();
        args.insert(args.end(), {"--news-url", url});
        Kaven kaven(args);
        EXPECT_EQ(kaven.waitForPort(std::chrono::seconds(30)), 0) << url;
    }
}

} // namespace

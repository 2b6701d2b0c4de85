// The host program started as users start it: a process with options, a
// working directory and an environment of its own, talked to over HTTP.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "servex/CompactJson.h"
#include "servex/FeedServer.h"
#include "support/TestHttp.h"

namespace {

namespace fs = std::filesystem;

// One run of kaven on a free port; stopped with SIGTERM at the end.
class KavenProcess {
public:
    // Starts the program and returns once it has printed its port. port() stays 0 when the pipe
    // fails, the process ends early or the time runs out, so a test checks it before sending
    // requests.
    KavenProcess(const fs::path& cwd, std::vector<std::string> args) : log_(cwd / "kaven-output.txt")
    {
        // Port 0 lets the system choose a free port, which is then read from the output. The
        // program comes first because args also becomes argv.
        args.insert(args.begin(), {KAVEN_PROGRAM, "--port", "0"});
        // The environment without any locale: paths must not depend on one.
        std::vector<std::string> environment;
        // rfind with position 0 tests only the beginning of the entry, so LANG also covers
        // LANGUAGE, and LC_ covers LC_ALL and its relatives.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("LANG", 0) != 0 && entry.rfind("LC_", 0) != 0)
                environment.push_back(entry);
        }
        // These arrays point into the strings of args and environment, which must stay unchanged
        // until execve. The closing null pointers mark the ends, as execve requires.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Changing the folder before execve makes relative options count from cwd. A failure
            // here or in execve ends the child with 127.
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            // stderr goes to a file and not to a second pipe, so the program cannot block on it
            // when nobody reads.
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, STDERR_FILENO);
            ::close(out[0]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's copy of the write end closed, read() returns 0 once the child has
        // ended, which stops the wait below early.
        out_ = out[0];
        // Reads what it prints until it serves (or ends, or 60 s pass).
        const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
        // Each round waits up to 100 ms, so 600 rounds make at most 60 s; a round that gets data
        // is shorter but counts too.
        for (int waited = 0; waited < 600 && port_ == 0; ++waited) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Collects the pieces, because one read may end in the middle of the line searched
            // for.
            printed_.append(buffer, static_cast<size_t>(n));
            std::smatch m;
            if (std::regex_search(printed_, m, listening))
                port_ = std::stoi(m[1]);
        }
    }
    ~KavenProcess() { stop(); }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // What it printed to stdout, then stderr.
    std::string output() const
    {
        // The log is read anew on each call, so this also works after stop(). Of stdout it has
        // only what was read up to the line with the port.
        std::ifstream in(log_);
        return printed_ + std::string(std::istreambuf_iterator<char>(in), {});
    }
    // SIGTERM; its exit status (-1 when it died of a signal).
    int stop()
    {
        // A second call, such as the destructor's after an explicit stop(), returns the stored
        // status. The check also matters because kill() with -1 would signal every process it may
        // reach.
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The process has been waited for, so its number may be given to another one and must not
        // be used again.
        pid_ = -1;
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
        // A process that had already ended by itself still gives its own exit status here, since
        // it was not waited for before.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    // Stays -1 until stop() has waited for a process, so a run that never started does not look
    // like a success.
    int status_ = -1;
    std::string printed_;
};

class KavenProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together give each test its own folder, even when several run
        // at once.
        root_ = fs::temp_directory_path() / ("kaven-program-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        // With an error code, a failed clean-up does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(KavenProgramTest, SampleProjectUnderANonAsciiFolderWithoutLocale)
{
    // Only root_ exists so far; this folder and those below it have to be created by the program.
    const fs::path base = root_ / "Prüfung Ä 测试";
    const fs::path project = base / "Beispiel Ö 項目";
    const std::vector<std::string> args = {"--data-dir", (base / "Daten ü").string(), "--config-dir",
                                           (base / "Einstellungen 設定").string(), "--sample-project",
                                           project.string()};
    // Written on the first start, opened again on the second.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        KavenProcess kaven(root_, args);
        ASSERT_NE(kaven.port(), 0) << kaven.output();
        const auto current = testsupport::httpRequest("GET", kaven.url("/kv/v1/projects/current"));
        ASSERT_EQ(current.status, 200) << current.body;
        EXPECT_EQ(current.json()["Path"].asString(), project.string());
        // 0 means that the program handled SIGTERM and ended in order; dying of the signal would
        // give -1.
        EXPECT_EQ(kaven.stop(), 0) << kaven.output();
    }
    EXPECT_TRUE(fs::exists(project / "Sample.rvproj"));
    EXPECT_TRUE(fs::exists(base / "Daten ü" / "logs" / "kaven.log"));
}

TEST_F(KavenProgramTest, RelativeDataAndConfigFoldersAreTakenFromTheWorkingDirectory)
{
    // The folder conf is never created, so the ".." has to be resolved in the text of the path;
    // settings.json is expected in config at the end.
    KavenProcess kaven(root_, {"--data-dir", "data", "--config-dir", "./conf/../config"});
    ASSERT_NE(kaven.port(), 0) << kaven.output();
    const fs::path data = root_ / "data";

    // The folders the host derives from the data folder are absolute, so
    // that the settings take them back and reset to them.
    const auto settings = testsupport::httpRequest("GET", kaven.url("/kv/v1/settings"));
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(settings.json()["LogFilesFolderPath"].asString(), (data / "logs").string());
    EXPECT_EQ(settings.json()["ProjectFolderPath"].asString(), (data / "projects").string());
    EXPECT_EQ(settings.json()["OnSiteCompensationPath"].asString(), (data / "onsitecompensation").string());

    const std::string folders = R"({"LogFilesFolderPath": ")" + (data / "logs").string() +
                                R"(", "ProjectFolderPath": ")" + (data / "projects").string() + R"("})";
    const auto put = testsupport::httpRequest("PUT", kaven.url("/kv/v1/settings"), folders,
                                              {"Content-Type: application/json"});
    EXPECT_EQ(put.status, 200) << put.body;
    // The body lists the names of the settings to reset, and the reply carries the values they
    // have afterwards.
    const auto reset = testsupport::httpRequest("DELETE", kaven.url("/kv/v1/settings"),
                                                R"(["LogFilesFolderPath", "ProjectFolderPath"])",
                                                {"Content-Type: application/json"});
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(reset.json()["ProjectFolderPath"].asString(), (data / "projects").string());

    EXPECT_EQ(kaven.stop(), 0) << kaven.output();
    EXPECT_TRUE(fs::exists(data / "logs" / "kaven.log"));
    EXPECT_TRUE(fs::exists(root_ / "config" / "settings.json"));
}

TEST_F(KavenProgramTest, ServesTheNewsOfTheFeedItIsGiven)
{
    // Declared before the program, so it is destroyed after it and can answer for as long as the
    // program runs.
    newstest::FeedServer feed;
    Json::Value root;
    Json::Value item;
    item["Uuid"] = "5d0c9a2e-7b41-4c38-9e6f-0a1b2c3d4e5f";
    item["Html"] = "<p>hello</p>";
    root["News"].append(item);
    feed.answer(200, shelltest::compact(root));

    KavenProcess kaven(root_, {"--data-dir", (root_ / "data").string(), "--config-dir",
                               (root_ / "config").string(), "--news-url", feed.url("/feed")});
    ASSERT_NE(kaven.port(), 0) << kaven.output();
    auto reply = testsupport::httpRequest("GET", kaven.url("/kv/v1/news"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json().size(), 1u);
    EXPECT_EQ(reply.json()[0]["Uuid"].asString(), "5d0c9a2e-7b41-4c38-9e6f-0a1b2c3d4e5f");
    ASSERT_EQ(feed.targets().size(), 1u);
    // The closing & shows that more parameters follow; their values are not checked.
    EXPECT_EQ(feed.targets()[0].rfind("/feed?application=KAVEN&", 0), 0u) << feed.targets()[0];
}

TEST_F(KavenProgramTest, RefusesANewsAddressThatIsNoWebAddress)
{
    // The first has a scheme that is not for the web, the second has no scheme at all.
    for (const char* url : {"file:///etc/passwd", "feed.example"}) {
        KavenProcess kaven(root_, {"--data-dir", (root_ / "data").string(), "--config-dir",
                                   (root_ / "config").string(), "--news-url", url});
        // No port: the output ended without the listening line, so the program gave up before
        // serving.
        EXPECT_EQ(kaven.port(), 0) << url;
        EXPECT_NE(kaven.stop(), 0) << url;
    }
}

} // namespace

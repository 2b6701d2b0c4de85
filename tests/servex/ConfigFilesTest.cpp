// The host starts and serves whatever lies in its configuration folder in
// place of the settings file and the installation key: such a file is kept
// aside and the host goes on with the factory settings or a new key.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Host/app/SettingsStore.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using testsupport::ServexHost;

namespace {

// The stream closes on return, so the full text is in the file before a host starts on it. Binary
// mode keeps the byte count exact, which the size-cap case depends on.
void writeText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Opens the FIFOs for writing once `limit` has passed without `done()`:
// a host that waits for a writer on one of them goes on, and the test
// fails instead of hanging.
class FifoWatchdog {
public:
    FifoWatchdog(std::vector<fs::path> fifos, std::chrono::seconds limit)
        : thread_([this, fifos = std::move(fifos), limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              // A true result means done() came within the limit, and the thread ends without
              // touching the FIFOs. With a limit of 10 seconds, a start that takes 2 never sets
              // fired_.
              if (cv_.wait_for(lock, limit, [this] { return done_; }))
                  return;
              fired_ = true;
              while (!done_) {
                  for (const fs::path& fifo : fifos) {
                      // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody is
                      // opening it for reading, so this thread cannot get stuck itself. When it
                      // succeeds, a waiting reader wakes up, and the close that follows gives it
                      // end of file.
                      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                      if (fd >= 0)
                          ::close(fd);
                  }
                  // The wait releases the mutex between rounds, which lets done() get in. The
                  // rounds repeat because a host could come to wait on a FIFO again later.
                  cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
              }
          })
    {
    }
    ~FifoWatchdog()
    {
        // Needed when the guarded code throws before it calls done(): the thread would otherwise
        // go on looping and join() would not return. A second call changes nothing.
        done();
        thread_.join();
    }
    void done()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    bool fired() const { return fired_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Atomic because fired() reads it without taking the mutex.
    std::atomic<bool> fired_{false};
    // Declared last so that the mutex, the condition variable and both flags exist before the
    // thread starts to use them.
    std::thread thread_;
};

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static because a test fixture is built anew for each test, and a member would start at 0
        // again. The process id keeps test programs running side by side apart.
        static int counter = 0;
        config_ = fs::temp_directory_path() /
                  ("servex-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(config_);
        fs::create_directories(config_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(config_, ignored);
    }

    fs::path config_;
};

TEST_F(ConfigFiles, ABadSettingsFileOrKeyNeverStopsTheStart)
{
    struct Case {
        const char* name;
        const char* file; // the file that is bad
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"nested too deeply", "settings.json",
         [](const fs::path& f) { writeText(f, "{\"Sections\": " + std::string(100000, '[')); }},
        {"a symlink to /dev/zero", "settings.json", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"a FIFO", "settings.json", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a directory", "settings.json", [](const fs::path& f) { fs::create_directory(f); }},
        {"larger than the cap", "settings.json",
         [](const fs::path& f) {
             // The text in front is valid JSON of 16 bytes, so the file exceeds the cap by exactly
             // those 16 bytes and its size is the only thing wrong with it.
             writeText(f, "{\"Sections\": {}}" + std::string(Yx::SettingsStore::MAX_FILE_BYTES, ' '));
         }},
        {"a FIFO", "secret.key", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a symlink to /dev/zero", "secret.key", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.name);
        // Each case starts from an empty folder; a kept-aside file or a new key from the case
        // before would otherwise satisfy the checks below.
        fs::remove_all(config_);
        fs::create_directories(config_);
        const fs::path bad = config_ / c.file;
        c.make(bad);

        // Declared outside the inner block because the host has to outlive the watchdog, which
        // guards only the start.
        std::unique_ptr<ServexHost> host;
        {
            FifoWatchdog watchdog({bad}, std::chrono::seconds(10));
            host = std::make_unique<ServexHost>(ServexHost::Options{"KAVEN", {}, config_});
            // Once done() returns, the thread can no longer set fired_, so the value checked next
            // is final.
            watchdog.done();
            EXPECT_FALSE(watchdog.fired()) << "the start waited for a writer";
        }
        auto reply = testsupport::httpRequest("GET", host->url("/kv/v1/settings"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["Language"].asString(), "en");

        // The bad file is kept aside as it was, and a change is stored in a new file.
        const fs::path aside = config_ / (std::string(c.file) + ".corrupt");
        // symlink_status looks at the link itself, so the case with /dev/zero passes only if the
        // link was moved, whatever it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        reply = testsupport::httpRequest("PUT", host->url("/kv/v1/settings"), R"({"Language": "it"})",
                                         {"Content-Type: application/json"});
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The host is gone before the files are examined, and the second host does not share the
        // folder with a running one.
        host.reset();
        // Without following links, a symlink or FIFO left under either name fails here. Both names
        // are checked in each case, including the one that was not bad.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config_ / "settings.json")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config_ / "secret.key")));
        EXPECT_EQ(fs::file_size(config_ / "secret.key"), 32u);

        host = std::make_unique<ServexHost>(ServexHost::Options{"KAVEN", {}, config_});
        // The factory language was "en" above, so "it" can only come from the newly stored
        // settings file.
        reply = testsupport::httpRequest("GET", host->url("/kv/v1/settings"));
        EXPECT_EQ(reply.json()["Language"].asString(), "it");
    }
}

} // namespace

/*
 * Hands a file path or a web address to an external program and tells the caller whether that
 * program accepted it. The free functions ask for the current opener, which is either one
 * installed through setCurrent or a shared default that runs a program. The default checks its
 * argument, spawns the program without a shell and waits a short while for its exit status. A
 * detached thread collects the child, so a program that keeps running holds the caller no longer
 * than the settle time.
 */
#include "Host/base/ShellOpen.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace Yx {

namespace {

std::mutex openerMutex;
std::shared_ptr<ShellOpener> installed;

std::shared_ptr<ShellOpener> defaultOpener()
{
    static const std::shared_ptr<ShellOpener> opener = std::make_shared<ProgramShellOpener>();
    return opener;
}

// Spawn attributes and file actions, released on every path out.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool ready = false;

    SpawnSetup()
    {
        if (posix_spawnattr_init(&attributes) != 0)
            return;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attributes);
            return;
        }
        // Set only once both objects are initialised. When the second init fails, the attributes
        // have already been destroyed above, so the destructor must touch neither.
        ready = true;
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // A signal ignored in this process would stay ignored across exec, so these three are put
        // back to their default action for the child.
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The mask and the default set stored above take effect only with these flags.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The viewer may outlive the application: it must not hold the
        // server's sockets or any other descriptor of this process.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    ~SpawnSetup()
    {
        if (ready) {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

std::shared_ptr<ShellOpener> ShellOpener::current()
{
    // The caller receives its own reference and the lock ends here, so an opener replaced by
    // setCurrent while it is still working stays alive until that call returns.
    std::lock_guard<std::mutex> lock(openerMutex);
    return installed ? installed : defaultOpener();
}

void ShellOpener::setCurrent(std::shared_ptr<ShellOpener> opener)
{
    std::lock_guard<std::mutex> lock(openerMutex);
    installed = std::move(opener);
}

ProgramShellOpener::ProgramShellOpener(std::string program, std::chrono::milliseconds settle)
    : program_(std::move(program)), settle_(settle)
{
}

bool ProgramShellOpener::open(const std::filesystem::path& target, std::string& error)
{
    std::error_code ec;
    // An absolute path never reads as an option of the opener.
    const std::string path = std::filesystem::absolute(target, ec).string();
    // Only the form of the path is judged. A file that does not exist is left for the program to
    // report through its exit status.
    if (ec || target.empty()) {
        error = "invalid path";
        return false;
    }
    return start(path, error);
}

bool ProgramShellOpener::openAddress(const std::string& address, std::string& error)
{
    // Only web addresses: nothing that the opener could take as an option
    // or as a local file.
    if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) {
        error = "not a web address";
        return false;
    }
    return start(address, error);
}

bool ProgramShellOpener::start(const std::string& argument, std::string& error)
{
    SpawnSetup setup;
    if (!setup.ready) {
        error = "cannot prepare the process";
        return false;
    }
    std::vector<char*> argv{const_cast<char*>(program_.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, program_.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawnp returns the error number itself, so the text comes from the result and not from
    // errno.
    if (spawned != 0) {
        error = program_ + ": " + std::strerror(spawned);
        return false;
    }
    // The reaper owns the child; it reports the exit status once known.
    auto status = std::make_shared<std::promise<int>>();
    std::future<int> exited = status->get_future();
    // The promise is shared with the thread because this function may return first. Dropping the
    // future then does not wait, unlike one obtained from std::async.
    std::thread([child, status]() {
        int raw = 0;
        pid_t done;
        do {
            done = ::waitpid(child, &raw, 0);
        } while (done < 0 && errno == EINTR);
        // Death by a signal becomes 128 plus its number, so SIGKILL (9) gives 137. A failed
        // waitpid gives -1, which counts as a failure below.
        status->set_value(done < 0 ? -1 : (WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw)));
    }).detach();
    if (exited.wait_for(settle_) != std::future_status::ready)
        return true;
    const int code = exited.get();
    if (code == 0)
        return true;
    error = program_ + " exited with status " + std::to_string(code);
    return false;
}

bool shellOpen(const std::filesystem::path& target, std::string& error)
{
    return ShellOpener::current()->open(target, error);
}

bool ShellOpener::openAddress(const std::string&, std::string& error)
{
    error = "this opener does not open web addresses";
    return false;
}

bool shellOpenAddress(const std::string& address, std::string& error)
{
    return ShellOpener::current()->openAddress(address, error);
}

} // namespace Yx

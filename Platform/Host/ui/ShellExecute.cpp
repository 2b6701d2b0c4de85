#include "Host/ui/ShellExecute.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace Yx::Shell {

namespace {
std::mutex programMutex;
std::string program = "xdg-open";
} // namespace

void setOpenerProgram(const std::string& p)
{
    std::lock_guard<std::mutex> lock(programMutex);
    program = p.empty() ? "xdg-open" : p;
}

std::string openerProgram()
{
    std::lock_guard<std::mutex> lock(programMutex);
    return program;
}

int open(const RV_1_1::String& path)
{
    std::error_code ec;
    const fs::path target = fs::path(path.stringUTF8());
    if (target.empty() || !fs::exists(target, ec))
        return ec && ec != std::errc::no_such_file_or_directory ? ERR_ACCESS_DENIED : ERR_FILE_NOT_FOUND;
    // An absolute path never reads as an option of the opener.
    const std::string absolute = fs::absolute(target, ec).lexically_normal().string();
    if (ec)
        return ERR_FILE_NOT_FOUND;

    const std::string opener = openerProgram();
    std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(absolute.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The server's sockets and files stay with this process.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return ERR_NO_ASSOCIATION;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OPENER_WAIT_MS);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? OPENED : ERR_NO_ASSOCIATION;
        if (done < 0)
            return OPENED; // reaped elsewhere (SIGCHLD ignored): it started
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running: the program opened the file in the foreground. It is
    // reaped when it ends.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return OPENED;
}

} // namespace Yx::Shell

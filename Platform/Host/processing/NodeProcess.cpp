#include "Host/processing/NodeProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Zeduvo/CancelInfo.h"

namespace fs = std::filesystem;

namespace Yx::NodeProcess {

namespace {

// How much lower than the host the worker runs.
constexpr int NICE_INCREMENT = 10;

fs::path ownProgramDirectory()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// Kills what is left of the group, then reaps the worker.
void killGroupAndReap(pid_t pid, int& status)
{
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

fs::path resolveRunner()
{
    if (const char* over = std::getenv(RUNNER_ENVIRONMENT); over && *over) {
        const fs::path path(over);
        return path.is_absolute() ? path.lexically_normal() : fs::path();
    }
    const fs::path dir = ownProgramDirectory();
    return dir.empty() ? fs::path() : dir / RUNNER_NAME;
}

std::string describeSignal(int signal)
{
    const char* name = ::sigabbrev_np(signal);
    const char* text = ::sigdescr_np(signal);
    std::string out = "signal " + std::to_string(signal);
    if (name)
        out += std::string(" (SIG") + name + (text ? std::string(", ") + text : std::string()) + ")";
    return out;
}

Outcome run(const fs::path& program, const std::vector<std::string>& arguments,
            const std::shared_ptr<ICancelInfo>& cancel, int pollMilliseconds)
{
    Outcome outcome;
    if (program.empty() || !program.is_absolute()) {
        outcome.what = "no absolute path of the worker program";
        return outcome;
    }
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls are allowed in a threaded program.
    const std::string path = program.string();
    std::vector<std::string> args;
    args.push_back(path);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::access(path.c_str(), X_OK) != 0) {
        outcome.what = path + ": " + std::strerror(errno);
        return outcome;
    }
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome.what = std::string("fork failed: ") + std::strerror(errno);
        return outcome;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127); // the host went away before the signal was armed
        ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + NICE_INCREMENT);
        ::syscall(SYS_close_range, 3u, ~0u, 0u); // nothing of the host's stays open in the worker
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    // Set here as well, so that the group exists before anything kills it.
    ::setpgid(pid, pid);
    outcome.pid = pid;

    int status = 0;
    for (;;) {
        siginfo_t info{};
        // Looks without reaping, so that the group's id stays the worker's until the group is killed.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        if (cancel && cancel->isCanceled()) {
            killGroupAndReap(pid, status);
            outcome.kind = Outcome::CANCELED;
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMilliseconds));
    }
    killGroupAndReap(pid, status);
    if (WIFSIGNALED(status)) {
        outcome.kind = Outcome::SIGNALED;
        outcome.signal = WTERMSIG(status);
    } else {
        outcome.kind = Outcome::EXITED;
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return outcome;
}

} // namespace Yx::NodeProcess

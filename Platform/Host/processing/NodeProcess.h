#pragma once

// Starting and watching the compute-node worker program: an argument vector
// (no shell, no quoting), the worker in a process group of its own, at lower
// priority, killed when the thread that started it goes away (parent-death
// signal), and on cancel or at the end the whole group killed and the worker
// reaped, so that nothing it started outlives the run.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Yx {
class ICancelInfo;
}

namespace Yx::NodeProcess {

// The environment variable that names the worker program instead (an
// absolute path; tests choose their workers through it).
inline const char* const RUNNER_ENVIRONMENT = "KAVEN_NODE_RUNNER";
inline const char* const RUNNER_NAME = "noderunner";

// The worker program: the override when it is set (empty when it is not an
// absolute path), else `noderunner` beside the running program. Never looked
// up through PATH or the current directory.
std::filesystem::path resolveRunner();

struct Outcome {
    enum Kind { EXITED, SIGNALED, CANCELED, START_FAILED } kind = START_FAILED;
    int exitCode = 0;  // EXITED
    int signal = 0;    // SIGNALED
    int pid = 0;       // the worker's process id (its group's id too)
    std::string what;  // START_FAILED: why
};

// Runs the program with `arguments` (argv[1..]) and waits for it, asking the
// cancel object every `pollMilliseconds` (the worker's end is noticed as
// soon). Returns once the worker and its process group are gone.
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::shared_ptr<ICancelInfo>& cancel, int pollMilliseconds = 10);

// "signal 9 (Killed)".
std::string describeSignal(int signal);

} // namespace Yx::NodeProcess

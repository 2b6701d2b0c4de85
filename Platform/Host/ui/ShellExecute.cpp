#include "Host/ui/ShellExecute.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "Host/base/FileSystem.h"
#include "Host/base/ShellOpen.h"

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
    const fs::path target = RV_1_1::toPath(path);
    if (target.empty() || !fs::exists(target, ec))
        return ec && ec != std::errc::no_such_file_or_directory ? ERR_ACCESS_DENIED : ERR_FILE_NOT_FOUND;
    // The opener is started the one safe way the host has (argument vector,
    // no shell, absolute path, no inherited descriptors).
    ProgramShellOpener opener(openerProgram(), std::chrono::milliseconds(OPENER_WAIT_MS));
    std::string error;
    return opener.open(target, error) ? OPENED : ERR_NO_ASSOCIATION;
}

} // namespace Yx::Shell

/*
 * Finds the program's own file and the help file that belongs to it. A path set by
 * setApplicationFilePath takes precedence over the one Linux reports for the running process;
 * setting an empty path brings the latter back.
 */
#include "Host/base/AppPaths.h"

#include <mutex>
#include <system_error>

#include "Host/base/FileSystem.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

std::mutex pathMutex;
fs::path placedFile;

fs::path runningExecutable()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // A link that cannot be read gives an empty path instead of an exception.
    return ec ? fs::path() : self;
}

} // namespace

RV_1_1::String getApplicationFilePath()
{
    fs::path file;
    {
        std::lock_guard<std::mutex> lock(pathMutex);
        file = placedFile;
    }
    if (file.empty())
        file = runningExecutable();
    return RV_1_1::fromPath(file);
}

void setApplicationFilePath(const fs::path& file)
{
    std::lock_guard<std::mutex> lock(pathMutex);
    placedFile = file;
}

RV_1_1::String getDirectory(const RV_1_1::String& path)
{
    return RV_1_1::fromPath(RV_1_1::toPath(path).parent_path());
}

} // namespace Yx

namespace RV_1_1 {

std::wstring LocateHelpFile(const fs::path& programDir, uint16_t language, bool alternative)
{
    if (programDir.empty())
        return {};
    const fs::path folder = programDir / "Help" / std::to_string(language);
    const char* stem = alternative ? "HelpAlternative" : "Help";
    // The order is the preference: for language 7, "Help/7/Help.pdf" wins over "Help/7/Help.html".
    for (const char* extension : {".pdf", ".html"}) {
        const fs::path file = folder / (std::string(stem) + extension);
        std::error_code ec;
        // With the error_code overload, an inaccessible folder counts as having no file.
        if (fs::is_regular_file(file, ec))
            return fromPath(file).wstr();
    }
    return {};
}

} // namespace RV_1_1

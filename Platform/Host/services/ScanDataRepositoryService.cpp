/*
 * Remembers one directory per project in a map under a mutex and tells whether a given directory
 * is among them. Paths to be stored and paths asked about both pass through normalForm, so they
 * can be compared as text. No directory is created or deleted here; the disk is consulted only by
 * repositoryExists.
 */
#include "Host/services/ScanDataRepositoryService.h"

#include <filesystem>
#include <system_error>

#include "Host/base/FileSystem.h"

namespace Yx {

namespace {

// The lexically normal form of an absolute path without a trailing
// separator, so that one directory compares equal however it was written;
// empty for a path that is not absolute.
std::string normalForm(const RV_1_1::String& directory)
{
    std::filesystem::path path = RV_1_1::toPath(directory);
    if (!path.is_absolute())
        return {};
    // /data/a/../b/ becomes /data/b/ and then /data/b. The size test keeps the root from shrinking
    // to an empty text, which callers take as a refusal. Symbolic links are not resolved.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

ScanDataRepositoryService::ScanDataRepositoryService() = default;
ScanDataRepositoryService::~ScanDataRepositoryService() = default;

ErrorPtr ScanDataRepositoryService::setRepositoryDirectory(const Uuid& project, const RV_1_1::String& directory)
{
    if (project.isNil())
        return std::make_unique<InvalidValueError>("project");
    const std::string normal = normalForm(directory);
    if (normal.empty())
        return std::make_unique<InvalidValueError>(directory.stringUTF8());
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call for a project replaces its directory; two projects may share one.
    directories_[project] = RV_1_1::String::fromUTF8(normal);
    return nullptr;
}

ErrorPtr ScanDataRepositoryService::removeRepository(const Uuid& project)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!directories_.erase(project))
        return std::make_unique<UnknownResourceError>(project.str());
    return nullptr;
}

ErrorPtr ScanDataRepositoryService::getRepositoryDirectory(const Uuid& project, RV_1_1::String& directory) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = directories_.find(project);
    if (it == directories_.end())
        return std::make_unique<UnknownResourceError>(project.str());
    directory = it->second;
    return nullptr;
}

bool ScanDataRepositoryService::repositoryExists(const RV_1_1::String& directory) const
{
    const std::string normal = normalForm(directory);
    if (normal.empty())
        return false;
    const RV_1_1::String key = RV_1_1::String::fromUTF8(normal);
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : directories_)
            if (entry.second == key) {
                known = true;
                break;
            }
    }
    // The disk is asked after the lock is released, so a slow one holds up no other call. With ec,
    // a failed check gives false instead of throwing.
    std::error_code ec;
    return known && std::filesystem::is_directory(std::filesystem::path(normal), ec);
}

} // namespace Yx

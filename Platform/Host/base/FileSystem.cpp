#include "Host/base/FileSystem.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace RV_1_1 {

namespace {
std::mutex backendMutex;
std::shared_ptr<FileSystemBackend> installed;
}

bool FileSystemBackend::isAbsolute(const std::wstring& path) const
{
    return fs::path(path).is_absolute();
}

bool FileSystemBackend::directoryExists(const std::wstring& path) const
{
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

bool FileSystemBackend::fileExists(const std::wstring& path) const
{
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec);
}

bool FileSystemBackend::isWritable(const std::wstring& path) const
{
    return ::access(fs::path(path).c_str(), W_OK) == 0;
}

std::shared_ptr<FileSystemBackend> FileSystemBackend::current()
{
    std::lock_guard<std::mutex> lock(backendMutex);
    if (!installed)
        installed = std::make_shared<FileSystemBackend>();
    return installed;
}

void FileSystemBackend::setCurrent(std::shared_ptr<FileSystemBackend> backend)
{
    std::lock_guard<std::mutex> lock(backendMutex);
    installed = backend ? std::move(backend) : std::make_shared<FileSystemBackend>();
}

bool FileSystemItem::isAbsolute() const
{
    return FileSystemBackend::current()->isAbsolute(path_.wstr());
}

bool FileSystemItem::exists() const
{
    auto backend = FileSystemBackend::current();
    return directory_ ? backend->directoryExists(path_.wstr()) : backend->fileExists(path_.wstr());
}

bool FileSystemItem::access(int mode) const
{
    if (!exists())
        return false;
    if (mode & 2)
        return FileSystemBackend::current()->isWritable(path_.wstr());
    return true;
}

String FileSystemItem::getName() const
{
    fs::path p(path_.wstr());
    if (!p.has_filename())
        p = p.parent_path();
    return String(p.filename().wstring());
}

bool Directory::fromString(const String& text, Directory& out)
{
    if (text.isEmpty())
        return false;
    out = Directory();
    out.path_ = text;
    return true;
}

bool File::fromString(const String& text, File& out)
{
    if (text.isEmpty() || !fs::path(text.wstr()).has_filename())
        return false;
    out = File();
    out.path_ = text;
    return true;
}

} // namespace RV_1_1

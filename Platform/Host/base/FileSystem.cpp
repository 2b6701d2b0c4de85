/*
 * Answers questions about files and folders and builds the File and Directory objects that name
 * them. The fromString forms check the text first; each object then keeps its path both as host
 * text and as a file-system path. Existence and write checks go through the installed backend,
 * which is shared by the process and guarded by a mutex, while creating, copying and making
 * absolute call std::filesystem directly. Those calls take an error code, so a failure comes back
 * as a result and not as an exception.
 */
#include "Host/base/FileSystem.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace RV_1_1 {

namespace {

std::mutex backendMutex;
std::shared_ptr<FileSystemBackend> installed;

// The system takes a path as a NUL-terminated string, so a text with a NUL inside would name a
// different, shorter path.
bool usablePathText(const std::wstring& text)
{
    return !text.empty() && text.find(L'\0') == std::wstring::npos;
}

} // namespace

fs::path toPath(const String& text)
{
    return fs::path(text.stringUTF8());
}

String fromPath(const fs::path& path)
{
    return String::fromUTF8(path.native());
}

// ---- Backend ------------------------------------------------------------------

bool FileSystemBackend::isAbsolute(const std::wstring& path) const
{
    return toPath(path).is_absolute();
}

bool FileSystemBackend::directoryExists(const std::wstring& path) const
{
    // With an error code the query does not throw: a path that is missing or cannot be examined
    // counts as no directory.
    std::error_code ec;
    return fs::is_directory(toPath(path), ec);
}

bool FileSystemBackend::fileExists(const std::wstring& path) const
{
    std::error_code ec;
    return fs::is_regular_file(toPath(path), ec);
}

bool FileSystemBackend::isWritable(const std::wstring& path) const
{
    return ::access(toPath(path).c_str(), W_OK) == 0;
}

// The caller gets its own reference, so the backend stays alive during a question even if
// setCurrent replaces it meanwhile.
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
    // If this drops the last reference to the old backend, its destructor runs under the lock and
    // must not call current() or setCurrent().
    installed = backend ? std::move(backend) : std::make_shared<FileSystemBackend>();
}

// ---- FileSystemItem -----------------------------------------------------------

FileSystemItem::FileSystemItem(String path, bool directory)
    : path_(std::move(path)), fsPath_(toPath(path_)), directory_(directory)
{
}

// path_ is declared before fsPath_ and so is initialized first; in the other order fromPath would
// read a path already moved away.
FileSystemItem::FileSystemItem(fs::path path, bool directory)
    : path_(fromPath(path)), fsPath_(std::move(path)), directory_(directory)
{
}

FileSystemItem::~FileSystemItem() = default;

bool FileSystemItem::isAbsolute() const
{
    return FileSystemBackend::current()->isAbsolute(path_.wstr());
}

// The kind matters: a Directory whose path names a regular file does not exist.
bool FileSystemItem::exists() const
{
    auto backend = FileSystemBackend::current();
    return directory_ ? backend->directoryExists(path_.wstr()) : backend->fileExists(path_.wstr());
}

bool FileSystemItem::access(int mode) const
{
    if (!exists())
        return false;
    // A bit test, so a combined mode such as 6 (read and write) asks for write access too.
    if (mode & ACCESS_WRITE)
        return FileSystemBackend::current()->isWritable(path_.wstr());
    return true;
}

String FileSystemItem::getName() const
{
    fs::path p = fsPath_;
    // "a/b/" has no last segment of its own, so its parent "a/b" gives "b". The root "/" still
    // gives an empty name.
    if (!p.has_filename())
        p = p.parent_path();
    return fromPath(p.filename());
}

bool FileSystemItem::isValidFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    // The bytes are taken as unsigned: as signed values, the UTF-8 bytes from 0x80 up would be
    // negative and fail the test against 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

// ---- Directory ------------------------------------------------------------------

bool Directory::fromString(const String& text, Directory& out)
{
    // On failure `out` keeps its former value.
    if (!usablePathText(text.wstr()))
        return false;
    out = Directory(toPath(text));
    return true;
}

SmartPtr<Directory> Directory::fromString(const String& path)
{
    if (!usablePathText(path.wstr()))
        return {};
    return SmartPtr<Directory>(new Directory(toPath(path)));
}

SmartPtr<Directory> Directory::fromUTF8(const std::string& path)
{
    return fromString(String::fromUTF8(path));
}

// "/a/b/../c/" becomes "/a/c/" and then "/a/c", while "/" stays as it is. If the absolute form
// cannot be found, the path as given is normalized instead.
SmartPtr<Directory> Directory::makeAbsolute() const
{
    std::error_code ec;
    fs::path abs = fs::absolute(fsPath_, ec);
    if (ec)
        abs = fsPath_;
    abs = abs.lexically_normal();
    // "a/b/" and "a/b" name the same directory.
    if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path())
        abs = abs.parent_path();
    return SmartPtr<Directory>(new Directory(abs));
}

bool Directory::create() const
{
    std::error_code ec;
    fs::create_directories(fsPath_, ec);
    // The error code is not consulted; the check afterwards decides, so a directory that was
    // already there also counts as success.
    return exists();
}

SmartPtr<Directory> Directory::getSubDirectory(const String& name) const
{
    if (!usablePathText(name.wstr()))
        return {};
    return SmartPtr<Directory>(new Directory(fsPath_ / toPath(name)));
}

SmartPtr<Directory> Directory::getParent() const
{
    // Made absolute first, since the parent of a relative "a" would be empty and that of "a/b/"
    // would be "a/b" itself.
    return SmartPtr<Directory>(new Directory(makeAbsolute()->fsPath_.parent_path()));
}

// ---- File -----------------------------------------------------------------------

bool File::fromString(const String& text, File& out)
{
    // A text such as "dir/" has no file name and can only mean a folder.
    if (!usablePathText(text.wstr()) || !toPath(text).has_filename())
        return false;
    out = File(toPath(text));
    return true;
}

SmartPtr<File> File::fromString(const String& path)
{
    File file;
    if (!fromString(path, file))
        return {};
    return SmartPtr<File>(new File(file.fsPath_));
}

SmartPtr<File> File::fromUTF8(const std::string& path)
{
    return fromString(String::fromUTF8(path));
}

SmartPtr<File> File::fromString(const Directory& directory, const String& name)
{
    if (!usablePathText(name.wstr()))
        return {};
    return SmartPtr<File>(new File(directory.fsPath() / toPath(name)));
}

// "scan.tar.gz" gives "gz"; ".profile" gives "", since a leading dot starts a name and not an
// extension.
String File::getExtension() const
{
    std::wstring ext = fromPath(fsPath_.extension()).wstr();
    if (!ext.empty() && ext[0] == L'.')
        ext.erase(0, 1);
    return String(ext);
}

SmartPtr<Directory> File::getDirectory() const
{
    // For a bare name such as "x.txt" this is a Directory with an empty path, as nothing is made
    // absolute here.
    return SmartPtr<Directory>(new Directory(fsPath_.parent_path()));
}

// Without `overwrite` an existing target makes the copy fail, which gives 1.
int File::copy(const File& target, bool overwrite) const
{
    std::error_code ec;
    const auto options = overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none;
    return fs::copy_file(fsPath_, target.fsPath_, options, ec) && !ec ? 0 : 1;
}

SmartPtr<File> File::makeAbsolute() const
{
    std::error_code ec;
    fs::path abs = fs::absolute(fsPath_, ec);
    return SmartPtr<File>(new File(ec ? fsPath_ : abs.lexically_normal()));
}

} // namespace RV_1_1

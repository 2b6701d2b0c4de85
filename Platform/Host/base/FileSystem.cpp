#include "Host/base/FileSystem.h"

#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace RV_1_1 {

namespace {
bool usablePathText(const std::wstring& text)
{
    return !text.empty() && text.find(L'\0') == std::wstring::npos;
}
} // namespace

FileSystemItem::FileSystemItem(fs::path path) : path_(std::move(path)) {}

FileSystemItem::~FileSystemItem() = default;

String FileSystemItem::getPath() const
{
    return String::fromUTF8(path_.string());
}

bool FileSystemItem::isAbsolute() const
{
    return path_.is_absolute();
}

bool FileSystemItem::access(int mode) const
{
    int how = F_OK;
    if (mode & ACCESS_WRITE)
        how |= W_OK;
    if (mode & ACCESS_READ)
        how |= R_OK;
    return ::access(path_.c_str(), how) == 0;
}

String FileSystemItem::getName() const
{
    fs::path p = path_;
    if (!p.has_filename())
        p = p.parent_path();
    return String::fromUTF8(p.filename().string());
}

bool FileSystemItem::isValidFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

// ---- File -------------------------------------------------------------------

SmartPtr<File> File::fromString(const String& path)
{
    if (!usablePathText(path.wstr()))
        return {};
    return SmartPtr<File>(new File(fs::path(path.stringUTF8())));
}

SmartPtr<File> File::fromUTF8(const std::string& path)
{
    return fromString(String::fromUTF8(path));
}

SmartPtr<File> File::fromString(const Directory& directory, const String& name)
{
    if (!usablePathText(name.wstr()))
        return {};
    return SmartPtr<File>(new File(directory.path() / fs::path(name.stringUTF8())));
}

bool File::exists() const
{
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
}

String File::getExtension() const
{
    std::string ext = path_.extension().string();
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    return String::fromUTF8(ext);
}

SmartPtr<Directory> File::getDirectory() const
{
    return SmartPtr<Directory>(new Directory(path_.parent_path()));
}

int File::copy(const File& target, bool overwrite) const
{
    std::error_code ec;
    const auto options = overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none;
    return fs::copy_file(path_, target.path_, options, ec) && !ec ? 0 : 1;
}

SmartPtr<File> File::makeAbsolute() const
{
    std::error_code ec;
    fs::path abs = fs::absolute(path_, ec);
    return SmartPtr<File>(new File(ec ? path_ : abs.lexically_normal()));
}

// ---- Directory ----------------------------------------------------------------

SmartPtr<Directory> Directory::fromString(const String& path)
{
    if (!usablePathText(path.wstr()))
        return {};
    return SmartPtr<Directory>(new Directory(fs::path(path.stringUTF8())));
}

SmartPtr<Directory> Directory::fromUTF8(const std::string& path)
{
    return fromString(String::fromUTF8(path));
}

bool Directory::exists() const
{
    std::error_code ec;
    return fs::is_directory(path_, ec);
}

SmartPtr<Directory> Directory::makeAbsolute() const
{
    std::error_code ec;
    fs::path abs = fs::absolute(path_, ec);
    if (ec)
        abs = path_;
    abs = abs.lexically_normal();
    // "a/b/" and "a/b" name the same directory.
    if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path())
        abs = abs.parent_path();
    return SmartPtr<Directory>(new Directory(abs));
}

bool Directory::create() const
{
    std::error_code ec;
    fs::create_directories(path_, ec);
    return exists();
}

SmartPtr<Directory> Directory::getSubDirectory(const String& name) const
{
    if (!usablePathText(name.wstr()))
        return {};
    return SmartPtr<Directory>(new Directory(path_ / fs::path(name.stringUTF8())));
}

SmartPtr<Directory> Directory::getParent() const
{
    return SmartPtr<Directory>(new Directory(makeAbsolute()->path_.parent_path()));
}

} // namespace RV_1_1

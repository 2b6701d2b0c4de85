#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"

namespace RV_1_1 {

// A path on disk, file or directory. Objects are immutable: operations that
// give another path return a new object.
class FileSystemItem : public RefCounted {
public:
    // access() modes: 0 existence, 2 write, 4 read, 6 read and write.
    static constexpr int ACCESS_EXISTS = 0;
    static constexpr int ACCESS_WRITE = 2;
    static constexpr int ACCESS_READ = 4;

    explicit FileSystemItem(std::filesystem::path path);
    ~FileSystemItem() override;

    // Whether an item of this kind is on disk at the path.
    virtual bool exists() const = 0;
    // The path as given (or as made absolute).
    String getPath() const;
    const std::filesystem::path& path() const { return path_; }
    bool isAbsolute() const;
    // Whether the process may use the item in that mode (POSIX access()).
    bool access(int mode) const;
    // The last path component.
    String getName() const;

    // Whether the text can name one file or directory inside a directory: not
    // empty, not "." or "..", no path separator or control character, at most
    // 255 UTF-8 bytes.
    static bool isValidFileName(const std::string& utf8Name);

protected:
    std::filesystem::path path_;
};

class Directory;

class File : public FileSystemItem {
public:
    explicit File(std::filesystem::path path) : FileSystemItem(std::move(path)) {}

    // A file object of the text; null for an empty text or one holding a NUL.
    static SmartPtr<File> fromString(const String& path);
    static SmartPtr<File> fromUTF8(const std::string& path);
    // The file `name` inside a directory; null when either is unusable.
    static SmartPtr<File> fromString(const Directory& directory, const String& name);

    bool exists() const override;
    // The extension without its dot, as written ("" when none).
    String getExtension() const;
    SmartPtr<Directory> getDirectory() const;
    // Copies this file to `target`; with `overwrite` an existing target is
    // replaced. 0 when copied, 1 otherwise.
    int copy(const File& target, bool overwrite) const;
    SmartPtr<File> makeAbsolute() const;
};

class Directory : public FileSystemItem {
public:
    explicit Directory(std::filesystem::path path) : FileSystemItem(std::move(path)) {}

    // A directory object of the text; null for an empty text or one holding a NUL.
    static SmartPtr<Directory> fromString(const String& path);
    static SmartPtr<Directory> fromUTF8(const std::string& path);

    bool exists() const override;
    // The absolute, lexically normal form of the path.
    SmartPtr<Directory> makeAbsolute() const;
    // Creates the directory and its parents; true when it exists afterwards.
    bool create() const;
    SmartPtr<Directory> getSubDirectory(const String& name) const;
    SmartPtr<Directory> getParent() const;
};

} // namespace RV_1_1

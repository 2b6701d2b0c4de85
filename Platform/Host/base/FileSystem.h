#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"

// A file time as Windows keeps it: 100-nanosecond units since 1601-01-01
// UTC, in two 32-bit halves.
struct FILETIME {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
};

namespace RV_1_1 {

// Paths on Linux are byte strings, which the host reads and writes as UTF-8
// whatever the locale. These convert between the host's strings and
// std::filesystem::path by UTF-8 alone: std::filesystem's own wide forms go
// through the C library's locale, which under the "C" locale cannot hold a
// single non-ASCII character and throws.
std::filesystem::path toPath(const String& text);
String fromPath(const std::filesystem::path& path);

// The file-system questions the host asks about folders and files (whether
// a path is absolute, exists, may be written). The default backend asks the
// real file system; tests install one that answers as they script it (say,
// a folder that is not writable, which a process running as root can't
// otherwise see).
class FileSystemBackend {
public:
    virtual ~FileSystemBackend() = default;
    virtual bool isAbsolute(const std::wstring& path) const;
    virtual bool directoryExists(const std::wstring& path) const;
    virtual bool fileExists(const std::wstring& path) const;
    // Whether the process may write into the item (a folder: create files in it).
    virtual bool isWritable(const std::wstring& path) const;

    // The backend in use (never null).
    static std::shared_ptr<FileSystemBackend> current();
    // Installs a backend; null restores the real one.
    static void setCurrent(std::shared_ptr<FileSystemBackend> backend);
};

// A file or folder named by a path. Held by value or, reference-counted,
// by SmartPtr; the objects are immutable: operations that give another
// path return a new object.
class FileSystemItem : public RefCounted {
public:
    // access() modes: 0 existence, 2 write, 4 read.
    static constexpr int ACCESS_EXISTS = 0;
    static constexpr int ACCESS_WRITE = 2;
    static constexpr int ACCESS_READ = 4;

    ~FileSystemItem() override;

    // The path as given (or as made absolute).
    const String& path() const { return path_; }
    String getPath() const { return path_; }
    const std::filesystem::path& fsPath() const { return fsPath_; }
    bool isAbsolute() const;
    // Whether an item of this kind (file or folder) is on disk at the path.
    virtual bool exists() const;
    // Mode 2 asks whether the item exists and is writable, otherwise whether it exists.
    bool access(int mode) const;
    // The last segment of the path.
    String getName() const;
    // The item's last write time; false when it cannot be read (FileTimes.cpp).
    bool getLastWriteTime(FILETIME* time) const;

    // Whether the text can name one file or folder inside a folder: not
    // empty, not "." or "..", no path separator or control character, at most
    // 255 UTF-8 bytes.
    static bool isValidFileName(const std::string& utf8Name);

protected:
    FileSystemItem(String path, bool directory);
    FileSystemItem(std::filesystem::path path, bool directory);
    String path_;
    std::filesystem::path fsPath_;
    bool directory_;
};

class File;

class Directory : public FileSystemItem {
public:
    Directory() : FileSystemItem(String(), true) {}
    explicit Directory(std::filesystem::path path) : FileSystemItem(std::move(path), true) {}

    // False for an empty text or one holding a NUL.
    static bool fromString(const String& text, Directory& out);
    // A directory object of the text; null where the form above gives false.
    static SmartPtr<Directory> fromString(const String& path);
    static SmartPtr<Directory> fromUTF8(const std::string& path);

    // The absolute, lexically normal form of the path (no trailing separator).
    SmartPtr<Directory> makeAbsolute() const;
    // Creates the directory and its parents; true when it exists afterwards.
    bool create() const;
    SmartPtr<Directory> getSubDirectory(const String& name) const;
    SmartPtr<Directory> getParent() const;
};

class File : public FileSystemItem {
public:
    File() : FileSystemItem(String(), false) {}
    explicit File(std::filesystem::path path) : FileSystemItem(std::move(path), false) {}

    // False for an empty text, one holding a NUL or one that ends in a separator.
    static bool fromString(const String& text, File& out);
    // A file object of the text; null where the form above gives false.
    static SmartPtr<File> fromString(const String& path);
    static SmartPtr<File> fromUTF8(const std::string& path);
    // The file `name` inside a directory; null when the name is unusable.
    static SmartPtr<File> fromString(const Directory& directory, const String& name);

    // The extension without its dot, as written ("" when none).
    String getExtension() const;
    SmartPtr<Directory> getDirectory() const;
    // Copies this file to `target`; with `overwrite` an existing target is
    // replaced. 0 when copied, 1 otherwise.
    int copy(const File& target, bool overwrite) const;
    SmartPtr<File> makeAbsolute() const;
};

} // namespace RV_1_1

#pragma once

#include <memory>
#include <string>

#include "Host/base/String.h"

namespace RV_1_1 {

// The file-system questions the host asks about folders and files named in
// settings. The default backend asks the real file system; tests install
// one that answers as they script it (say, a folder that is not writable,
// which a process running as root can't otherwise see).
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

// A file or folder named by a path.
class FileSystemItem {
public:
    const String& path() const { return path_; }
    bool isAbsolute() const;
    bool exists() const;
    // Mode 2 asks whether the item is writable, 4 readable, 0 whether it exists.
    bool access(int mode) const;
    // The last segment of the path.
    String getName() const;

protected:
    explicit FileSystemItem(String path, bool directory) : path_(std::move(path)), directory_(directory) {}
    String path_;
    bool directory_;
};

class Directory : public FileSystemItem {
public:
    // False for an empty text.
    static bool fromString(const String& text, Directory& out);
    Directory() : FileSystemItem(String(), true) {}
};

class File : public FileSystemItem {
public:
    // False for an empty text or one that ends in a separator.
    static bool fromString(const String& text, File& out);
    File() : FileSystemItem(String(), false) {}
};

} // namespace RV_1_1

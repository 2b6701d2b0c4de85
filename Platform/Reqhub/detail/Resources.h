#pragma once

// Static resources: directories and archive files mounted under URL
// prefixes. Private to reqhub.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Reqhub::detail {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// An open file that is read piece by piece while its reply is written, so a
// download holds one piece in memory, not the file.
class FileStream {
public:
    virtual ~FileStream() = default;
    // Bytes the file has; the reply announces this many.
    virtual uint64_t size() const = 0;
    // Reads up to `n` next bytes into `out`: the count, 0 at the end, -1 on a read error.
    virtual long read(uint8_t* out, size_t n) = 0;
};

// A found file: its bytes in memory, or an open stream of them.
struct Resource {
    Bytes bytes;
    std::shared_ptr<FileStream> stream;
    explicit operator bool() const { return bytes || stream; }
};

// One mounted source of files, addressed by a normalised relative path
// ("a/b/index.html", never with "." or ".." segments).
class ResourceSource {
public:
    virtual ~ResourceSource() = default;
    // The file, or an empty resource when the source has no such file.
    virtual Resource read(const std::string& relativePath) = 0;
};

class DirectorySource : public ResourceSource {
public:
    // Null when `path` is not a readable directory.
    static std::unique_ptr<DirectorySource> open(const std::filesystem::path& path);
    // Files are streamed.
    Resource read(const std::string& relativePath) override;

private:
    explicit DirectorySource(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_; // canonical
};

// A zip, tar (optionally compressed) or other archive libarchive reads. The
// index of regular files is read when the archive is opened; file contents
// are read on demand and the smaller ones kept in a bounded cache, larger
// ones streamed out of the archive.
class ArchiveSource : public ResourceSource {
public:
    // Null when the file can't be read as an archive.
    static std::unique_ptr<ArchiveSource> open(const std::filesystem::path& path);
    Resource read(const std::string& relativePath) override;
    size_t fileCount() const { return index_.size(); }

private:
    struct Entry {
        size_t position; // ordinal of the entry in the archive
        int64_t size;    // -1 when the archive does not say
    };

    explicit ArchiveSource(std::filesystem::path path) : path_(std::move(path)) {}
    Bytes extract(const Entry& entry) const;

    std::filesystem::path path_;
    std::unordered_map<std::string, Entry> index_;
    std::mutex cacheMutex_;
    std::unordered_map<std::string, Bytes> cache_;
    size_t cacheBytes_ = 0;
};

// Normalises a request path for the mounts: percent-decodes it and splits it
// into segments, dropping empty and "." segments.
enum class PathCheck { Ok, Refused };
PathCheck normaliseRequestPath(const std::string& rawPath, std::vector<std::string>& segments, bool& trailingSlash);

class ResourceTable {
public:
    // Returns the new mount's id, 0 when the path or mount point can't be used.
    uint16_t mount(const std::filesystem::path& path, const std::string& mountPoint);
    bool unmount(uint16_t id);
    size_t size() const;

    enum class Result { Found, NotFound, BadPath };
    // Looks the raw request path (before '?') up, latest mount first.
    Result find(const std::string& rawPath, Resource& resource, std::string& contentType) const;

private:
    struct Mount {
        uint16_t id;
        std::vector<std::string> prefix; // segments of the mount point
        std::shared_ptr<ResourceSource> source;
    };

    mutable std::shared_mutex mutex_;
    std::vector<Mount> mounts_; // in mount order
    uint16_t lastId_ = 0;
};

} // namespace Reqhub::detail

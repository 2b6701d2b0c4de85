/*
 * Turns a raw request path into a file from a mounted directory or archive. ResourceTable::find()
 * normalises the path into segments, collects the mounts whose prefix matches under a shared lock,
 * then asks their sources in turn until one has the file. A directory source opens a stream on
 * disk. An archive source looks the path up in the index built when it was opened and returns
 * bytes, kept in a cache shared by its callers, or a stream with a reader of its own. Root and
 * index stay unchanged after opening, so reading them takes no lock.
 */
#include "Reqhub/detail/Resources.h"

#include <algorithm>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>
#include <boost/beast/http/file_body.hpp>

#include "Reqhub/HttpHelper.h"
#include "Reqhub/detail/Wire.h"

namespace Reqhub::detail {

namespace {

// Entries up to this size are kept after the first read, up to the total.
constexpr size_t kCacheEntryLimit = 4u * 1024u * 1024u;
constexpr size_t kCacheTotalLimit = 64u * 1024u * 1024u;

// Owns one libarchive read handle, freed on destruction whether or not open() succeeded. The
// handle moves forward through the archive, so each lookup opens its own reader instead of sharing
// one. Copying is deleted because two owners would free the same handle.
struct ArchiveReader {
    archive* handle = archive_read_new();
    ArchiveReader() = default;
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    ~ArchiveReader() { archive_read_free(handle); }

    bool open(const std::filesystem::path& path)
    {
        // The filters undo an outer compression, as around a tar; they and the formats must be
        // enabled before the file is opened.
        archive_read_support_filter_all(handle);
        archive_read_support_format_zip(handle);
        archive_read_support_format_tar(handle);
        archive_read_support_format_7zip(handle);
        return archive_read_open_filename(handle, path.c_str(), 64 * 1024) == ARCHIVE_OK;
    }
};

// Splits `text` at '/', dropping empty and "." segments. False when a ".."
// segment, a backslash or a NUL occurs.
bool splitClean(const std::string& text, std::vector<std::string>& segments)
{
    segments.clear();
    // A NUL would end the path early in calls that take c_str(), and a backslash would stay inside
    // a segment, since the split below knows '/' alone.
    if (text.find('\0') != std::string::npos || text.find('\\') != std::string::npos)
        return false;
    size_t pos = 0;
    // "/docs//./a.txt" gives "docs" and "a.txt". When ".." turns up, the segments found before it
    // stay in the output, so callers must not use them after false.
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string segment = text.substr(pos, end - pos);
        if (segment == "..")
            return false;
        if (!segment.empty() && segment != ".")
            segments.push_back(std::move(segment));
        pos = end + 1;
    }
    return true;
}

std::string join(const std::vector<std::string>& segments, size_t from)
{
    std::string out;
    for (size_t i = from; i < segments.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += segments[i];
    }
    return out;
}

// Compares whole path components, so "/srv/web2" is not inside "/srv/web" although the text begins
// the same. Both paths must already be canonical: links and ".." are not resolved here.
bool inside(const std::filesystem::path& root, const std::filesystem::path& candidate)
{
    auto [r, c] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return r == root.end();
}

// A directory's file, read through Beast's file body.
class DiskFileStream final : public FileStream {
public:
    bool open(const std::filesystem::path& path)
    {
        boost::beast::error_code ec;
        body_.open(path.c_str(), boost::beast::file_mode::scan, ec);
        return !ec;
    }
    uint64_t size() const override { return body_.size(); }
    long read(uint8_t* out, size_t n) override
    {
        boost::beast::error_code ec;
        const size_t got = body_.file().read(out, n, ec);
        return ec ? -1 : static_cast<long>(got);
    }

private:
    boost::beast::http::file_body::value_type body_;
};

// Moves the reader to the entry at `position`; false when the archive ends
// or breaks before it.
bool seekEntry(ArchiveReader& reader, size_t position)
{
    archive_entry* entry = nullptr;
    // For position 2 the data of entries 0 and 1 is skipped and the third header is left current,
    // ready for archive_read_data().
    for (size_t at = 0;; ++at) {
        const int rc = archive_read_next_header(reader.handle, &entry);
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return false;
        if (at == position)
            return true;
        if (archive_read_data_skip(reader.handle) != ARCHIVE_OK)
            return false;
    }
}

// An archive entry, decompressed piece by piece. It ends at the size the
// archive's index announced.
class ArchiveEntryStream final : public FileStream {
public:
    explicit ArchiveEntryStream(uint64_t size) : size_(size) {}
    // Must be open and moved to the wanted entry before the first read(); ArchiveSource::read()
    // does both before it hands the stream out.
    ArchiveReader reader;
    uint64_t size() const override { return size_; }
    long read(uint8_t* out, size_t n) override
    {
        const la_ssize_t got = archive_read_data(reader.handle, out, n);
        return got < 0 ? -1 : static_cast<long>(got);
    }

private:
    uint64_t size_;
};

} // namespace

// ---------------------------------------------------------------- directories

std::unique_ptr<DirectorySource> DirectorySource::open(const std::filesystem::path& path)
{
    std::error_code ec;
    // The resolved root is what inside() compares with later, so it must be free of links itself.
    auto root = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_directory(root, ec))
        return nullptr;
    return std::unique_ptr<DirectorySource>(new DirectorySource(root));
}

Resource DirectorySource::read(const std::string& relativePath)
{
    std::error_code ec;
    // Resolving symbolic links first keeps a link inside the tree from
    // leading out of it.
    auto file = std::filesystem::canonical(root_ / relativePath, ec);
    if (ec || !inside(root_, file) || !std::filesystem::is_regular_file(file, ec))
        return {};
    auto stream = std::make_shared<DiskFileStream>();
    if (!stream->open(file))
        return {};
    return Resource{nullptr, std::move(stream)};
}

// ---------------------------------------------------------------- archives

std::unique_ptr<ArchiveSource> ArchiveSource::open(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return nullptr;
    ArchiveReader reader;
    if (!reader.open(path))
        return nullptr;
    std::unique_ptr<ArchiveSource> source(new ArchiveSource(path));
    archive_entry* entry = nullptr;
    size_t position = 0;
    int rc;
    std::vector<std::string> segments;
    // A warning still delivers a usable header, so the loop goes on. If it ends with anything but
    // ARCHIVE_EOF, the whole open fails rather than serve a partial index.
    while ((rc = archive_read_next_header(reader.handle, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        if (archive_entry_filetype(entry) == AE_IFREG) {
            const char* name = archive_entry_pathname_utf8(entry);
            if (!name)
                name = archive_entry_pathname(entry);
            // Names with ".." or backslashes are left out: no request path can name them.
            if (name && splitClean(name, segments) && !segments.empty()) {
                // An unknown size becomes -1, which is below the streaming limit in read(): such
                // an entry is extracted whole, as a stream would have to announce its size.
                int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
                // When two names normalise to the same key, such as "a.txt" and "./a.txt",
                // emplace() keeps the first entry.
                source->index_.emplace(join(segments, 0), Entry{position, size});
            }
        }
        // Directories and left-out names count too, because seekEntry() counts headers, not
        // indexed files.
        ++position;
        if (archive_read_data_skip(reader.handle) != ARCHIVE_OK)
            return nullptr;
    }
    if (rc != ARCHIVE_EOF)
        return nullptr;
    return source;
}

Resource ArchiveSource::read(const std::string& relativePath)
{
    auto it = index_.find(relativePath);
    if (it == index_.end())
        return {};
    const Entry& entry = it->second;
    // A 5 MiB entry is streamed; one of exactly 4 MiB is extracted and may be cached.
    if (entry.size > static_cast<int64_t>(kCacheEntryLimit)) {
        auto stream = std::make_shared<ArchiveEntryStream>(static_cast<uint64_t>(entry.size));
        if (!stream->reader.open(path_) || !seekEntry(stream->reader, entry.position))
            return {};
        return Resource{nullptr, std::move(stream)};
    }
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        auto cached = cache_.find(relativePath);
        if (cached != cache_.end())
            return Resource{cached->second, nullptr};
    }
    // Extracted without the lock, so a slow entry does not hold up cache hits. Two threads may
    // extract the same file at once; emplace() then keeps the first copy and cacheBytes_ grows
    // once.
    Bytes bytes = extract(entry);
    if (bytes && bytes->size() <= kCacheEntryLimit) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // With 62 MiB held, a 3 MiB file empties the cache and is then its sole entry. Replies
        // still using dropped bytes keep them alive through their shared pointers.
        if (cacheBytes_ + bytes->size() > kCacheTotalLimit) {
            cache_.clear();
            cacheBytes_ = 0;
        }
        if (cache_.emplace(relativePath, bytes).second)
            cacheBytes_ += bytes->size();
    }
    return Resource{std::move(bytes), nullptr};
}

Bytes ArchiveSource::extract(const Entry& wanted) const
{
    ArchiveReader reader;
    if (!reader.open(path_) || !seekEntry(reader, wanted.position))
        return nullptr;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // The indexed size just saves reallocations; the loop below reads until the entry ends.
    if (wanted.size > 0)
        bytes->reserve(static_cast<size_t>(wanted.size));
    uint8_t chunk[64 * 1024];
    while (true) {
        la_ssize_t n = archive_read_data(reader.handle, chunk, sizeof chunk);
        // Bytes read before an error are thrown away, so a truncated file is neither cached nor
        // served.
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    return bytes;
}

// ---------------------------------------------------------------- table

PathCheck normaliseRequestPath(const std::string& rawPath, std::vector<std::string>& segments, bool& trailingSlash)
{
    const std::string decoded = HttpHelper::urlDecode(rawPath);
    if (!splitClean(decoded, segments))
        return PathCheck::Refused;
    // Taken from the decoded text because the segments no longer show it: "/docs/" and "/docs/."
    // both leave just "docs", yet mean the directory. An empty path counts as "/".
    trailingSlash = decoded.empty() || decoded.back() == '/' ||
                    (decoded.size() >= 2 && decoded.compare(decoded.size() - 2, 2, "/.") == 0);
    return PathCheck::Ok;
}

uint16_t ResourceTable::mount(const std::filesystem::path& path, const std::string& mountPoint)
{
    if (mountPoint.empty() || mountPoint.front() != '/' || mountPoint.back() != '/')
        return 0;
    std::vector<std::string> prefix;
    // splitClean() would silently drop empty and "." segments, so mount points spelled with them
    // are refused here. A plain "/" passes and gives an empty prefix, which matches any normalised
    // path.
    if (!splitClean(mountPoint, prefix) || mountPoint.find("//") != std::string::npos ||
        mountPoint.find("/./") != std::string::npos)
        return 0;

    std::error_code ec;
    std::shared_ptr<ResourceSource> source;
    if (std::filesystem::is_directory(path, ec))
        source = DirectorySource::open(path);
    else if (std::filesystem::is_regular_file(path, ec))
        source = ArchiveSource::open(path);
    if (!source)
        return 0;

    // Locked after the source is open, so indexing a large archive does not hold up lookups.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Leaves at least one id from 1 to 65535 free, so the search below must end.
    if (mounts_.size() >= 0xFFFF)
        return 0;
    uint16_t id = lastId_;
    // Counting on from the last id keeps one freed by unmount() from being given out again at
    // once. After 65535 the counter wraps to 0, which means failure to callers and so becomes 1.
    do {
        ++id;
        if (id == 0)
            id = 1;
    } while (std::any_of(mounts_.begin(), mounts_.end(), [id](const Mount& m) { return m.id == id; }));
    lastId_ = id;
    mounts_.push_back(Mount{id, std::move(prefix), std::move(source)});
    return id;
}

bool ResourceTable::unmount(uint16_t id)
{
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = std::find_if(mounts_.begin(), mounts_.end(), [id](const Mount& m) { return m.id == id; });
    if (id == 0 || it == mounts_.end())
        return false;
    // A lookup that already picked this mount holds the source by its own shared pointer and can
    // finish reading from it.
    mounts_.erase(it);
    return true;
}

size_t ResourceTable::size() const
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return mounts_.size();
}

ResourceTable::Result ResourceTable::find(const std::string& rawPath, Resource& resource, std::string& contentType) const
{
    std::vector<std::string> segments;
    bool trailingSlash = false;
    if (normaliseRequestPath(rawPath, segments, trailingSlash) != PathCheck::Ok)
        return Result::BadPath;

    // Pick the candidates under the lock, read the files outside it.
    std::vector<std::pair<std::shared_ptr<ResourceSource>, std::string>> candidates;
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            const auto& prefix = it->prefix;
            if (segments.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), segments.begin()))
                continue;
            const bool atMountPoint = segments.size() == prefix.size();
            if (atMountPoint && !trailingSlash && !prefix.empty())
                continue; // "/a/b" for the mount "/a/b/"
            // For the mount "/a/b/", the request "/a/b/docs/" gives "docs" and then
            // "docs/index.html", while "/a/b/" gives "index.html".
            std::string relative = join(segments, prefix.size());
            if (trailingSlash || atMountPoint)
                relative += relative.empty() ? "index.html" : "/index.html";
            candidates.emplace_back(it->source, std::move(relative));
        }
    }
    for (auto& [source, relative] : candidates) {
        // A mount without the file passes the request on to the next older match, so mounts can
        // overlay one another. The content type comes from `relative`, which includes an added
        // index.html.
        if (auto found = source->read(relative)) {
            resource = std::move(found);
            contentType = contentTypeForPath(relative);
            return Result::Found;
        }
    }
    return Result::NotFound;
}

} // namespace Reqhub::detail

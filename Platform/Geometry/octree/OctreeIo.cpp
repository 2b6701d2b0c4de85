/*
 * Wraps POSIX descriptors in a move-only owner and turns system errors into FileError. A
 * descriptor comes from openRead or create, serves transfers at explicit offsets, and is released
 * by close or the destructor. Transfers use pread and pwrite, so they neither use nor move a
 * shared file position. A writer should finish with close(), since the destructor drops any error
 * from closing.
 */
#include "Geometry/octree/OctreeIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Geo::Octree::detail {

namespace {
[[noreturn]] void fail(const std::string& what)
{
    // Reads errno, so a caller whose failure set none must assign one first, as readAt does at end
    // of file.
    throw FileError(what + ": " + std::strerror(errno));
}
} // namespace

Fd Fd::openRead(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        fail("not a regular file: " + path.string());
    }
    return Fd(fd);
}

Fd Fd::create(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot create " + path.string());
    return Fd(fd);
}

Fd::~Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept
{
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

std::uint64_t Fd::size() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        fail("cannot stat file");
    return static_cast<std::uint64_t>(st.st_size);
}

void Fd::readAt(void* data, std::size_t size, std::uint64_t offset) const
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("read failed");
        }
        if (n == 0) {
            errno = EIO;
            fail("file ends early");
        }
        // A partial read resumes where it stopped: with 100 bytes asked and 60 delivered, 40
        // remain at offset + 60.
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void Fd::writeAt(const void* data, std::size_t size, std::uint64_t offset) const
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write failed");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void Fd::close()
{
    if (fd_ >= 0) {
        const int rc = ::close(fd_);
        // Cleared before the result is checked: when fail throws, the destructor must not close
        // the same number again, which may by then belong to another file.
        fd_ = -1;
        if (rc != 0)
            fail("close failed");
    }
}

} // namespace Geo::Octree::detail

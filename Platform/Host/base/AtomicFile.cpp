/*
 * Replaces a file in one step: the content goes to a uniquely named sibling, which is then renamed
 * over the target. The order is create, write, flush, close, rename, and every failure after the
 * creation removes the sibling again. It lies in the target's own directory because rename works
 * only within one file system.
 */
#include "Host/base/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Yx {

std::filesystem::path temporarySibling(const std::filesystem::path& file)
{
    // The process id keeps running processes apart, the atomic counter the calls within one
    // process.
    static std::atomic<unsigned> counter{0};
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    // A name has at most 255 bytes: a long file name is shortened, at the
    // start of a UTF-8 character, so that its temporary file can be made.
    constexpr size_t maxName = 255;
    std::string name = file.filename().string();
    if (1 + name.size() + suffix.size() > maxName) {
        // With the 11-byte suffix ".tmp-1234-0", keep starts at 255 - 1 - 11 = 243. The name is
        // longer than keep here, so name[keep] exists.
        size_t keep = maxName - 1 - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
        name.resize(keep);
    }
    return file.parent_path() / ("." + name + suffix);
}

bool writeFileAtomically(const std::filesystem::path& file, const std::string& content, std::error_code* error)
{
    auto fail = [&](int code) {
        if (error)
            *error = std::error_code(code, std::generic_category());
        return false;
    };
    const std::filesystem::path temp = temporarySibling(file);
    // O_EXCL makes the open fail if the name is already taken, so no existing file is overwritten.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(errno);
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        // One write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(code);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Each errno is saved at once, as close could replace the one from fsync.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced || closed) {
        const int code = synced ? synced : closed;
        ::unlink(temp.c_str());
        return fail(code);
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return fail(code);
    }
    return true;
}

} // namespace Yx

#include "Host/engines/ImageOps.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Host/model/ObjectFiles.h"

namespace OpenCVHelpers {

std::vector<unsigned char> dumpImageAsJpeg(const cv::Mat& image, int quality)
{
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}))
        CV_Error(cv::Error::StsError, "the image could not be encoded as JPEG");
    return bytes;
}

namespace {

// Reads `n` bytes at `offset` of the image into `out`; false past its end.
using ReadAt = std::function<bool(uint64_t offset, unsigned char* out, size_t n)>;

uint32_t bigEndian(const unsigned char* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t littleEndian(const unsigned char* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool positiveSize(int64_t w, int64_t h, int& width, int& height)
{
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX)
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// The frame header (SOFn) of a JPEG stream: walks the marker segments from
// the start of image; the size of the first frame is the image's.
bool jpegSize(const ReadAt& read, int& width, int& height)
{
    uint64_t at = 2;
    // A real file reaches its frame within a few segments; the bound keeps a
    // crafted one from walking for ever.
    for (int segments = 0; segments < 4096; ++segments) {
        unsigned char marker[2];
        if (!read(at, marker, 2) || marker[0] != 0xFF)
            return false;
        if (marker[1] == 0xFF) { // fill byte
            ++at;
            continue;
        }
        at += 2;
        const unsigned char code = marker[1];
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))
            continue; // no length
        if (code == 0xD8 || code == 0xD9 || code == 0xDA)
            return false; // a second start, the end, or scan data before any frame
        unsigned char length[2];
        if (!read(at, length, 2))
            return false;
        const uint32_t size = bigEndian(length, 2);
        if (size < 2)
            return false;
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            unsigned char header[5];
            if (size < 7 || !read(at + 2, header, 5))
                return false;
            // A height of 0 is given later in the stream (DNL): not known here.
            return positiveSize(bigEndian(header + 3, 2), bigEndian(header + 1, 2), width, height);
        }
        at += size;
    }
    return false;
}

// The first image file directory of a classic TIFF file: its ImageWidth
// (256) and ImageLength (257) fields.
bool tiffSize(const ReadAt& read, bool little, int& width, int& height)
{
    auto number = [little](const unsigned char* p, int n) { return little ? littleEndian(p, n) : bigEndian(p, n); };
    unsigned char word[4];
    if (!read(4, word, 4))
        return false;
    const uint64_t directory = number(word, 4);
    unsigned char countBytes[2];
    if (!read(directory, countBytes, 2))
        return false;
    const uint32_t count = number(countBytes, 2);
    int64_t w = 0, h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char entry[12];
        if (!read(directory + 2 + 12ull * i, entry, 12))
            return false;
        const uint32_t tag = number(entry, 2);
        const uint32_t type = number(entry + 2, 2);
        if (tag != 256 && tag != 257)
            continue;
        int64_t value = 0;
        if (type == 3) // SHORT
            value = number(entry + 8, 2);
        else if (type == 4) // LONG
            value = number(entry + 8, 4);
        else
            return false;
        (tag == 256 ? w : h) = value;
    }
    return positiveSize(w, h, width, height);
}

bool imageSize(const ReadAt& read, int& width, int& height)
{
    unsigned char head[26] = {};
    if (!read(0, head, 2))
        return false;
    if (head[0] == 0xFF && head[1] == 0xD8)
        return jpegSize(read, width, height);
    if (!read(0, head, sizeof head)) {
        // Short files: only the kinds whose size sits in the first bytes.
        std::memset(head, 0, sizeof head);
        if (!read(0, head, 10))
            return false;
    }
    static const unsigned char PNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::memcmp(head, PNG, 8) == 0)
        return std::memcmp(head + 12, "IHDR", 4) == 0
               && positiveSize(bigEndian(head + 16, 4), bigEndian(head + 20, 4), width, height);
    if (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)
        return positiveSize(littleEndian(head + 6, 2), littleEndian(head + 8, 2), width, height);
    if (head[0] == 'B' && head[1] == 'M') {
        const uint32_t info = littleEndian(head + 14, 4);
        if (info == 12) // OS/2 core header: 16-bit sides
            return positiveSize(littleEndian(head + 18, 2), littleEndian(head + 20, 2), width, height);
        if (info < 40)
            return false;
        // A negative height marks a top-down bitmap.
        const int64_t h = static_cast<int32_t>(littleEndian(head + 22, 4));
        return positiveSize(static_cast<int32_t>(littleEndian(head + 18, 4)), h < 0 ? -h : h, width, height);
    }
    if (std::memcmp(head, "II*\0", 4) == 0)
        return tiffSize(read, true, width, height);
    if (std::memcmp(head, "MM\0*", 4) == 0)
        return tiffSize(read, false, width, height);
    return false;
}

} // namespace

bool readImageSize(const unsigned char* data, size_t length, int& width, int& height)
{
    return imageSize(
        [data, length](uint64_t offset, unsigned char* out, size_t n) {
            if (offset > length || n > length - offset)
                return false;
            std::memcpy(out, data + offset, n);
            return true;
        },
        width, height);
}

bool readImageFileSize(const std::filesystem::path& file, int& width, int& height)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool sized = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const auto length = static_cast<uint64_t>(info.st_size);
        sized = imageSize(
            [fd, length](uint64_t offset, unsigned char* out, size_t n) {
                if (offset > length || n > length - offset)
                    return false;
                size_t done = 0;
                while (done < n) {
                    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
                    if (got <= 0)
                        return false;
                    done += static_cast<size_t>(got);
                }
                return true;
            },
            width, height);
    }
    ::close(fd);
    return sized;
}

} // namespace OpenCVHelpers

namespace Yx {

namespace {

// A picture's bitmap from its image file (Picture::getBitmap).
RV_1_1::SmartPtr<BitmapBase> readBitmap(const std::filesystem::path& file)
{
    // The size first, from the file's header: an image beyond the host's
    // pixel cap is not decoded at all (a small file can declare a huge one).
    int width = 0;
    int height = 0;
    if (!OpenCVHelpers::readImageFileSize(file, width, height)
        || static_cast<long long>(width) * height > PreviewImage::MAX_PIXELS)
        return {};
    cv::Mat image;
    try {
        image = cv::imread(file.string(), cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    }
    if (image.empty())
        return {};
    return RV_1_1::SmartPtr<BitmapBase>(new BitmapBase(std::move(image)));
}

[[maybe_unused]] const bool bitmapReaderSet = (ObjectFiles::setBitmapReader(&readBitmap), true);

} // namespace

int PreviewImage::resizeImagePreserveAspectRatio(cv::Mat& image, RV_1_1::SVec2d<int> size)
{
    if (image.empty() || size.x < 0 || size.y < 0 || size.x > MAX_SIDE || size.y > MAX_SIDE)
        return 1;
    if (size.x == 0 && size.y == 0)
        return 0;
    const double aspect = static_cast<double>(image.cols) / image.rows;
    double width = size.x;
    double height = size.y;
    if (size.x == 0 || (size.y != 0 && size.x > size.y * aspect))
        width = height * aspect;
    else
        height = width / aspect;
    const int w = std::max(1, static_cast<int>(std::lround(width)));
    const int h = std::max(1, static_cast<int>(std::lround(height)));
    if (w > MAX_SIDE || h > MAX_SIDE || static_cast<long long>(w) * h > MAX_PIXELS)
        return 1;
    try {
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        image = std::move(scaled);
    } catch (const cv::Exception&) {
        return 2;
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

} // namespace Yx

#include "Host/engines/PreviewCreators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "Host/engines/ImageOps.h"
#include "Host/model/ProjectObjects.h"

namespace Yx::PointSetOps {

namespace {

// atan2 by an odd minimax polynomial on [-1, 1] and the octant: within
// about 1e-5 rad of std::atan2, far below a preview pixel (2 pi / width),
// and several times faster on a million points.
inline float fastAtan2(float y, float x)
{
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float big = std::max(ax, ay);
    if (big == 0.f)
        return 0.f;
    const float t = std::min(ax, ay) / big;
    const float t2 = t * t;
    float r = t * (0.99997726f + t2 * (-0.33262347f + t2 * (0.19354346f + t2 * (-0.11643287f
                  + t2 * (0.05265332f + t2 * -0.01172120f)))));
    if (ay > ax)
        r = static_cast<float>(M_PI / 2) - r;
    if (x < 0.f)
        r = static_cast<float>(M_PI) - r;
    return y < 0.f ? -r : r;
}

} // namespace

const std::vector<CreatePreviewImage::Entry>& CreatePreviewImage::exec()
{
    static const std::vector<Entry> creators = {
        {KeyType{&PtSetObject::Class()}, renderPanoramaPreview},
    };
    return creators;
}

KeyType getPointSetType(PtSetObject* scan)
{
    return KeyType{scan ? &scan->getClass() : nullptr};
}

bool renderPanoramaPreview(cv::Mat& image, PtSetObject* scan, int width, int height)
{
    if (!scan || width < 0 || height < 0)
        return false;
    if (width == 0 && height == 0) {
        width = 512;
        height = 256;
    } else if (width == 0) {
        width = height * 2;
    } else if (height == 0) {
        height = std::max(1, width / 2);
    }
    if (width > PreviewImage::MAX_SIDE || height > PreviewImage::MAX_SIDE
        || static_cast<long long>(width) * height > PreviewImage::MAX_PIXELS)
        return false;
    auto points = scan->points();
    if (!points)
        return false;

    const bool colour = points->hasColor;
    float maxIntensity = 0.f;
    if (!colour)
        for (const ScanPoint& p : points->points)
            maxIntensity = std::max(maxIntensity, p.intensity);
    // Intensities are 0..1 as the host stores them; larger ones (other
    // tools' files) are scaled by the largest.
    const float intensityScale = maxIntensity > 1.f ? 255.f / maxIntensity : 255.f;

    try {
        // One depth buffer and the image itself, whatever the number of
        // threads: the memory is that of the picture, never a copy of it per
        // thread. The points go in blocks: first each point's pixel is found
        // in parallel over the block, then the image's rows are split into
        // bands, each drawn by one thread from the block's points that fall
        // in it. A band is written by its thread alone, and each thread goes
        // through the points in their order, so the nearest point wins and,
        // among equally near ones, the first (as one thread drawing all of
        // them would have it).
        const size_t pixels = static_cast<size_t>(width) * height;
        const size_t count = points->points.size();
        std::vector<float> depth(pixels, std::numeric_limits<float>::infinity());
        cv::Mat out(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
        uchar* target = out.ptr<uchar>(0); // continuous: made here
        constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max(); // a pixel index never reaches it
        constexpr size_t BLOCK = size_t{1} << 22;
        std::vector<uint32_t> pixelOf(std::min(count, BLOCK));
        const int threads = std::max(1, cv::getNumThreads());
        // A band goes through all points of a block to find its own: one
        // band per two million points, so that this pass stays short beside
        // the projection, and no more bands than threads or rows.
        const int bands = std::clamp(static_cast<int>(std::min<size_t>(count >> 21, 1024)), 1, std::min(threads, height));
        const float colsPerRadian = static_cast<float>(width / (2.0 * M_PI));
        const float rowsPerRadian = static_cast<float>(height / M_PI);
        for (size_t first = 0; first < count; first += BLOCK) {
            const size_t n = std::min(BLOCK, count - first);
            const ScanPoint* block = points->points.data() + first;
            const int chunks = static_cast<int>(std::clamp<size_t>(n / 65536, 1, 64));
            cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& range) {
                for (size_t i = n * range.start / chunks, end = n * range.end / chunks; i < end; ++i) {
                    const ScanPoint& p = block[i];
                    const float horizontal2 = p.x * p.x + p.y * p.y;
                    const float range2 = horizontal2 + p.z * p.z;
                    if (!(range2 > 0.f) || !std::isfinite(range2)) {
                        pixelOf[i] = NONE;
                        continue;
                    }
                    // Azimuth from +x counter-clockwise, the image's centre looking along +x.
                    const float azimuth = fastAtan2(p.y, p.x);
                    const float elevation = fastAtan2(p.z, std::sqrt(horizontal2));
                    const int col = std::clamp(
                        static_cast<int>((static_cast<float>(M_PI) - azimuth) * colsPerRadian), 0, width - 1);
                    const int row = std::clamp(
                        static_cast<int>((static_cast<float>(M_PI / 2) - elevation) * rowsPerRadian), 0, height - 1);
                    pixelOf[i] = static_cast<uint32_t>(static_cast<size_t>(row) * width + col);
                }
            });
            cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
                for (int band = range.start; band < range.end; ++band) {
                    const uint32_t lo = static_cast<uint32_t>(static_cast<size_t>(height) * band / bands * width);
                    const uint32_t hi = static_cast<uint32_t>(static_cast<size_t>(height) * (band + 1) / bands * width);
                    for (size_t i = 0; i < n; ++i) {
                        const uint32_t at = pixelOf[i];
                        if (at < lo || at >= hi) // also NONE
                            continue;
                        const ScanPoint& p = block[i];
                        const float range2 = p.x * p.x + p.y * p.y + p.z * p.z;
                        if (range2 >= depth[at])
                            continue;
                        depth[at] = range2;
                        uchar* pixel = target + 3 * static_cast<size_t>(at);
                        if (colour) {
                            pixel[0] = p.b;
                            pixel[1] = p.g;
                            pixel[2] = p.r;
                        } else {
                            const auto grey = static_cast<uchar>(std::clamp(p.intensity * intensityScale, 0.f, 255.f));
                            pixel[0] = pixel[1] = pixel[2] = grey;
                        }
                    }
                }
            });
        }
        image = std::move(out);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const cv::Exception&) {
        return false;
    }
    return true;
}

} // namespace Yx::PointSetOps

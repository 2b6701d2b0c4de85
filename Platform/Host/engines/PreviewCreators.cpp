#include "Host/engines/PreviewCreators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <opencv2/core.hpp>

#include "Host/engines/ImageOps.h"
#include "Host/model/ProjectObjects.h"

namespace Yx::PointSetOps {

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
    if (width > PreviewImage::MAX_SIDE || height > PreviewImage::MAX_SIDE)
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
        cv::Mat out(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
        // Squared range of the point drawn in each pixel: the nearest wins.
        std::vector<float> depth(static_cast<size_t>(width) * height, std::numeric_limits<float>::infinity());
        const float colsPerRadian = static_cast<float>(width / (2.0 * M_PI));
        const float rowsPerRadian = static_cast<float>(height / M_PI);
        for (const ScanPoint& p : points->points) {
            const float horizontal2 = p.x * p.x + p.y * p.y;
            const float range2 = horizontal2 + p.z * p.z;
            if (!(range2 > 0.f) || !std::isfinite(range2))
                continue;
            // Azimuth from +x counter-clockwise, the image's centre looking along +x.
            const float azimuth = std::atan2(p.y, p.x);
            const float elevation = std::atan2(p.z, std::sqrt(horizontal2));
            int col = static_cast<int>((static_cast<float>(M_PI) - azimuth) * colsPerRadian);
            int row = static_cast<int>((static_cast<float>(M_PI / 2) - elevation) * rowsPerRadian);
            col = std::clamp(col, 0, width - 1);
            row = std::clamp(row, 0, height - 1);
            float& nearest = depth[static_cast<size_t>(row) * width + col];
            if (range2 >= nearest)
                continue;
            nearest = range2;
            auto* pixel = out.ptr<uchar>(row) + 3 * col;
            if (colour) {
                pixel[0] = p.b;
                pixel[1] = p.g;
                pixel[2] = p.r;
            } else {
                const auto grey = static_cast<uchar>(std::clamp(p.intensity * intensityScale, 0.f, 255.f));
                pixel[0] = pixel[1] = pixel[2] = grey;
            }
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

#include "Host/engines/ImageOps.h"

#include <cmath>
#include <new>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace OpenCVHelpers {

std::vector<unsigned char> dumpImageAsJpeg(const cv::Mat& image, int quality)
{
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}))
        CV_Error(cv::Error::StsError, "the image could not be encoded as JPEG");
    return bytes;
}

} // namespace OpenCVHelpers

namespace Yx {

bool BitmapBase::generateCVMat(cv::Mat& image) const
{
    if (image_.empty())
        return false;
    image = image_.clone();
    return true;
}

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
    if (w > MAX_SIDE || h > MAX_SIDE)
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

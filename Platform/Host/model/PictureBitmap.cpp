#include <opencv2/imgcodecs.hpp>

#include "Host/engines/ImageOps.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

RV_1_1::SmartPtr<BitmapBase> Picture::getBitmap(bool load) const
{
    const std::filesystem::path file = getImageFile();
    if (!load || file.empty())
        return {};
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

} // namespace Yx

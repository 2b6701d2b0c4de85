#include <opencv2/imgcodecs.hpp>

#include "Host/engines/ImageOps.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

RV_1_1::SmartPtr<BitmapBase> Picture::getBitmap(bool load) const
{
    const std::filesystem::path file = getImageFile();
    if (!load || file.empty())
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

#pragma once

#include <opencv2/core/mat.hpp>

#include "Host/base/SmartPtr.h"

namespace Yx {

// An image held by the host (a picture's bitmap): 8-bit, three channels.
class BitmapBase : public RV_1_1::RefCounted {
public:
    explicit BitmapBase(cv::Mat image) : image_(std::move(image)) {}
    // Gives the bitmap to OpenCV as an 8-bit three-channel image (a copy);
    // false when the bitmap is empty.
    bool generateCVMat(cv::Mat& image) const;

private:
    cv::Mat image_;
};

} // namespace Yx

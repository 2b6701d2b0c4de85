#pragma once

// The host's image operations on OpenCV images: JPEG encoding, scaling that
// keeps the aspect ratio, and bitmaps of picture objects.

#include <vector>

#include <opencv2/core/mat.hpp>

#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"

namespace OpenCVHelpers {

// The image as a complete JPEG file at the given quality (0..100). OpenCV's
// own exception (cv::Exception) passes when the image cannot be encoded.
std::vector<unsigned char> dumpImageAsJpeg(const cv::Mat& image, int quality);

} // namespace OpenCVHelpers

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

class PreviewImage {
public:
    // Largest width or height the host makes an image of.
    static constexpr int MAX_SIDE = 16384;

    // Scales the image in place to fit the box `size` keeping its aspect
    // ratio: a 0 component follows from the other one; with both given the
    // image fits inside the box. 0 on success; 1 for an empty image or a
    // negative or too large size; 2 when OpenCV fails (also for memory).
    static int resizeImagePreserveAspectRatio(cv::Mat& image, RV_1_1::SVec2d<int> size);
};

} // namespace Yx

#pragma once

// The host's image operations on OpenCV images: JPEG encoding, scaling that
// keeps the aspect ratio, and reading the bitmaps of picture objects.

#include <filesystem>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"
#include "Host/model/Bitmap.h"

namespace OpenCVHelpers {

// The image as a complete JPEG file at the given quality (0..100). OpenCV's
// own exception (cv::Exception) passes when the image cannot be encoded.
std::vector<unsigned char> dumpImageAsJpeg(const cv::Mat& image, int quality);

// The width and height an image file declares in its header, read without
// decoding it: PNG, JPEG, GIF, BMP and TIFF (classic, either byte order).
// False for a file that is not a regular file (it is opened without
// blocking, so a FIFO never stalls the caller), cannot be read, is of
// another kind, or whose header gives no positive size.
bool readImageFileSize(const std::filesystem::path& file, int& width, int& height);

// The same for the leading bytes of an image file held in memory (enough of
// them to reach the header: the whole file is always enough).
bool readImageSize(const unsigned char* data, size_t length, int& width, int& height);

} // namespace OpenCVHelpers

namespace Yx {

class PreviewImage {
public:
    // Largest width or height the host makes an image of.
    static constexpr int MAX_SIDE = 16384;
    // Largest number of pixels (width x height) the host makes or reads an
    // image of: a full panorama of 8192 x 4096, 96 MB as 8-bit colour.
    static constexpr long long MAX_PIXELS = 8192LL * 4096;

    // Scales the image in place to fit the box `size` keeping its aspect
    // ratio: a 0 component follows from the other one; with both given the
    // image fits inside the box. 0 on success; 1 for an empty image or a
    // negative or too large size (a side above MAX_SIDE, or more than
    // MAX_PIXELS pixels); 2 when OpenCV fails (also for memory).
    static int resizeImagePreserveAspectRatio(cv::Mat& image, RV_1_1::SVec2d<int> size);
};

} // namespace Yx

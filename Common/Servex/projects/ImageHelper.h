#pragma once

// Shared helpers of the image routes (pictures, image files, previews) and
// the two image routes.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Host/base/FileSystem.h"
#include "Host/base/SmartPtr.h"
#include "Host/model/Models.h"
#include "Reqhub/RequestCallback.h"
#include "Zeduvo/Errors.h"

namespace Yx {
class JsonRequestCallback;
}

// The image file kinds the image-file route serves (extensions without the dot).
extern const std::vector<RV_1_1::String> IMAGE_FILE_EXTENSIONS;

namespace ImageHelper {

extern const std::string WIDTH;  // "width"
extern const std::string HEIGHT; // "height"
// Largest width or height a request may ask for.
constexpr int MAX_REQUESTED_SIDE = 16384;
// Largest number of pixels (width x height) a request may ask for, and the
// most an image file may hold to be read at all.
constexpr long long MAX_REQUESTED_PIXELS = 8192LL * 4096;
// The memory the image requests together may hold at once (estimated).
constexpr size_t IMAGE_MEMORY_BUDGET = size_t{320} << 20;

// A share of IMAGE_MEMORY_BUDGET held for the work of one image request:
// the constructor waits until `bytes` fit beside what the others hold (a
// share larger than the budget waits until nothing else is held, then runs
// alone). When a large share ends, freed memory is given back to the system.
class MemoryReservation {
public:
    explicit MemoryReservation(size_t bytes);
    ~MemoryReservation();
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

private:
    size_t bytes_;
};

// A generous estimate of the memory that decoding an image of
// `sourcePixels`, scaling it to `targetPixels` and encoding the result
// takes: the decoder's own buffers, the images and the JPEG bytes.
size_t imageWorkBytes(long long sourcePixels, long long targetPixels);

// The number of pixels of an image of `source` size scaled to the request's
// width and height (0 where not given; a missing side follows the aspect),
// at most MAX_REQUESTED_PIXELS: for estimates.
long long scaledPixels(cv::Size source, int width, int height);

// The width and height the image file's header declares; false when the
// file is no image of a kind whose size can be read so (see
// OpenCVHelpers::readImageFileSize) or holds more than MAX_REQUESTED_PIXELS.
bool readImageFileSize(const RV_1_1::SmartPtr<RV_1_1::File>& file, cv::Size& size);

// Encodes the image as JPEG at quality 90 into `bytes`; null on success.
std::unique_ptr<Yx::IError> getImageAsJpeg(cv::Mat& image, std::vector<unsigned char>& bytes);
// The object of the current model context named by the route parameter
// "uuid" (null when there is no open project or no such object); an error
// only for a missing or unparsable parameter.
std::unique_ptr<Yx::IError> getObjectFromQuery(Reqhub::RequestCallback& request, RV_1_1::SmartPtr<Yx::Object>& object);
// The query's "width" and "height" (0 when absent); an InvalidValueError
// naming the key for text that is no number, a negative value or one above
// MAX_REQUESTED_SIDE; one naming "height" when both are given and their
// product is above MAX_REQUESTED_PIXELS.
std::unique_ptr<Yx::IError> getWidthAndHeightFromQuery(Reqhub::RequestCallback& request, int& width, int& height);

} // namespace ImageHelper

// The image in the file decoded as 8-bit colour; empty when the file cannot
// be opened, read or decoded, and also (without decoding it) when its header
// declares no size or more than ImageHelper::MAX_REQUESTED_PIXELS pixels.
cv::Mat readImageFile(const RV_1_1::SmartPtr<RV_1_1::File>& file);

namespace ImageFileHandler {
void get(Yx::JsonRequestCallback& request);
}

namespace ImageHandler {
void get(Reqhub::RequestCallback& request, const std::vector<unsigned char>& body, const std::string& contentType);
}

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

// Encodes the image as JPEG at quality 90 into `bytes`; null on success.
std::unique_ptr<Yx::IError> getImageAsJpeg(cv::Mat& image, std::vector<unsigned char>& bytes);
// The object of the current model context named by the route parameter
// "uuid" (null when there is no open project or no such object); an error
// only for a missing or unparsable parameter.
std::unique_ptr<Yx::IError> getObjectFromQuery(Reqhub::RequestCallback& request, RV_1_1::SmartPtr<Yx::Object>& object);
// The query's "width" and "height" (0 when absent); an InvalidValueError
// naming the key for text that is no number, a negative value or one above
// MAX_REQUESTED_SIDE.
std::unique_ptr<Yx::IError> getWidthAndHeightFromQuery(Reqhub::RequestCallback& request, int& width, int& height);

} // namespace ImageHelper

// The image in the file decoded as 8-bit colour; empty when the file cannot
// be opened, read or decoded.
cv::Mat readImageFile(const RV_1_1::SmartPtr<RV_1_1::File>& file);

namespace ImageFileHandler {
void get(Yx::JsonRequestCallback& request);
}

namespace ImageHandler {
void get(Reqhub::RequestCallback& request, const std::vector<unsigned char>& body, const std::string& contentType);
}

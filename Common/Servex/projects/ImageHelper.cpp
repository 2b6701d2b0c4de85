#include "Servex/projects/ImageHelper.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

#include <malloc.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Host/engines/ImageOps.h"
#include "Host/model/ProjectObjects.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/HttpHelper.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"

const std::vector<RV_1_1::String> IMAGE_FILE_EXTENSIONS = {L"jpg", L"jpeg", L"gif", L"png", L"tif", L"bmp", L"tiff"};

namespace {

const char* const JPEG_CONTENT_TYPE = "image/jpeg";

// Reads one size parameter with std::stoi's rules (leading blanks and a sign,
// digits, anything after them ignored). False for text without digits, a
// value outside 32 bits, a negative value or one above the cap.
bool readSide(const Reqhub::ParameterMap& query, const std::string& key, int& value)
{
    value = 0;
    auto it = query.find(key);
    if (it == query.end())
        return true;
    try {
        value = std::stoi(it->second);
    } catch (const std::logic_error&) {
        return false;
    }
    return value >= 0 && value <= ImageHelper::MAX_REQUESTED_SIDE;
}

// What the image requests hold of the memory budget.
struct Budget {
    std::mutex mutex;
    std::condition_variable freed;
    size_t held = 0;
};

Budget& budget()
{
    static Budget* shared = new Budget; // outlives every request thread
    return *shared;
}

// A share after which freed memory is worth giving back to the system: the
// work's blocks below glibc's mmap threshold (which grows up to 32 MB) come
// from the heap and would otherwise stay with the process.
constexpr size_t TRIM_AFTER = size_t{16} << 20;

} // namespace

namespace ImageHelper {

MemoryReservation::MemoryReservation(size_t bytes) : bytes_(std::min(bytes, IMAGE_MEMORY_BUDGET))
{
    Budget& b = budget();
    std::unique_lock<std::mutex> lock(b.mutex);
    b.freed.wait(lock, [&] { return b.held + bytes_ <= IMAGE_MEMORY_BUDGET; });
    b.held += bytes_;
}

MemoryReservation::~MemoryReservation()
{
    Budget& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.held -= bytes_;
    }
    b.freed.notify_all();
    if (bytes_ >= TRIM_AFTER)
        ::malloc_trim(0);
}

size_t imageWorkBytes(long long sourcePixels, long long targetPixels)
{
    // Decoding: the 3-byte image and up to as much again of decoder state
    // (a progressive JPEG keeps its coefficients, a TIFF strip its RGBA
    // rows). Scaling and encoding: the scaled image and its JPEG bytes.
    return static_cast<size_t>(std::max(0LL, sourcePixels)) * 8 + static_cast<size_t>(std::max(0LL, targetPixels)) * 6;
}

long long scaledPixels(cv::Size source, int width, int height)
{
    long long pixels = static_cast<long long>(source.width) * source.height;
    if (width > 0 && height > 0) {
        pixels = static_cast<long long>(width) * height;
    } else if ((width > 0 || height > 0) && source.width > 0 && source.height > 0) {
        const double aspect = static_cast<double>(source.width) / source.height;
        const double w = width > 0 ? width : height * aspect;
        const double h = height > 0 ? height : width / aspect;
        pixels = static_cast<long long>(std::min(w * h, static_cast<double>(MAX_REQUESTED_PIXELS)));
    }
    return std::clamp(pixels, 0LL, MAX_REQUESTED_PIXELS);
}

bool readImageFileSize(const RV_1_1::SmartPtr<RV_1_1::File>& file, cv::Size& size)
{
    int width = 0;
    int height = 0;
    if (!file || !OpenCVHelpers::readImageFileSize(file->fsPath(), width, height)
        || static_cast<long long>(width) * height > MAX_REQUESTED_PIXELS)
        return false;
    size = cv::Size(width, height);
    return true;
}

const std::string WIDTH = "width";
const std::string HEIGHT = "height";

std::unique_ptr<Yx::IError> getImageAsJpeg(cv::Mat& image, std::vector<unsigned char>& bytes)
{
    try {
        bytes = OpenCVHelpers::dumpImageAsJpeg(image, 90);
    } catch (const cv::Exception& e) {
        getModels()->appendLogMsgExt(RV_1_1::String::fromUTF8(e.what()), 1, "ImageHelper", 30,
                                     "ImageHelper::getImageAsJpeg");
        return makeUnexpectedError("3068B744-F99F-4CC0-9512-0B22A9FDE47C");
    }
    return nullptr;
}

std::unique_ptr<Yx::IError> getObjectFromQuery(Reqhub::RequestCallback& request, RV_1_1::SmartPtr<Yx::Object>& object)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("uuid");
    if (it == parameters.end())
        return makeUnexpectedError("2bf82318-dce1-4333-9fe6-eb9e565d10d8");
    Yx::Uuid uuid;
    if (!uuid.fromStr(it->second))
        return makeInvalidValueError("uuid");
    Yx::ModelContext* context = getModelContext(Yx::Models::CURRENT);
    object = context ? context->findObject(uuid) : RV_1_1::SmartPtr<Yx::Object>();
    return nullptr;
}

std::unique_ptr<Yx::IError> getWidthAndHeightFromQuery(Reqhub::RequestCallback& request, int& width, int& height)
{
    const Reqhub::ParameterMap query = request.getQueryParameters(true);
    if (!readSide(query, WIDTH, width))
        return makeInvalidValueError(WIDTH);
    if (!readSide(query, HEIGHT, height))
        return makeInvalidValueError(HEIGHT);
    // Each side may be within its cap and the two together still far too
    // many pixels to hold: the second side is the one that is too much.
    if (static_cast<long long>(width) * height > MAX_REQUESTED_PIXELS)
        return makeInvalidValueError(HEIGHT);
    return nullptr;
}

} // namespace ImageHelper

cv::Mat readImageFile(const RV_1_1::SmartPtr<RV_1_1::File>& file)
{
    // The header is read first and the image decoded only when its size is
    // within the cap. The decoder reads the file itself, so that no copy of
    // the whole file is held beside the image.
    cv::Size size;
    if (!ImageHelper::readImageFileSize(file, size))
        return {};
    try {
        return cv::imread(file->fsPath().string(), cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

namespace ImageFileHandler {

void get(Yx::JsonRequestCallback& request)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("filepath");
    if (it == parameters.end())
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("bfaebe0d-629d-4977-8d69-944aef811105")));
    const RV_1_1::String path = RV_1_1::String::fromUTF8(Reqhub::HttpHelper::urlDecode(it->second));
    RV_1_1::SmartPtr<RV_1_1::File> file = RV_1_1::File::fromString(path);
    if (!file)
        return request.sendResponse(Reqhub::InternalServerError(makeInvalidValueError("filepath")));
    const RV_1_1::String extension = file->getExtension();
    bool known = false;
    for (const RV_1_1::String& candidate : IMAGE_FILE_EXTENSIONS)
        if (extension.compareIgnoreCase(candidate) == 0) {
            known = true;
            break;
        }
    if (!known || !file->exists())
        return request.sendResponse(Reqhub::NotFoundError());

    // The file's size from its header, before anything is decoded: an image
    // beyond the cap is answered as one that cannot be read.
    cv::Size size;
    if (!ImageHelper::readImageFileSize(file, size))
        return request.sendResponse(
            Reqhub::InternalServerError(std::make_unique<Yx::ReadError>(file->getPath().stringUTF8())));
    int width = 0;
    int height = 0;
    auto sizeError = ImageHelper::getWidthAndHeightFromQuery(request, width, height);
    const ImageHelper::MemoryReservation reservation(ImageHelper::imageWorkBytes(
        static_cast<long long>(size.width) * size.height, sizeError ? 0 : ImageHelper::scaledPixels(size, width, height)));
    cv::Mat image = readImageFile(file);
    if (image.empty())
        return request.sendResponse(
            Reqhub::InternalServerError(std::make_unique<Yx::ReadError>(file->getPath().stringUTF8())));
    if (sizeError)
        return request.sendResponse(Reqhub::BadRequestError(std::move(sizeError)));

    if (width > 0 || height > 0) {
        const double aspect = static_cast<double>(image.cols) / image.rows;
        double w = width;
        double h = height;
        if (width == 0)
            w = std::round(height * aspect);
        else if (height == 0)
            h = std::round(width / aspect);
        // A side the aspect makes larger than any asked for, or smaller than
        // one pixel, or more pixels than the cap, cannot be made: such a request fails like a failed
        // scaling, never with an exception out of the handler.
        bool scaled = w >= 1 && h >= 1 && w <= ImageHelper::MAX_REQUESTED_SIDE && h <= ImageHelper::MAX_REQUESTED_SIDE
                      && w * h <= static_cast<double>(ImageHelper::MAX_REQUESTED_PIXELS);
        if (scaled) {
            try {
                cv::Mat target;
                cv::resize(image, target, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_LINEAR);
                image = std::move(target);
            } catch (const cv::Exception&) {
                scaled = false;
            } catch (const std::bad_alloc&) {
                scaled = false;
            }
        }
        if (!scaled)
            return request.sendResponse(
                Reqhub::InternalServerError(makeUnexpectedError("9279CFDB-73AF-42FA-B51B-42B2B780119B")));
    }

    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = cv::imencode(".jpg", image, bytes, std::vector<int>());
    } catch (...) {
        encoded = false;
    }
    if (!encoded)
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("d177ea19-a431-43b9-9736-19a591aaa97e")));
    request.sendResponse(Reqhub::StatusCode::OK, std::vector<uint8_t>(bytes.begin(), bytes.end()), JPEG_CONTENT_TYPE);
}

} // namespace ImageFileHandler

namespace ImageHandler {

void get(Reqhub::RequestCallback& request, const std::vector<unsigned char>& /*body*/, const std::string& /*contentType*/)
{
    RV_1_1::SmartPtr<Yx::Object> object;
    if (auto error = ImageHelper::getObjectFromQuery(request, object))
        return request.sendResponse(Reqhub::NotFoundError(std::move(error)));
    auto picture = RV_1_1::dynamicCast<Yx::Picture>(object);
    if (!picture || !picture->getClass().isDerivedFrom(Yx::Picture::Class()))
        return request.sendResponse(Reqhub::NotFoundError());
    int width = 0;
    int height = 0;
    if (auto error = ImageHelper::getWidthAndHeightFromQuery(request, width, height))
        return request.sendResponse(Reqhub::BadRequestError(std::move(error)));

    // The bitmap is decoded from the picture's file: its header gives the
    // size for the estimate (the host refuses a file beyond the cap).
    int sourceWidth = 0;
    int sourceHeight = 0;
    if (!OpenCVHelpers::readImageFileSize(picture->getImageFile(), sourceWidth, sourceHeight))
        sourceWidth = sourceHeight = 0;
    const long long sourcePixels = static_cast<long long>(sourceWidth) * sourceHeight;
    if (sourcePixels > ImageHelper::MAX_REQUESTED_PIXELS)
        sourceWidth = sourceHeight = 0; // not decoded: nothing to hold
    const cv::Size source(sourceWidth, sourceHeight);
    // Decoded, copied out of the bitmap, scaled and encoded.
    const long long held = static_cast<long long>(source.width) * source.height;
    const ImageHelper::MemoryReservation reservation(
        ImageHelper::imageWorkBytes(held, ImageHelper::scaledPixels(source, width, height))
        + static_cast<size_t>(held) * 3);
    cv::Mat image;
    {
        GlobalProgressBlock block;
        RV_1_1::SmartPtr<Yx::BitmapBase> bitmap = picture->getBitmap(true);
        if (!bitmap)
            return request.sendResponse(
                Reqhub::BadRequestError(makeUnexpectedError("07fe0e3a-e3e0-40f1-9dd2-4bbcc6ec3d68")));
        bitmap->generateCVMat(image);
    }
    if ((width != 0 || height != 0)
        && Yx::PreviewImage::resizeImagePreserveAspectRatio(image, RV_1_1::SVec2d<int>{width, height}) != 0)
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("189a03fe-16ea-4f10-bf75-a16e33c5e31a")));
    std::vector<unsigned char> bytes;
    if (auto error = ImageHelper::getImageAsJpeg(image, bytes))
        return request.sendResponse(Reqhub::InternalServerError(std::move(error)));
    request.sendResponse(Reqhub::StatusCode::OK, bytes, JPEG_CONTENT_TYPE);
}

} // namespace ImageHandler

/*
 * Serves JPEG previews of a single scan and of a whole project, and stores a new preview file for
 * a project. The scan route goes from the object to its stamp, then to the client's tag and the
 * shared cache, and draws only when neither of them settles the request. The project route reads
 * the picture file in the project directory, scales it if a side is given and encodes it again.
 * Both reading routes reserve an estimate of the memory they need before the pixels are produced,
 * and hold it until they return.
 */
#include "Servex/projects/PreviewImageHandler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Host/engines/PreviewCreators.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ScanDataRepository.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/projects/ImageHelper.h"
#include "Servex/projects/PreviewCache.h"
#include "Zeduvo/JsonTypes.h"

namespace {

const char* const JPEG_CONTENT_TYPE = "image/jpeg";
const std::string KEY_PATH = "Path";

// The header is compared as a whole with the bare decimal text, the same text that the callers set
// as the ETag.
bool matchesRequestTag(Reqhub::RequestCallback& request, const std::string& tag)
{
    return request.getRequestHeader(Reqhub::RequestHeaderField::IfNoneMatch) == tag;
}

// Whether the creator entry's key stands for the scan's type: the type
// itself, a base class of it, or (an empty key) any type that is not empty.
bool keyMatches(const Yx::PointSetOps::KeyType& key, const Yx::PointSetOps::KeyType& type)
{
    // This test comes first so that type.type is dereferenced only for a type that is not empty.
    if (type.empty())
        return key.empty();
    return key.empty() || type.type->isDerivedFrom(*key.type);
}

// The project directory named by the route parameter (percent-encoded
// UTF-8); null when it is no absolute directory holding a project.
RV_1_1::SmartPtr<RV_1_1::Directory> projectDirectory(const std::string& parameter)
{
    const RV_1_1::String path = HttpHelper::urlDecode(RV_1_1::String::fromUTF8(parameter));
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromString(path);
    if (!directory || !directory->isAbsolute() || !Yx::ScanDataRepository::repositoryExists(*directory))
        return {};
    return directory;
}

// The entity tag of a Windows file time: the 64-bit value as signed decimal.
std::string fileTimeTag(const FILETIME& time)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high part of 1 and a low part of 2 give 4294967298.
    const uint64_t value = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return std::to_string(static_cast<long long>(value));
}

// The side that follows from the given one and the aspect (columns / rows),
// rounded half away from zero; false when it is negative, zero or too large
// to be an image side (no undefined conversion of such values).
bool derivedSide(double value, int& side)
{
    const double rounded = std::round(value);
    // Written as a negation so that NaN is refused too. A value of 0.5 rounds to 1 and passes,
    // while 0.4 rounds to 0 and fails.
    if (!(rounded >= 1.0) || rounded > ImageHelper::MAX_REQUESTED_SIDE)
        return false;
    side = static_cast<int>(rounded);
    return true;
}

} // namespace

namespace PreviewImageHandler {

void get(Reqhub::RequestCallback& request, const std::vector<unsigned char>& /*body*/, const std::string& /*contentType*/)
{
    RV_1_1::SmartPtr<Yx::Object> object;
    if (auto error = ImageHelper::getObjectFromQuery(request, object))
        return request.sendResponse(Reqhub::NotFoundError(std::move(error)));
    auto scan = RV_1_1::dynamicCast<Yx::PtSetObject>(object);
    if (!scan || !scan->getClass().isDerivedFrom(Yx::PtSetObject::Class()))
        return request.sendResponse(Reqhub::NotFoundError());

    long long stamp = 0;
    const int stampResult = scan->getPreviewTimestamp(stamp);
    // A result of 1 is answered as not found and any other non-zero result as an internal error;
    // the stamp is used only after a 0.
    if (stampResult == 1)
        return request.sendResponse(Reqhub::NotFoundError());
    if (stampResult != 0)
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("5B7EF48F-EE82-4C09-8AC9-265EED8772C4")));
    const std::string tag = std::to_string(stamp);
    // The tag is the stamp alone, so an unchanged scan is answered before the size is parsed and
    // before anything is drawn.
    if (matchesRequestTag(request, tag))
        return request.sendResponse(Reqhub::StatusCode::NotModified, std::string());
    request.setResponseHeader(Reqhub::ResponseHeaderField::ETag, tag);
    request.setResponseHeader(Reqhub::ResponseHeaderField::CacheControl, "max-age=60");

    int width = 0;
    int height = 0;
    if (auto error = ImageHelper::getWidthAndHeightFromQuery(request, width, height))
        return request.sendResponse(Reqhub::BadRequestError(std::move(error)));

    // The stamp names the points the picture shows, so a picture kept under
    // it is the one a new drawing would give.
    const PreviewCache::Key key{scan->getUuid(), stamp, width, height, scan->hasColor()};
    // The shared pointer keeps the bytes alive during the send, even if another thread drops the
    // entry from the cache meanwhile.
    if (PreviewCache::Bytes kept = PreviewCache::shared().find(key))
        return request.sendResponse(Reqhub::StatusCode::OK, *kept, JPEG_CONTENT_TYPE);

    // The panorama's size as its creator derives it (2:1, 512 x 256 by
    // default), for the estimate of the depth buffer, the picture and its
    // JPEG bytes.
    const long long w = width ? width : (height ? 2LL * height : 512);
    const long long h = height ? height : (width ? std::max(1, width / 2) : 256);
    // (A size beyond the cap is refused by the creator without drawing.)
    const ImageHelper::MemoryReservation reservation(
        w * h <= ImageHelper::MAX_REQUESTED_PIXELS ? static_cast<size_t>(w * h) * 10 : 0);
    cv::Mat image;
    bool drawn = false;
    {
        GlobalProgressBlock block;
        const Yx::PointSetOps::KeyType type = Yx::PointSetOps::getPointSetType(scan.get());
        const auto& creators = Yx::PointSetOps::CreatePreviewImage::exec();
        // Entries are tried from last to first and the first matching key decides. If its creator
        // is empty or fails, no other entry is tried and the request ends with the 400 below.
        for (auto it = creators.rbegin(); it != creators.rend(); ++it) {
            if (!keyMatches(it->first, type))
                continue;
            drawn = it->second && it->second(image, scan.get(), width, height);
            break;
        }
    }
    if (!drawn)
        return request.sendResponse(
            Reqhub::BadRequestError(makeUnexpectedError("39F25766-C163-47EA-A523-7D45CC4DAAD8")));
    // Held by a shared pointer so that the cache can take the bytes over without a copy.
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    if (auto error = ImageHelper::getImageAsJpeg(image, *bytes))
        return request.sendResponse(Reqhub::InternalServerError(std::move(error)));
    // The pixels are no longer needed once the JPEG exists, so they are let go before the send.
    image.release();
    // The reply has to be sent before the insert, which moves the pointer away; in the other order
    // this would dereference null.
    request.sendResponse(Reqhub::StatusCode::OK, *bytes, JPEG_CONTENT_TYPE);
    PreviewCache::shared().insert(key, std::move(bytes));
}

} // namespace PreviewImageHandler

namespace ProjectPreviewImageHandler {

// The project preview does not go through PreviewCache: unless the tag matches, the file is
// decoded and encoded for each request, even when no side is given.
void get(Yx::JsonRequestCallback& request)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("path");
    if (it == parameters.end())
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("0A2B4DBC-CAE8-44B0-BCBF-4DDDA485EC78")));
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = projectDirectory(it->second);
    if (!directory)
        return request.sendResponse(Reqhub::NotFoundError());

    const Reqhub::ParameterMap query = request.getQueryParameters(true);
    // A missing side and a text that does not start with a number both give 0, which stands for
    // "not given" below. Negative values pass through here and are refused before scaling.
    auto readSide = [&](const std::string& key) {
        auto found = query.find(key);
        return found == query.end() ? 0 : std::atoi(found->second.c_str());
    };
    const int width = readSide(ImageHelper::WIDTH);
    const int height = readSide(ImageHelper::HEIGHT);

    RV_1_1::SmartPtr<RV_1_1::File> file =
        RV_1_1::File::fromString(*directory, Yx::ScanDataRepository::PROJECT_PREVIEW_IMAGE_FILE);
    if (!file)
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("230EB51D-B466-4679-A126-E61866A90CB2")));
    if (!file->exists())
        return request.sendResponse(Reqhub::NotFoundError());

    FILETIME written;
    // When the write time cannot be read, the picture is still sent, only without a tag.
    if (file->getLastWriteTime(&written)) {
        const std::string tag = fileTimeTag(written);
        if (matchesRequestTag(request, tag))
            return request.sendResponse(Reqhub::StatusCode::NotModified, std::vector<uint8_t>(), JPEG_CONTENT_TYPE);
        request.setResponseHeader(Reqhub::ResponseHeaderField::ETag, tag);
    }

    // The header's size, for the estimate; a file beyond the cap or without
    // a readable size is not decoded (readImageFile refuses it).
    cv::Size declared;
    // Set back to 0 x 0 on failure, so that the estimate does not rest on a half-read size.
    if (!ImageHelper::readImageFileSize(file, declared))
        declared = cv::Size();
    // Widened before multiplying: 50000 x 50000 is 2500000000, more than a 32-bit int holds.
    const long long declaredPixels = static_cast<long long>(declared.width) * declared.height;
    const ImageHelper::MemoryReservation reservation(ImageHelper::imageWorkBytes(
        declaredPixels,
        width >= 0 && height >= 0 ? ImageHelper::scaledPixels(declared, width, height) : 0));
    const cv::Mat source = readImageFile(file);
    // An existing file that gives no picture is a server error, unlike the 404 for a missing one.
    if (source.empty())
        return request.sendResponse(
            Reqhub::InternalServerError(std::make_unique<Yx::ReadError>(file->getPath().stringUTF8())));

    std::vector<uchar> bytes;
    bool encoded = false;
    // Scaling and encoding can throw on bad input or lack of memory; both cases end in the same
    // 500 reply as a refused size.
    try {
        cv::Mat image = source;
        bool sized = true;
        // With both sides 0 the picture keeps its own size and is only encoded.
        if (width != 0 || height != 0) {
            // The rows cannot be 0 here, as an empty picture was refused above. For a 400 x 200
            // file the aspect is 2: a width of 100 gives a height of 50, and a height of 100 gives
            // a width of 200. When both sides are given the aspect is ignored and the picture is
            // stretched to them.
            const double aspect = static_cast<double>(image.cols) / image.rows;
            int w = width;
            int h = height;
            if (width < 0 || height < 0 || width > ImageHelper::MAX_REQUESTED_SIDE
                || height > ImageHelper::MAX_REQUESTED_SIDE)
                sized = false;
            else if (height == 0)
                sized = derivedSide(width / aspect, h);
            else if (width == 0)
                sized = derivedSide(height * aspect, w);
            // Two sides that are each within their limit can still exceed the pixel cap together,
            // so the product is checked as well, before resize allocates the result.
            if (sized && static_cast<long long>(w) * h > ImageHelper::MAX_REQUESTED_PIXELS)
                sized = false;
            if (sized) {
                cv::Mat scaled;
                cv::resize(image, scaled, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
                image = std::move(scaled);
            }
        }
        // A refused size skips the encoder and leaves the flag false.
        encoded = sized && cv::imencode(".jpg", image, bytes, std::vector<int>());
    } catch (const cv::Exception&) {
        encoded = false;
    } catch (const std::bad_alloc&) {
        encoded = false;
    }
    if (!encoded)
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("DBB1C299-8D41-4059-B93E-3BFA4AD2E133")));
    request.sendResponse(Reqhub::StatusCode::OK, std::vector<uint8_t>(bytes.begin(), bytes.end()), JPEG_CONTENT_TYPE);
}

// Copies the file named in the body over the project's preview picture. The project directory is
// checked before the body, so an unknown project gives 404 whatever the body holds.
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("path");
    if (it == parameters.end())
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("3b9a6bda-7884-11e5-8bcf-feff819cdc9f")));
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = projectDirectory(it->second);
    if (!directory)
        return request.sendResponse(Reqhub::NotFoundError());

    if (!Yx::JsonTypes::hasMember(body, KEY_PATH))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_PATH.c_str())));
    const Json::Value& pathValue = Yx::JsonTypes::member(body, KEY_PATH);
    if (!pathValue.isString())
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_PATH)));
    const std::string text = pathValue.asString();
    RV_1_1::SmartPtr<RV_1_1::File> source = RV_1_1::File::fromString(RV_1_1::String::fromUTF8(text));
    // A relative path would depend on the server process's working directory, so it is refused as
    // an invalid value.
    if (!source || !source->isAbsolute())
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_PATH)));
    if (!source->exists())
        return request.sendResponse(Reqhub::BadRequestError(std::make_unique<Yx::ReadError>(text)));

    RV_1_1::SmartPtr<RV_1_1::File> target =
        RV_1_1::File::fromString(*directory, Yx::ScanDataRepository::PROJECT_PREVIEW_IMAGE_FILE);
    if (!target)
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("FCE672DD-ADBB-440E-96C4-249589F726AA")));
    // When the source already is the project's preview file there is nothing to copy, and the
    // request succeeds without touching it. Otherwise any non-zero result of the copy is reported
    // as a write error on the target.
    if (!target->getPath().compareEquality(source->getPath()) && source->copy(*target, true) != 0)
        return request.sendResponse(
            Reqhub::InternalServerError(std::make_unique<Yx::WriteError>(target->getPath().stringUTF8())));
    request.sendResponse(Reqhub::StatusCode::OK, std::string());
}

} // namespace ProjectPreviewImageHandler

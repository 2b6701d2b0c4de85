#include "Host/services/TiledScanMapService.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Host/model/Models.h"

namespace Yx {

namespace {

// Site identifiers of failures inside the image library.
const char* const SITE_RENDER = "7497c2e1-1347-4321-a643-b859b2409c53";
const char* const SITE_ENCODE = "b729a42b-cd87-4256-a171-2b5fd369dfc4";
const char* const SITE_EXPORT = "4bfd3343-5e27-4d87-a53b-b68050c86698";

// Points are processed in chunks of this size between progress and cancel checks.
constexpr size_t POINT_CHUNK = 65536;

void report(const std::shared_ptr<IProgress>& progress, double percent)
{
    if (progress)
        progress->setProgress(percent);
}

bool canceled(const std::shared_ptr<ICancelInfo>& cancel)
{
    return cancel && cancel->isCanceled();
}

ErrorPtr unknown(const Uuid& id)
{
    return std::make_unique<UnknownResourceError>(id.str());
}

cv::Scalar toScalar(const RV_1_1::Color4d<unsigned char>& c)
{
    return cv::Scalar(c[0], c[1], c[2], c[3]);
}

int hexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

} // namespace

struct TiledScanMapService::MapData {
    std::shared_ptr<const std::vector<RV_1_1::SVec2d<double>>> points;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    // Side of the square covered by the single tile of the minimum zoom level.
    double side = 0.0;
    uint32_t minZoom = 0;
    uint32_t maxZoom = 0;

    bool isTile(int x, int y, unsigned int z) const
    {
        if (z < minZoom || z > maxZoom || x < 0 || y < 0)
            return false;
        const int64_t n = int64_t(1) << (z - minZoom);
        return x < n && y < n;
    }

    // Draws tile (x, y, z) into a new BGRA image. Tiles outside the map are
    // background only.
    void render(int x, int y, unsigned int z, const RV_1_1::Color4d<unsigned char>& foreground,
                const RV_1_1::Color4d<unsigned char>& background, cv::Mat& image, bool& inRange,
                bool& hasContent) const
    {
        const int size = int(TILE_SIZE_IN_PIXEL);
        image = cv::Mat(size, size, CV_8UC4, toScalar(background));
        inRange = isTile(x, y, z);
        hasContent = false;
        if (!inRange)
            return;
        const double tile = side / double(int64_t(1) << (z - minZoom));
        const double pixel = tile / size;
        const double left = minX + x * tile;
        const double top = maxY - y * tile;
        const cv::Scalar color = toScalar(foreground);
        for (const auto& p : *points) {
            const double col = std::floor((p.x - left) / pixel);
            const double row = std::floor((top - p.y) / pixel);
            // A point is drawn as a dot of radius one pixel, so dots just
            // outside the tile still reach its edge.
            if (!(col >= -1.0 && col <= size && row >= -1.0 && row <= size))
                continue;
            cv::circle(image, cv::Point(int(col), int(row)), 1, color, cv::FILLED, cv::LINE_8);
            if (col >= 0.0 && col < size && row >= 0.0 && row < size)
                hasContent = true;
        }
    }
};

TiledScanMapService::TiledScanMapService() = default;
TiledScanMapService::~TiledScanMapService() = default;

void TiledScanMapService::setScanPoints(const Uuid& id, std::vector<RV_1_1::SVec2d<double>> points)
{
    // Points without a place on the plan are no part of it.
    std::erase_if(points, [](const RV_1_1::SVec2d<double>& p) { return !std::isfinite(p.x) || !std::isfinite(p.y); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (points.empty())
        points_.erase(id);
    else
        points_[id] = std::make_shared<const std::vector<RV_1_1::SVec2d<double>>>(std::move(points));
}

std::shared_ptr<const TiledScanMapService::MapData> TiledScanMapService::findMap(const Uuid& object) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(object);
    return it == maps_.end() ? nullptr : it->second.data;
}

ErrorPtr TiledScanMapService::updateMapOfScan(const Uuid& scan)
{
    return updateMapOfObject(scan, nullptr, nullptr);
}

ErrorPtr TiledScanMapService::updateMapOfObject(const Uuid& object, std::shared_ptr<IProgress> progress,
                                                std::shared_ptr<ICancelInfo> cancel)
{
    if (object.isNil())
        return unknown(object);
    if (canceled(cancel))
        return std::make_unique<CancellationError>();
    report(progress, 0.0);

    std::shared_ptr<const std::vector<RV_1_1::SVec2d<double>>> points;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = points_.find(object);
        if (it != points_.end())
            points = it->second;
    }
    if (!points)
        points = std::make_shared<const std::vector<RV_1_1::SVec2d<double>>>();

    auto data = std::make_shared<MapData>();
    data->points = points;
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    const size_t count = points->size();
    for (size_t begin = 0; begin < count; begin += POINT_CHUNK) {
        if (canceled(cancel))
            return std::make_unique<CancellationError>();
        const size_t end = std::min(count, begin + POINT_CHUNK);
        for (size_t i = begin; i < end; ++i) {
            const auto& p = (*points)[i];
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
        }
        report(progress, 90.0 * double(end) / double(count));
    }
    if (count == 0) {
        minX = minY = -EMPTY_HALF_SIZE_IN_METER;
        maxX = maxY = EMPTY_HALF_SIZE_IN_METER;
    } else {
        minX -= MARGIN_IN_METER;
        minY -= MARGIN_IN_METER;
        maxX += MARGIN_IN_METER;
        maxY += MARGIN_IN_METER;
    }
    data->minX = minX;
    data->minY = minY;
    data->maxX = maxX;
    data->maxY = maxY;
    data->side = std::max(maxX - minX, maxY - minY);
    if (!std::isfinite(data->side))
        return std::make_unique<InvalidValueError>("points");
    data->minZoom = 0;
    uint32_t zoom = 0;
    while (zoom < MAX_ZOOM_LEVEL_LIMIT &&
           data->side / double(uint64_t(1) << zoom) / TILE_SIZE_IN_PIXEL > FINEST_PIXEL_IN_METER)
        ++zoom;
    data->maxZoom = zoom;

    if (canceled(cancel))
        return std::make_unique<CancellationError>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        maps_[object] = MapRecord{std::move(data), false};
    }
    report(progress, 100.0);
    return nullptr;
}

ErrorPtr TiledScanMapService::deleteMapOfScan(const Uuid& scan)
{
    return deleteMapOfObject(scan, nullptr, nullptr);
}

ErrorPtr TiledScanMapService::deleteMapOfObject(const Uuid& object, std::shared_ptr<IProgress> progress,
                                                std::shared_ptr<ICancelInfo> cancel)
{
    if (canceled(cancel))
        return std::make_unique<CancellationError>();
    report(progress, 0.0);
    std::shared_ptr<const MapData> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = maps_.find(object);
        if (it == maps_.end())
            return unknown(object);
        released = std::move(it->second.data);
        maps_.erase(it);
    }
    report(progress, 100.0);
    return nullptr;
}

ErrorPtr TiledScanMapService::invalidateMapOfObject(const RV_1_1::SmartPtr<Object>& object)
{
    if (!object)
        return std::make_unique<InvalidValueError>("object");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(object->getUuid());
    if (it == maps_.end())
        return unknown(object->getUuid());
    it->second.invalid = true;
    return nullptr;
}

ErrorPtr TiledScanMapService::getTileOfMapAsPNG(const Uuid& object, int x, int y, unsigned int z,
                                                std::vector<unsigned char>& png, bool& tileInRange,
                                                bool& tileHasContent,
                                                const RV_1_1::Color4d<unsigned char>& foreground,
                                                const RV_1_1::Color4d<unsigned char>& background)
{
    cv::Mat image;
    if (ErrorPtr error = getTileOfMapAsOpenCvImage(object, x, y, z, image, tileInRange, tileHasContent,
                                                   foreground, background))
        return error;
    try {
        std::vector<unsigned char> bytes;
        if (!cv::imencode(".png", image, bytes))
            return std::make_unique<UnexpectedError>(SITE_ENCODE);
        png = std::move(bytes);
    } catch (const cv::Exception&) {
        return std::make_unique<UnexpectedError>(SITE_ENCODE);
    }
    return nullptr;
}

ErrorPtr TiledScanMapService::getTileOfMapAsOpenCvImage(const Uuid& object, int x, int y, unsigned int z,
                                                        cv::Mat& image, bool& tileInRange, bool& tileHasContent,
                                                        const RV_1_1::Color4d<unsigned char>& foreground,
                                                        const RV_1_1::Color4d<unsigned char>& background)
{
    const std::shared_ptr<const MapData> map = findMap(object);
    if (!map)
        return unknown(object);
    try {
        map->render(x, y, z, foreground, background, image, tileInRange, tileHasContent);
    } catch (const cv::Exception&) {
        return std::make_unique<UnexpectedError>(SITE_RENDER);
    }
    return nullptr;
}

ErrorPtr TiledScanMapService::getTiledScanMapInfo(const Uuid& object, TiledScanMapInfo& info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(object);
    if (it == maps_.end())
        return unknown(object);
    const MapData& map = *it->second.data;
    info.tileSizeInPixel = TILE_SIZE_IN_PIXEL;
    info.tileSizeInMeterMinZoomLevel = map.side;
    info.minZoomLevel = map.minZoom;
    info.maxZoomLevel = map.maxZoom;
    info.minXInMeter = map.minX;
    info.minYInMeter = map.minY;
    info.maxXInMeter = map.maxX;
    info.maxYInMeter = map.maxY;
    info.invalid = it->second.invalid;
    return nullptr;
}

ErrorPtr TiledScanMapService::exportMapOfObject(const Uuid& object, const RV_1_1::String& path,
                                                std::shared_ptr<IProgress> progress,
                                                std::shared_ptr<ICancelInfo> cancel)
{
    const std::shared_ptr<const MapData> map = findMap(object);
    if (!map)
        return unknown(object);
    const std::string target = path.stringUTF8();
    if (target.empty())
        return std::make_unique<InvalidValueError>("path");
    if (canceled(cancel))
        return std::make_unique<CancellationError>();
    report(progress, 0.0);

    // The deepest level up to EXPORT_LEVELS below the top, cut to the tiles
    // that cover the extent.
    const uint32_t level = std::min(map->maxZoom, map->minZoom + EXPORT_LEVELS);
    const int n = 1 << (level - map->minZoom);
    const double tile = map->side / n;
    const int cols = std::clamp(int(std::ceil((map->maxX - map->minX) / tile - 1e-9)), 1, n);
    const int rows = std::clamp(int(std::ceil((map->maxY - map->minY) / tile - 1e-9)), 1, n);
    const int size = int(TILE_SIZE_IN_PIXEL);
    const RV_1_1::Color4d<unsigned char> black(0, 0, 0, 255), white(255, 255, 255, 255);

    std::vector<unsigned char> bytes;
    try {
        cv::Mat image(rows * size, cols * size, CV_8UC4);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                if (canceled(cancel))
                    return std::make_unique<CancellationError>();
                cv::Mat part;
                bool inRange = false, hasContent = false;
                map->render(x, y, level, black, white, part, inRange, hasContent);
                part.copyTo(image(cv::Rect(x * size, y * size, size, size)));
                report(progress, 90.0 * double(y * cols + x + 1) / double(rows * cols));
            }
        }
        if (!cv::imencode(".png", image, bytes))
            return std::make_unique<UnexpectedError>(SITE_EXPORT);
    } catch (const cv::Exception&) {
        return std::make_unique<UnexpectedError>(SITE_EXPORT);
    }

    std::ofstream out(std::filesystem::path(target), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out)
        return std::make_unique<WriteError>(target);
    report(progress, 100.0);
    return nullptr;
}

void TiledScanMapService::copyFilesDuringProjectImport(const RV_1_1::SmartPtr<RootObject>&)
{
    // Maps live in memory and are rebuilt from the scans; an imported project
    // brings no map files to copy.
}

ErrorPtr TiledScanMapService::colorFromString(const std::string& text, RV_1_1::Color4d<unsigned char>& color)
{
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#')
        return std::make_unique<InvalidValueError>(text);
    unsigned char rgba[4] = {0, 0, 0, 255};
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::make_unique<InvalidValueError>(text);
        rgba[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    color = RV_1_1::Color4d<unsigned char>(rgba[2], rgba[1], rgba[0], rgba[3]);
    return nullptr;
}

ErrorPtr TiledScanMapService::createLayoutPlanFromMap(const RV_1_1::SmartPtr<Object>& object,
                                                      const std::shared_ptr<IProgress>&,
                                                      std::shared_ptr<ICancelInfo>)
{
    if (!object)
        return std::make_unique<InvalidValueError>("object");
    if (!findMap(object->getUuid()))
        return unknown(object->getUuid());
    // This host has no layout-plan objects to create.
    return std::make_unique<UnsupportedError>("createLayoutPlanFromMap");
}

ErrorPtr TiledScanMapService::getBGRAFromNormalizedRGB(const RV_1_1::Vec3d<float>& rgb,
                                                       RV_1_1::Color4d<unsigned char>& color)
{
    if (std::isnan(rgb.x) || std::isnan(rgb.y) || std::isnan(rgb.z))
        return std::make_unique<InvalidValueError>("rgb");
    auto channel = [](float v) {
        return static_cast<unsigned char>(std::lround(std::clamp(double(v), 0.0, 1.0) * 255.0));
    };
    color = RV_1_1::Color4d<unsigned char>(channel(rgb.z), channel(rgb.y), channel(rgb.x), 255);
    return nullptr;
}

} // namespace Yx

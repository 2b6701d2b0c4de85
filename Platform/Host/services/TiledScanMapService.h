#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Host/services/Color.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"
#include "Zeduvo/Progress.h"

namespace cv {
class Mat;
}

namespace Yx {

class Object;
class RootObject;

// Geometry of a tiled scan map. Tiles are square; at zoom level z the map is
// covered by 2^(z - minZoomLevel) x 2^(z - minZoomLevel) tiles, each
// tileSizeInMeterMinZoomLevel / 2^(z - minZoomLevel) metres wide. Tile (0, 0)
// of every level has its top-left corner at (minXInMeter, maxYInMeter);
// x grows east, y grows south.
struct TiledScanMapInfo {
    uint32_t tileSizeInPixel = 0;
    double tileSizeInMeterMinZoomLevel = 0.0;
    uint32_t minZoomLevel = 0;
    uint32_t maxZoomLevel = 0;
    double minXInMeter = 0.0;
    double minYInMeter = 0.0;
    double maxXInMeter = 0.0;
    double maxYInMeter = 0.0;
    // The map no longer matches its scans and should be rebuilt.
    bool invalid = false;
};

// The host's tiled scan maps: zoomable plan views drawn from the scans of an
// object, kept per object identifier.
class ITiledScanMapService : public IStatelessService {
public:
    ~ITiledScanMapService() override = default;

    virtual ErrorPtr updateMapOfScan(const Uuid& scan) = 0;
    virtual ErrorPtr updateMapOfObject(const Uuid& object, std::shared_ptr<IProgress> progress,
                                       std::shared_ptr<ICancelInfo> cancel) = 0;
    virtual ErrorPtr deleteMapOfScan(const Uuid& scan) = 0;
    virtual ErrorPtr deleteMapOfObject(const Uuid& object, std::shared_ptr<IProgress> progress,
                                       std::shared_ptr<ICancelInfo> cancel) = 0;
    virtual ErrorPtr invalidateMapOfObject(const RV_1_1::SmartPtr<Object>& object) = 0;
    // Renders one tile as PNG. (x, y, z) outside the map's grid is an
    // UnknownResourceError; on success `tileInRange` is true and
    // `tileHasContent` tells whether anything was drawn on the tile.
    virtual ErrorPtr getTileOfMapAsPNG(const Uuid& object, int x, int y, unsigned int z,
                                       std::vector<unsigned char>& png, bool& tileInRange, bool& tileHasContent,
                                       const RV_1_1::Color4d<unsigned char>& foreground,
                                       const RV_1_1::Color4d<unsigned char>& background) = 0;
    // As getTileOfMapAsPNG, filling an 8-bit image of four channels (BGRA).
    virtual ErrorPtr getTileOfMapAsOpenCvImage(const Uuid& object, int x, int y, unsigned int z, cv::Mat& image,
                                               bool& tileInRange, bool& tileHasContent,
                                               const RV_1_1::Color4d<unsigned char>& foreground,
                                               const RV_1_1::Color4d<unsigned char>& background) = 0;
    virtual ErrorPtr getTiledScanMapInfo(const Uuid& object, TiledScanMapInfo& info) = 0;
    // Writes one PNG image of the whole map to `path`.
    virtual ErrorPtr exportMapOfObject(const Uuid& object, const RV_1_1::String& path,
                                       std::shared_ptr<IProgress> progress, std::shared_ptr<ICancelInfo> cancel) = 0;
    virtual void copyFilesDuringProjectImport(const RV_1_1::SmartPtr<RootObject>& root) = 0;
    // Parses "#RRGGBB" or "#RRGGBBAA" (hexadecimal, either case) into a
    // colour in blue, green, red, alpha order; alpha is 255 when not given.
    virtual ErrorPtr colorFromString(const std::string& text, RV_1_1::Color4d<unsigned char>& color) = 0;
    virtual ErrorPtr createLayoutPlanFromMap(const RV_1_1::SmartPtr<Object>& object,
                                             const std::shared_ptr<IProgress>& progress,
                                             std::shared_ptr<ICancelInfo> cancel) = 0;
    // Red, green, blue in [0, 1] (x, y, z) to an opaque colour in blue,
    // green, red, alpha order.
    virtual ErrorPtr getBGRAFromNormalizedRGB(const RV_1_1::Vec3d<float>& rgb,
                                              RV_1_1::Color4d<unsigned char>& color) = 0;
};

// In-memory scan maps of the open project. An update collects the scans of
// an object (the object itself when it is a scan, else every scan below it),
// projects their points under each scan's transformation onto the floor
// plane (x, y) and indexes them by cell; tiles are drawn on request from the
// points that fall into them (point density as the foreground colour's
// weight over the background, scan positions marked) and kept in a small LRU
// cache until the map is updated or deleted. The maps of a project are
// dropped when it closes. A map is marked invalid once a scan it was drawn
// from moves, gets other points, is deleted or moved elsewhere in the tree,
// or a scan is moved in below its object; the next update draws it anew.
class TiledScanMapService : public ITiledScanMapService {
public:
    static constexpr uint32_t TILE_SIZE_IN_PIXEL = 256;
    // Margin around the points, in metres.
    static constexpr double MARGIN_IN_METER = 0.5;
    // Half the side of the extent of a map without points, in metres.
    static constexpr double EMPTY_HALF_SIZE_IN_METER = 1.0;
    // The deepest level is the one whose pixel size is nearest (by ratio) to this.
    static constexpr double FINEST_PIXEL_IN_METER = 0.01;
    // Deepest level there can be: finest pixel coordinates stay within 32 bits.
    static constexpr uint32_t MAX_ZOOM_LEVEL_LIMIT = 24;
    // Levels below the minimum zoom level an export goes at most.
    static constexpr uint32_t EXPORT_LEVELS = 4;
    // Rendered tiles kept (all maps together).
    static constexpr size_t TILE_CACHE_CAPACITY = 512;

    TiledScanMapService();
    ~TiledScanMapService() override;

    ErrorPtr updateMapOfScan(const Uuid& scan) override;
    ErrorPtr updateMapOfObject(const Uuid& object, std::shared_ptr<IProgress> progress,
                               std::shared_ptr<ICancelInfo> cancel) override;
    ErrorPtr deleteMapOfScan(const Uuid& scan) override;
    ErrorPtr deleteMapOfObject(const Uuid& object, std::shared_ptr<IProgress> progress,
                               std::shared_ptr<ICancelInfo> cancel) override;
    ErrorPtr invalidateMapOfObject(const RV_1_1::SmartPtr<Object>& object) override;
    // The grid is checked before anything is rendered or allocated.
    ErrorPtr getTileOfMapAsPNG(const Uuid& object, int x, int y, unsigned int z, std::vector<unsigned char>& png,
                               bool& tileInRange, bool& tileHasContent,
                               const RV_1_1::Color4d<unsigned char>& foreground,
                               const RV_1_1::Color4d<unsigned char>& background) override;
    ErrorPtr getTileOfMapAsOpenCvImage(const Uuid& object, int x, int y, unsigned int z, cv::Mat& image,
                                       bool& tileInRange, bool& tileHasContent,
                                       const RV_1_1::Color4d<unsigned char>& foreground,
                                       const RV_1_1::Color4d<unsigned char>& background) override;
    ErrorPtr getTiledScanMapInfo(const Uuid& object, TiledScanMapInfo& info) override;
    ErrorPtr exportMapOfObject(const Uuid& object, const RV_1_1::String& path, std::shared_ptr<IProgress> progress,
                               std::shared_ptr<ICancelInfo> cancel) override;
    void copyFilesDuringProjectImport(const RV_1_1::SmartPtr<RootObject>& root) override;
    ErrorPtr colorFromString(const std::string& text, RV_1_1::Color4d<unsigned char>& color) override;
    ErrorPtr createLayoutPlanFromMap(const RV_1_1::SmartPtr<Object>& object,
                                     const std::shared_ptr<IProgress>& progress,
                                     std::shared_ptr<ICancelInfo> cancel) override;
    ErrorPtr getBGRAFromNormalizedRGB(const RV_1_1::Vec3d<float>& rgb, RV_1_1::Color4d<unsigned char>& color) override;

    // Tiles served from the cache and tiles rendered, since construction.
    uint64_t cacheHits() const;
    uint64_t tilesRendered() const;

private:
    struct MapData;
    struct Store;

    std::shared_ptr<Store> store_;
    uint64_t listener_ = 0;
    uint64_t scansListener_ = 0;
};

} // namespace Yx

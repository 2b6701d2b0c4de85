#include "Host/services/TiledScanMapService.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "Host/base/Hex.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

namespace {

// Site identifiers of failures inside the image library.
const char* const SITE_RENDER = "7497c2e1-1347-4321-a643-b859b2409c53";
const char* const SITE_ENCODE = "b729a42b-cd87-4256-a171-2b5fd369dfc4";
const char* const SITE_EXPORT = "4bfd3343-5e27-4d87-a53b-b68050c86698";

constexpr int TILE = int(TiledScanMapService::TILE_SIZE_IN_PIXEL);
// Share of progress taken by reading and projecting the scans; the index takes the rest.
constexpr double SCAN_SHARE = 90.0;
// Radius in pixels of the ring that marks a scan position, and of its dot.
constexpr int MARKER_RADIUS = 6;
constexpr int MARKER_DOT_RADIUS = 2;
// Levels whose whole map has at most this many pixels keep a raster of the
// points' counts, so that their tiles are copied instead of counted.
constexpr uint64_t RASTER_PIXEL_LIMIT = uint64_t(1) << 20;
// Up to this many cells the index is built by counting; beyond, by sorting.
constexpr uint64_t DENSE_CELL_LIMIT = uint64_t(1) << 22;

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

uint32_t packColor(const RV_1_1::Color4d<unsigned char>& c)
{
    return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
}

// Weight of the foreground in a pixel that n points fall into: each point
// covers half of what is left, so one point shows and a dense patch is solid.
const std::array<double, 256>& densityWeights()
{
    static const std::array<double, 256> weights = [] {
        std::array<double, 256> w{};
        for (size_t n = 0; n < w.size(); ++n)
            w[n] = 1.0 - std::pow(0.5, double(n));
        w.back() = 1.0;
        return w;
    }();
    return weights;
}

bool contextIsOpen(ModelContext* context)
{
    const auto open = Models::getOrCreate()->contexts();
    return std::find(open.begin(), open.end(), context) != open.end();
}

// The floor-plane positions of one scan's points and the scanner's position.
struct ProjectedScan {
    // x0, y0, x1, y1, ... relative to the scan's position: single precision
    // holds millimetres only near zero, and scans lie anywhere on the plan.
    std::vector<float> xy;
    double originX = 0.0, originY = 0.0;
};


void appendBigEndian(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void appendChunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data, size_t size)
{
    appendBigEndian(out, uint32_t(size));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    appendBigEndian(out, uint32_t(crc32(0, out.data() + start, uInt(size + 4))));
}

// The colour of the scan-position marks: of a few strong colours, the one
// farthest (in red, green and blue) from the nearer of the foreground and
// the background, so that a mark stands out from the points and from the
// empty map alike; opaque. Blue, green, red, alpha.
RV_1_1::Color4d<unsigned char> markColor(const RV_1_1::Color4d<unsigned char>& foreground,
                                         const RV_1_1::Color4d<unsigned char>& background)
{
    static const unsigned char candidates[][3] = {
        {0, 127, 255},  // orange
        {230, 100, 30}, // blue
        {200, 0, 200},  // magenta
        {0, 170, 0},    // green
        {28, 26, 228},  // red
    };
    auto distance = [](const unsigned char* a, const RV_1_1::Color4d<unsigned char>& b) {
        int sum = 0;
        for (size_t ch = 0; ch < 3; ++ch)
            sum += (int(a[ch]) - int(b[ch])) * (int(a[ch]) - int(b[ch]));
        return sum;
    };
    const unsigned char* best = candidates[0];
    int bestDistance = -1;
    for (const auto& c : candidates) {
        const int d = std::min(distance(c, foreground), distance(c, background));
        if (d > bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return RV_1_1::Color4d<unsigned char>(best[0], best[1], best[2], 255);
}

// Palette index of the scan-position marks; point counts use the indices below it.
constexpr unsigned char MARK_INDEX = 255;

// The colours of a tile's indices: index n below MARK_INDEX is the colour
// of a pixel that n points fall into, the foreground weighted over the
// background (blue, green, red, alpha); MARK_INDEX is the marks' colour.
std::array<RV_1_1::Color4d<unsigned char>, 256> tilePalette(const RV_1_1::Color4d<unsigned char>& foreground,
                                                          const RV_1_1::Color4d<unsigned char>& background)
{
    const auto& weights = densityWeights();
    std::array<RV_1_1::Color4d<unsigned char>, 256> palette{};
    for (size_t k = 0; k < MARK_INDEX; ++k)
        for (size_t ch = 0; ch < 4; ++ch)
            palette[k][ch] = static_cast<unsigned char>(
                std::lround(weights[k] * foreground[ch] + (1.0 - weights[k]) * background[ch]));
    palette[MARK_INDEX] = markColor(foreground, background);
    return palette;
}

// Encodes an 8-bit image of palette indices as an indexed PNG with the
// palette's colours and alphas (so decoders give four channels). Tiles are
// mostly runs of one index: every row takes the Sub filter, which turns a
// run into zero bytes, and deflate runs in its fast run-length mode.
bool encodeTilePng(const cv::Mat& indices, const std::array<RV_1_1::Color4d<unsigned char>, 256>& palette,
                   std::vector<unsigned char>& png)
{
    if (indices.type() != CV_8UC1 || indices.empty())
        return false;
    const size_t width = size_t(indices.cols), height = size_t(indices.rows), stride = 1 + width;
    thread_local std::vector<unsigned char> raw, packed;
    raw.resize(stride * height);
    for (size_t row = 0; row < height; ++row) {
        const unsigned char* in = indices.ptr<unsigned char>(int(row));
        unsigned char* out = raw.data() + row * stride;
        out[0] = 1; // Sub
        out[1] = in[0];
        for (size_t col = 1; col < width; ++col)
            out[1 + col] = static_cast<unsigned char>(in[col] - in[col - 1]);
    }
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK)
        return false;
    packed.resize(deflateBound(&stream, uLong(raw.size())));
    stream.next_in = raw.data();
    stream.avail_in = uInt(raw.size());
    stream.next_out = packed.data();
    stream.avail_out = uInt(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    const size_t size = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return false;

    unsigned char rgb[3 * 256], alpha[256];
    for (size_t k = 0; k < 256; ++k) {
        rgb[3 * k] = palette[k][2];
        rgb[3 * k + 1] = palette[k][1];
        rgb[3 * k + 2] = palette[k][0];
        alpha[k] = palette[k][3];
    }
    png.clear();
    png.reserve(size + 1200);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.insert(png.end(), signature, signature + 8);
    std::vector<unsigned char> header;
    appendBigEndian(header, uint32_t(width));
    appendBigEndian(header, uint32_t(height));
    header.insert(header.end(), {8, 3, 0, 0, 0}); // 8 bits, indexed, deflate, adaptive filters, no interlace
    appendChunk(png, "IHDR", header.data(), header.size());
    appendChunk(png, "PLTE", rgb, sizeof rgb);
    appendChunk(png, "tRNS", alpha, sizeof alpha);
    appendChunk(png, "IDAT", packed.data(), size);
    appendChunk(png, "IEND", nullptr, 0);
    return true;
}

} // namespace


// One map: its geometry and its points, as pixel coordinates of the deepest
// level grouped by the deepest level's tiles (cells).
struct TiledScanMapService::MapData {
    ModelContext* context = nullptr;
    uint64_t generation = 0;
    // The scans the map was drawn from, ascending.
    std::vector<Uuid> scans;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    // Side of the square covered by the single tile of the minimum zoom level;
    // its top-left corner is (minX, maxY).
    double side = 0.0;
    uint32_t minZoom = 0;
    uint32_t maxZoom = 0;
    // Pixel coordinates at the deepest level, column then row, per point,
    // ordered by cell (row-major over the deepest level's tiles).
    std::vector<uint32_t> pixels;
    // The occupied cells (row * tiles per side + column), ascending, and the
    // index of each one's first point in `pixels` (one more: the end).
    std::vector<uint64_t> cells;
    std::vector<uint32_t> cellBegin;
    // Scan positions in pixel coordinates of the deepest level.
    std::vector<std::array<double, 2>> scanPositions;
    // Point counts per pixel of the levels minZoom .. minZoom + rasters.size() - 1,
    // each row-major over the whole map (saturating).
    std::vector<std::vector<uint16_t>> rasters;

    uint64_t tilesPerSide(uint32_t z) const { return uint64_t(1) << (z - minZoom); }

    bool isTile(int64_t x, int64_t y, int64_t z) const
    {
        if (z < int64_t(minZoom) || z > int64_t(maxZoom) || x < 0 || y < 0)
            return false;
        const int64_t n = int64_t(1) << (z - minZoom);
        return x < n && y < n;
    }

    // Counts the points of tile (x, y) of the level `shift` above the deepest
    // from the index: the tile spans 2^shift x 2^shift cells, each row of
    // them one run of ascending cell numbers.
    void countPoints(int x, int y, uint32_t shift, std::vector<uint16_t>& counts, bool& any) const
    {
        const uint64_t n = tilesPerSide(maxZoom);
        const uint64_t span = uint64_t(1) << shift;
        const uint64_t firstColumn = uint64_t(x) << shift, firstRow = uint64_t(y) << shift;
        const uint64_t originX = uint64_t(x) * TILE, originY = uint64_t(y) * TILE;
        counts.assign(size_t(TILE) * TILE, 0);
        for (uint64_t row = firstRow; row < firstRow + span; ++row) {
            const uint64_t from = row * n + firstColumn;
            auto begin = std::lower_bound(cells.begin(), cells.end(), from);
            auto end = std::lower_bound(begin, cells.end(), from + span);
            if (begin == end)
                continue;
            any = true;
            const size_t first = cellBegin[size_t(begin - cells.begin())];
            const size_t last = cellBegin[size_t(end - cells.begin())];
            for (size_t i = first; i < last; ++i) {
                const uint64_t col = (uint64_t(pixels[2 * i]) >> shift) - originX;
                const uint64_t r = (uint64_t(pixels[2 * i + 1]) >> shift) - originY;
                uint16_t& c = counts[size_t(r) * TILE + size_t(col)];
                c = uint16_t(c + (c != 0xffff));
            }
        }
    }

    // Draws tile (x, y, z), which must be a tile of the map, as an 8-bit
    // image of indices into the tile's palette (see tilePalette): the number
    // of points in each pixel up to MARK_INDEX - 1, scan positions marked
    // with MARK_INDEX.
    void renderIndices(int x, int y, unsigned int z, cv::Mat& indices, bool& hasContent) const
    {
        const uint32_t shift = maxZoom - z;
        const uint64_t originX = uint64_t(x) * TILE, originY = uint64_t(y) * TILE;
        thread_local std::vector<uint16_t> counts;
        bool any = false;
        if (z - minZoom < rasters.size()) {
            const std::vector<uint16_t>& raster = rasters[z - minZoom];
            const size_t width = size_t(tilesPerSide(z)) * TILE;
            counts.resize(size_t(TILE) * TILE);
            for (size_t row = 0; row < size_t(TILE); ++row) {
                const uint16_t* from = raster.data() + (originY + row) * width + originX;
                std::memcpy(counts.data() + row * TILE, from, TILE * sizeof(uint16_t));
                for (size_t col = 0; col < size_t(TILE) && !any; ++col)
                    any = from[col] != 0;
            }
        } else {
            countPoints(x, y, shift, counts, any);
        }
        indices.create(TILE, TILE, CV_8UC1);
        unsigned char* out = indices.data;
        for (size_t i = 0; i < counts.size(); ++i)
            out[i] = static_cast<unsigned char>(std::min<uint16_t>(counts[i], MARK_INDEX - 1));

        // Scan positions: a ring with a dot in the marks' colour.
        const double scale = std::ldexp(1.0, -int(shift));
        for (const auto& p : scanPositions) {
            const double px = p[0] * scale - double(originX), py = p[1] * scale - double(originY);
            if (px < -MARKER_RADIUS - 2 || py < -MARKER_RADIUS - 2 || px > TILE + MARKER_RADIUS + 2 ||
                py > TILE + MARKER_RADIUS + 2)
                continue;
            const cv::Point center(int(std::floor(px)), int(std::floor(py)));
            cv::circle(indices, center, MARKER_RADIUS, cv::Scalar(MARK_INDEX), 2, cv::LINE_8);
            cv::circle(indices, center, MARKER_DOT_RADIUS, cv::Scalar(MARK_INDEX), cv::FILLED, cv::LINE_8);
            any = true;
        }
        hasContent = any;
    }

    // As renderIndices, into a new BGRA image.
    void render(int x, int y, unsigned int z, const RV_1_1::Color4d<unsigned char>& foreground,
                const RV_1_1::Color4d<unsigned char>& background, cv::Mat& image, bool& hasContent) const
    {
        cv::Mat indices;
        renderIndices(x, y, z, indices, hasContent);
        const auto palette = tilePalette(foreground, background);
        image.create(TILE, TILE, CV_8UC4);
        for (int row = 0; row < TILE; ++row) {
            const unsigned char* in = indices.ptr<unsigned char>(row);
            unsigned char* out = image.ptr<unsigned char>(row);
            for (int col = 0; col < TILE; ++col)
                std::memcpy(out + 4 * col, palette[in[col]].c.data(), 4);
        }
    }
};

// The service's state, shared with the project-closed listener so that a
// listener call never outlives it.
struct TiledScanMapService::Store {
    struct Record {
        std::shared_ptr<const MapData> data;
        bool invalid = false;
    };
    struct TileKey {
        Uuid object;
        uint64_t generation;
        int x, y;
        unsigned z;
        uint32_t foreground, background;
        bool operator==(const TileKey&) const = default;
    };
    struct TileKeyHash {
        size_t operator()(const TileKey& k) const
        {
            uint64_t h = 0;
            auto mix = [&h](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
            for (size_t i = 0; i < 16; i += 8) {
                uint64_t part = 0;
                std::memcpy(&part, k.object.bytes().data() + i, sizeof part);
                mix(part);
            }
            mix(k.generation);
            mix(uint64_t(uint32_t(k.x)) << 32 | uint32_t(k.y));
            mix(k.z);
            mix(uint64_t(k.foreground) << 32 | k.background);
            return size_t(h);
        }
    };
    struct Tile {
        std::shared_ptr<const std::vector<unsigned char>> png;
        bool hasContent = false;
    };
    using Lru = std::list<std::pair<TileKey, Tile>>;
    // A map being drawn: what it is drawn from, and whether any of that
    // changed meanwhile (then the map is stored as invalid).
    struct Build {
        Uuid object;
        std::vector<Uuid> scans; // ascending
        bool stale = false;
    };

    std::mutex mutex;
    std::map<Uuid, Record> maps;
    std::map<uint64_t, Build> builds;
    uint64_t nextBuild = 1;
    Lru lru; // most recently used first
    std::unordered_map<TileKey, Lru::iterator, TileKeyHash> tiles;
    uint64_t nextGeneration = 1;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> rendered{0};

    // Under the mutex: forgets the cached tiles of one object.
    void dropTiles(const Uuid& object)
    {
        for (auto it = lru.begin(); it != lru.end();) {
            if (it->first.object == object) {
                tiles.erase(it->first);
                it = lru.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Under the mutex.
    std::optional<Tile> findTile(const TileKey& key)
    {
        auto it = tiles.find(key);
        if (it == tiles.end())
            return std::nullopt;
        lru.splice(lru.begin(), lru, it->second);
        return it->second->second;
    }

    // Under the mutex; only while the map is still the one the tile was drawn from.
    void addTile(const TileKey& key, Tile tile)
    {
        auto map = maps.find(key.object);
        if (map == maps.end() || map->second.data->generation != key.generation || tiles.count(key))
            return;
        lru.emplace_front(key, std::move(tile));
        tiles.emplace(key, lru.begin());
        while (lru.size() > TILE_CACHE_CAPACITY) {
            tiles.erase(lru.back().first);
            lru.pop_back();
        }
    }

    void dropContext(ModelContext* context)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = maps.begin(); it != maps.end();) {
            if (it->second.data->context == context) {
                dropTiles(it->first);
                it = maps.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Marks every map (and every map being drawn) that was drawn from one of
    // the scans, or whose object holds them since the change, as invalid.
    void scansChanged(const std::vector<Uuid>& changed, const std::vector<Uuid>& holders)
    {
        auto affected = [&](const Uuid& object, const std::vector<Uuid>& drawn) {
            for (const Uuid& scan : changed)
                if (std::binary_search(drawn.begin(), drawn.end(), scan))
                    return true;
            return std::find(holders.begin(), holders.end(), object) != holders.end();
        };
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [object, record] : maps)
            if (!record.invalid && affected(object, record.data->scans))
                record.invalid = true;
        for (auto& [id, build] : builds)
            if (!build.stale && affected(build.object, build.scans))
                build.stale = true;
    }

    std::shared_ptr<const MapData> find(const Uuid& object)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = maps.find(object);
        return it == maps.end() ? nullptr : it->second.data;
    }
};

TiledScanMapService::TiledScanMapService() : store_(std::make_shared<Store>())
{
    std::weak_ptr<Store> weak = store_;
    listener_ = Models::getOrCreate()->addContextClosedListener([weak](ModelContext* context) {
        if (auto store = weak.lock())
            store->dropContext(context);
    });
    scansListener_ = Models::getOrCreate()->addScansChangedListener(
        [weak](const std::vector<Uuid>& scans, const std::vector<Uuid>& holders) {
            if (auto store = weak.lock())
                store->scansChanged(scans, holders);
        });
}

TiledScanMapService::~TiledScanMapService()
{
    Models::getOrCreate()->removeContextClosedListener(listener_);
    Models::getOrCreate()->removeScansChangedListener(scansListener_);
}

uint64_t TiledScanMapService::cacheHits() const
{
    return store_->hits.load();
}

uint64_t TiledScanMapService::tilesRendered() const
{
    return store_->rendered.load();
}

ErrorPtr TiledScanMapService::updateMapOfScan(const Uuid& scan)
{
    return updateMapOfObject(scan, nullptr, nullptr);
}

ErrorPtr TiledScanMapService::updateMapOfObject(const Uuid& object, std::shared_ptr<IProgress> progress,
                                                std::shared_ptr<ICancelInfo> cancel)
{
    if (canceled(cancel))
        return std::make_unique<CancellationError>();
    report(progress, 0.0);

    // The object's scans, found in the open project under its model lock.
    ModelContext* context = Models::getOrCreate()->context(Models::CURRENT);
    if (!context || object.isNil())
        return unknown(object);
    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans;
    std::vector<Uuid> scanIds;
    // From here on a change of these scans marks the map being drawn; the
    // record goes with every way out of this call.
    struct BuildRecord {
        Store& store;
        uint64_t id = 0;
        ~BuildRecord()
        {
            std::lock_guard<std::mutex> lock(store.mutex);
            store.builds.erase(id);
        }
    } build{*store_};
    {
        AllocMain lock(true, context);
        RV_1_1::SmartPtr<Object> found = context->findObject(object);
        if (!found)
            return unknown(object);
        if (auto scan = RV_1_1::dynamicCast<PtSetObject>(found))
            scans.push_back(scan);
        else
            scans = collectScans(*found);
        for (const auto& scan : scans)
            scanIds.push_back(scan->getUuid());
        std::sort(scanIds.begin(), scanIds.end());
        std::lock_guard<std::mutex> storeLock(store_->mutex);
        build.id = store_->nextBuild++;
        store_->builds[build.id] = Store::Build{object, scanIds, false};
    }

    // Each scan's points under its transformation onto the floor plane; a
    // scan is read (when not loaded yet) outside the model lock, the scan
    // object guards itself.
    std::vector<ProjectedScan> projected(scans.size());
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    size_t total = 0;
    for (size_t s = 0; s < scans.size(); ++s) {
        if (canceled(cancel))
            return std::make_unique<CancellationError>();
        ErrorPtr error;
        std::shared_ptr<const ScanPoints> points = scans[s]->points(&error);
        if (!points)
            return error ? std::move(error) : std::make_unique<ReadError>(scans[s]->getPointFile().string());
        const Mat4 t = scans[s]->getTransformation();
        ProjectedScan& out = projected[s];
        out.originX = t[3];
        out.originY = t[7];
        out.xy.resize(points->points.size() * 2);
        size_t kept = 0;
        double sMinX = minX, sMinY = minY, sMaxX = maxX, sMaxY = maxY;
        for (const ScanPoint& p : points->points) {
            const double x = t[0] * p.x + t[1] * p.y + t[2] * p.z + t[3];
            const double y = t[4] * p.x + t[5] * p.y + t[6] * p.z + t[7];
            // Points without a place on the plan are no part of it.
            if (!std::isfinite(x) || !std::isfinite(y))
                continue;
            out.xy[2 * kept] = float(x - out.originX);
            out.xy[2 * kept + 1] = float(y - out.originY);
            ++kept;
            sMinX = std::min(sMinX, x);
            sMinY = std::min(sMinY, y);
            sMaxX = std::max(sMaxX, x);
            sMaxY = std::max(sMaxY, y);
        }
        out.xy.resize(2 * kept);
        minX = sMinX, minY = sMinY, maxX = sMaxX, maxY = sMaxY;
        total += kept;
        report(progress, SCAN_SHARE * double(s + 1) / double(scans.size()));
    }
    if (canceled(cancel))
        return std::make_unique<CancellationError>();
    // The index numbers points with 32 bits.
    if (total >= std::numeric_limits<uint32_t>::max())
        return std::make_unique<OutOfMemoryError>();

    auto data = std::make_shared<MapData>();
    data->context = context;
    data->scans = std::move(scanIds);
    if (total == 0) {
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
    if (!std::isfinite(data->side) || data->side <= 0.0)
        return std::make_unique<InvalidValueError>("points");
    data->minZoom = 0;
    // The level whose pixel size is nearest to the finest one wanted.
    const double levels = std::log2(data->side / TILE_SIZE_IN_PIXEL / FINEST_PIXEL_IN_METER);
    data->maxZoom = uint32_t(std::clamp(std::round(levels), 0.0, double(MAX_ZOOM_LEVEL_LIMIT)));

    // Pixel coordinates at the deepest level, then grouped by cell.
    const uint64_t tiles = data->tilesPerSide(data->maxZoom);
    const double pixelsPerSide = double(tiles) * TILE;
    const double perMeter = pixelsPerSide / data->side;
    const auto lastPixel = uint32_t(std::min(pixelsPerSide - 1.0, 4294967295.0));
    auto toPixel = [&](double v) {
        return uint32_t(std::clamp(std::floor(v * perMeter), 0.0, double(lastPixel)));
    };
    std::vector<uint32_t> pixels(2 * total);
    std::vector<uint64_t> keys(total);
    size_t i = 0;
    for (const ProjectedScan& scan : projected) {
        for (size_t k = 0; k < scan.xy.size(); k += 2, ++i) {
            const uint32_t col = toPixel(scan.originX + double(scan.xy[k]) - minX);
            const uint32_t row = toPixel(maxY - (scan.originY + double(scan.xy[k + 1])));
            pixels[2 * i] = col;
            pixels[2 * i + 1] = row;
            keys[i] = uint64_t(row / TILE) * tiles + col / TILE;
        }
        data->scanPositions.push_back({(scan.originX - minX) * perMeter, (maxY - scan.originY) * perMeter});
    }
    projected.clear();

    data->pixels.resize(2 * total);
    const uint64_t cellCount = tiles * tiles;
    if (cellCount <= DENSE_CELL_LIMIT) {
        // Counting sort over every cell.
        std::vector<uint32_t> start(size_t(cellCount) + 1, 0);
        for (uint64_t key : keys)
            ++start[size_t(key) + 1];
        for (size_t c = 0; c < size_t(cellCount); ++c) {
            if (start[c + 1] != 0) {
                data->cells.push_back(c);
                data->cellBegin.push_back(start[c]);
            }
            start[c + 1] += start[c];
        }
        data->cellBegin.push_back(uint32_t(total));
        for (size_t p = 0; p < total; ++p) {
            const uint32_t to = start[size_t(keys[p])]++;
            data->pixels[2 * to] = pixels[2 * p];
            data->pixels[2 * to + 1] = pixels[2 * p + 1];
        }
    } else {
        std::vector<uint32_t> order(total);
        for (size_t p = 0; p < total; ++p)
            order[p] = uint32_t(p);
        std::sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        for (size_t p = 0; p < total; ++p) {
            const uint64_t key = keys[order[p]];
            if (data->cells.empty() || data->cells.back() != key) {
                data->cells.push_back(key);
                data->cellBegin.push_back(uint32_t(p));
            }
            data->pixels[2 * p] = pixels[2 * order[p]];
            data->pixels[2 * p + 1] = pixels[2 * order[p] + 1];
        }
        data->cellBegin.push_back(uint32_t(total));
    }

    // Count rasters of the coarse levels: the finest one that fits from the
    // points, each coarser one from the next finer by 2 x 2 sums.
    uint32_t rasterLevels = 0;
    while (data->minZoom + rasterLevels <= data->maxZoom &&
           std::pow(double(data->tilesPerSide(data->minZoom + rasterLevels)) * TILE, 2.0) <= double(RASTER_PIXEL_LIMIT))
        ++rasterLevels;
    data->rasters.resize(rasterLevels);
    if (rasterLevels > 0) {
        const uint32_t finest = data->minZoom + rasterLevels - 1;
        const uint32_t shift = data->maxZoom - finest;
        const size_t width = size_t(data->tilesPerSide(finest)) * TILE;
        std::vector<uint16_t>& raster = data->rasters.back();
        raster.assign(width * width, 0);
        for (size_t p = 0; p < total; ++p) {
            uint16_t& c = raster[size_t(data->pixels[2 * p + 1] >> shift) * width + (data->pixels[2 * p] >> shift)];
            c = uint16_t(c + (c != 0xffff));
        }
        for (uint32_t level = rasterLevels - 1; level > 0; --level) {
            const std::vector<uint16_t>& fine = data->rasters[level];
            const size_t fineWidth = size_t(data->tilesPerSide(data->minZoom + level)) * TILE, coarseWidth = fineWidth / 2;
            std::vector<uint16_t>& coarse = data->rasters[level - 1];
            coarse.assign(coarseWidth * coarseWidth, 0);
            for (size_t row = 0; row < coarseWidth; ++row)
                for (size_t col = 0; col < coarseWidth; ++col) {
                    const size_t at = 2 * row * fineWidth + 2 * col;
                    const uint32_t sum = uint32_t(fine[at]) + fine[at + 1] + fine[at + fineWidth] + fine[at + fineWidth + 1];
                    coarse[row * coarseWidth + col] = uint16_t(std::min<uint32_t>(sum, 0xffff));
                }
        }
    }

    if (canceled(cancel))
        return std::make_unique<CancellationError>();
    {
        std::lock_guard<std::mutex> lock(store_->mutex);
        // A project closed meanwhile takes its maps with it.
        if (!contextIsOpen(context))
            return unknown(object);
        data->generation = store_->nextGeneration++;
        store_->dropTiles(object);
        const bool stale = store_->builds[build.id].stale;
        store_->maps[object] = Store::Record{std::move(data), stale};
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
        std::lock_guard<std::mutex> lock(store_->mutex);
        auto it = store_->maps.find(object);
        if (it == store_->maps.end())
            return unknown(object);
        released = std::move(it->second.data);
        store_->maps.erase(it);
        store_->dropTiles(object);
    }
    report(progress, 100.0);
    return nullptr;
}

ErrorPtr TiledScanMapService::invalidateMapOfObject(const RV_1_1::SmartPtr<Object>& object)
{
    if (!object)
        return std::make_unique<InvalidValueError>("object");
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto it = store_->maps.find(object->getUuid());
    if (it == store_->maps.end())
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
    Store& store = *store_;
    Store::TileKey key{object, 0, x, y, z, packColor(foreground), packColor(background)};
    std::shared_ptr<const MapData> map;
    {
        std::lock_guard<std::mutex> lock(store.mutex);
        auto it = store.maps.find(object);
        if (it == store.maps.end() || !it->second.data->isTile(x, y, z))
            return unknown(object);
        map = it->second.data;
        key.generation = map->generation;
        if (std::optional<Store::Tile> cached = store.findTile(key)) {
            store.hits.fetch_add(1, std::memory_order_relaxed);
            png.assign(cached->png->begin(), cached->png->end());
            tileInRange = true;
            tileHasContent = cached->hasContent;
            return nullptr;
        }
    }
    cv::Mat indices;
    bool hasContent = false;
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    try {
        map->renderIndices(x, y, z, indices, hasContent);
        if (!encodeTilePng(indices, tilePalette(foreground, background), *bytes))
            return std::make_unique<UnexpectedError>(SITE_ENCODE);
    } catch (const cv::Exception&) {
        return std::make_unique<UnexpectedError>(SITE_ENCODE);
    }
    store.rendered.fetch_add(1, std::memory_order_relaxed);
    png = *bytes;
    tileInRange = true;
    tileHasContent = hasContent;
    std::lock_guard<std::mutex> lock(store.mutex);
    store.addTile(key, Store::Tile{std::move(bytes), hasContent});
    return nullptr;
}

ErrorPtr TiledScanMapService::getTileOfMapAsOpenCvImage(const Uuid& object, int x, int y, unsigned int z,
                                                        cv::Mat& image, bool& tileInRange, bool& tileHasContent,
                                                        const RV_1_1::Color4d<unsigned char>& foreground,
                                                        const RV_1_1::Color4d<unsigned char>& background)
{
    const std::shared_ptr<const MapData> map = store_->find(object);
    if (!map || !map->isTile(x, y, z))
        return unknown(object);
    try {
        map->render(x, y, z, foreground, background, image, tileHasContent);
    } catch (const cv::Exception&) {
        return std::make_unique<UnexpectedError>(SITE_RENDER);
    }
    tileInRange = true;
    return nullptr;
}

ErrorPtr TiledScanMapService::getTiledScanMapInfo(const Uuid& object, TiledScanMapInfo& info)
{
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto it = store_->maps.find(object);
    if (it == store_->maps.end())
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
    const std::shared_ptr<const MapData> map = store_->find(object);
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
    const RV_1_1::Color4d<unsigned char> black(0, 0, 0, 255), white(255, 255, 255, 255);

    std::vector<unsigned char> bytes;
    try {
        cv::Mat image(rows * TILE, cols * TILE, CV_8UC4);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                if (canceled(cancel))
                    return std::make_unique<CancellationError>();
                cv::Mat part;
                bool hasContent = false;
                map->render(x, y, level, black, white, part, hasContent);
                part.copyTo(image(cv::Rect(x * TILE, y * TILE, TILE, TILE)));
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
        const int high = RV_1_1::hexDigitValue(text[i + 1]);
        const int low = RV_1_1::hexDigitValue(text[i + 2]);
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
    if (!store_->find(object->getUuid()))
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

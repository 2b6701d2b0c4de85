/*
 * Streams points to a cloud entity as compressed CPE without holding the whole export in memory.
 * exportData gives uploadData a producer that pulls bytes from a CpeEncoder. The first pull starts
 * a packing thread, which reads batches from the PointSource, quantizes them and queues blocks for
 * compressing threads; the pulling side collects the blocks in queue order, whatever order they
 * finish in. Both sides share the queue, its flags and the error text under one mutex, and one
 * condition variable wakes either.
 */
#include "Host/cloud/ExportPoints.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <deque>
#include <future>
#include <thread>
#include <limits>

#include <zlib.h>

#include "Host/cloud/CloudUploader.h"
#include "Host/engines/PointFile.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

namespace ActionExport {
const RV_1_1::String ExportScanPointClouds = L"ExportScanPointClouds";
}

namespace {

// The upper bound of a batch. Batches do not span scans: a scan of 100000 points gives one of
// 65536 and one of 34464.
constexpr size_t kBatchPoints = 65536;

// Callers name T explicitly, so the width of a field in the stream does not depend on the type of
// the argument.
template <class T>
void put(std::string& out, T value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T)); // the host is little-endian, as the format is
    out.append(bytes, sizeof(T));
}

// ---- the points of scans ----

class ScanPointSource : public PointSource {
public:
    explicit ScanPointSource(std::vector<RV_1_1::SmartPtr<PtSetObject>> scans) : scans_(std::move(scans))
    {
        // The point layout is fixed for the whole stream, so colour is offered only if every scan
        // has it; one scan without colour turns it off for all, and so does an empty list.
        color_ = !scans_.empty();
        for (const auto& scan : scans_)
            color_ = color_ && scan->hasColor();
    }

    bool hasColor() const override { return color_; }

    uint64_t exactCount() const override { return 0; }

    ErrorPtr next(std::vector<ExportPoint>& batch, bool normals) override
    {
        batch.clear();
        // Passes over used-up and empty scans, so an empty batch can only mean the end. The old
        // points are released before the next scan is opened, which keeps this source from holding
        // two scans at once. The index moves on even if open() fails, so a further call would
        // continue with the following scan.
        while (!points_ || offset_ >= points_->points.size()) {
            points_.reset();
            offset_ = 0;
            if (index_ >= scans_.size())
                return nullptr;
            if (ErrorPtr error = open(*scans_[index_++], normals))
                return error;
        }
        const size_t end = std::min(points_->points.size(), offset_ + kBatchPoints);
        batch.reserve(end - offset_);
        const Mat4& m = transform_;
        for (size_t i = offset_; i < end; ++i) {
            const ScanPoint& p = points_->points[i];
            ExportPoint e;
            // The matrix is stored row by row, with the translation in elements 3, 7 and 11.
            e.x = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
            e.y = m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7];
            e.z = m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11];
            e.r = p.r;
            e.g = p.g;
            e.b = p.b;
            e.intensity = p.intensity;
            if (normals) {
                float n[3];
                normalAt(i, n);
                // A direction takes only the 3x3 part, without the translation. The length stays 1
                // as long as that part is a pure rotation.
                e.nx = static_cast<float>(m[0] * n[0] + m[1] * n[1] + m[2] * n[2]);
                e.ny = static_cast<float>(m[4] * n[0] + m[5] * n[1] + m[6] * n[2]);
                e.nz = static_cast<float>(m[8] * n[0] + m[9] * n[1] + m[10] * n[2]);
            }
            batch.push_back(e);
        }
        offset_ = end;
        return nullptr;
    }

private:
    ErrorPtr open(PtSetObject& scan, bool normals)
    {
        // Prepares one scan: its matrix, its points and, for normals, the table from grid cell to
        // point index.
        transform_ = scan.getTransformation();
        if (scan.isLoaded()) {
            ErrorPtr error;
            points_ = scan.points(&error);
            if (!points_)
                return error ? std::move(error) : std::make_unique<ReadError>(scan.getPointFile().string());
        } else {
            // Read for this export only: the scan does not keep the points.
            auto points = std::make_shared<ScanPoints>();
            if (ErrorPtr error = PointFile::read(scan.getPointFile(), *points))
                return error;
            points->width = scan.getGridWidth();
            points->height = scan.getGridHeight();
            points_ = std::move(points);
        }
        cells_.clear();
        // Normals need one grid index per point. Without that the table stays empty and normalAt
        // gives 0 for the whole scan.
        if (normals && points_->width > 0 && points_->gridIndex.size() == points_->points.size()) {
            const uint64_t size = uint64_t(points_->width) * points_->height;
            // -1 marks a cell without a point. Indices outside the grid are skipped, and if two
            // points name the same cell the later one stays.
            cells_.assign(size, -1);
            for (size_t i = 0; i < points_->gridIndex.size(); ++i)
                if (points_->gridIndex[i] < size)
                    cells_[points_->gridIndex[i]] = static_cast<int32_t>(i);
        }
        return nullptr;
    }

    // The normal of point i in the scan's frame from its grid neighbours,
    // turned towards the scanner (the frame's origin); 0 without neighbours.
    void normalAt(size_t i, float n[3]) const
    {
        n[0] = n[1] = n[2] = 0;
        if (cells_.empty())
            return;
        const uint32_t w = points_->width, h = points_->height;
        const uint32_t cell = points_->gridIndex[i];
        const uint32_t row = cell / w, col = cell % w;
        auto at = [&](int64_t r, int64_t c) -> const ScanPoint* {
            if (r < 0 || r >= h)
                return nullptr;
            // The width is added first because % keeps the sign in C++. With 4000 columns, column
            // -1 becomes 3999 and column 4000 becomes 0.
            c = (c + w) % w; // the grid wraps around horizontally
            const int32_t k = cells_[uint64_t(r) * w + uint64_t(c)];
            return k < 0 ? nullptr : &points_->points[static_cast<size_t>(k)];
        };
        const ScanPoint& p = points_->points[i];
        // One neighbour in the row and one in the column span the surface: the next one, or the
        // previous one where the next is missing. Which pair is used changes the sign of the cross
        // product; the turn towards the scanner below evens that out.
        const ScanPoint* a = at(row, int64_t(col) + 1);
        if (!a)
            a = at(row, int64_t(col) - 1);
        const ScanPoint* b = at(int64_t(row) + 1, col);
        if (!b)
            b = at(int64_t(row) - 1, col);
        if (!a || !b)
            return;
        const double u[3] = {a->x - p.x, a->y - p.y, a->z - p.z};
        const double v[3] = {b->x - p.x, b->y - p.y, b->z - p.z};
        double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        // Written as a negated test so that NaN is caught along with 0. A length of 0 arises when
        // the three points lie on a line or coincide, as in a grid one column wide, where the row
        // neighbour is the point itself.
        if (!(length > 0))
            return;
        // p is also the direction from the scanner to the point, so a positive dot product means
        // the normal points away. For p = (0, 0, 5) and c = (0, 0, 1) it is 5, and the normal
        // becomes (0, 0, -1).
        if (c[0] * p.x + c[1] * p.y + c[2] * p.z > 0)
            for (double& k : c)
                k = -k;
        for (int k = 0; k < 3; ++k)
            n[k] = static_cast<float>(c[k] / length);
    }

    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans_;
    bool color_ = false;
    size_t index_ = 0;
    std::shared_ptr<const ScanPoints> points_;
    size_t offset_ = 0;
    Mat4 transform_ = identityMat4();
    std::vector<int32_t> cells_;
};

} // namespace

std::unique_ptr<PointSource> makeScanPointSource(std::vector<RV_1_1::SmartPtr<PtSetObject>> scans)
{
    return std::make_unique<ScanPointSource>(std::move(scans));
}

// ---- CPE ----
//
// The stream is compressed in blocks of a few megabytes on several threads
// at once while the next block is packed: each block is raw deflate ended
// with a sync flush (the last one with the final block), the blocks follow
// each other under one zlib header, and the trailer's Adler-32 is combined
// from the blocks' own. Any zlib reader reads it as one stream.

namespace {

// A threshold, not a maximum: it is tested after a whole batch was packed, so a block can exceed
// it by nearly one batch.
constexpr size_t kBlockBytes = 4u << 20;

// The checksum and the uncompressed size travel with the bytes because adler32_combine needs both
// to join the blocks' checksums.
struct CompressedBlock {
    std::string bytes;
    uLong adler = 1;
    size_t rawSize = 0;
    bool ok = true;
};

// Runs on a compressing thread and touches only its arguments. Each block starts with an empty
// window and so never refers back to an earlier one, which is what lets blocks be compressed at
// the same time and simply joined.
CompressedBlock compressBlock(const std::string& raw, bool last)
{
    CompressedBlock out;
    out.rawSize = raw.size();
    out.adler = adler32(1L, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
    // Negative window bits select raw deflate without header or trailer; fill() writes those once
    // for the whole stream.
    z_stream z{};
    // Level 1: the upload's rate is bound by compression, and quantized
    // coordinates gain little from the slower levels.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        out.ok = false;
        return out;
    }
    // Everything must fit in the single deflate() call below; the extra 64 bytes leave room for
    // the flush marker.
    out.bytes.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
    z.avail_out = static_cast<uInt>(out.bytes.size());
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush reports Z_OK and leaves the block open for a successor, ending on a byte
    // boundary; only the last block may reach Z_STREAM_END.
    out.ok = last ? status == Z_STREAM_END : (status == Z_OK && z.avail_in == 0);
    out.bytes.resize(out.bytes.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

} // namespace

struct CpeEncoder::Stream {
    // Blocks under way, in stream order; filled by the packing thread,
    // emptied by produce(). Guarded by mutex.
    std::mutex mutex;
    // Signals both ways: the packer waits on it for room or for stop, fill() for a block or the
    // end of packing.
    std::condition_variable changed;
    std::deque<std::future<CompressedBlock>> pending;
    bool packingDone = false;   // every block was handed over, or packing failed
    bool stop = false;          // the encoder goes: packing ends early
    std::string packingError;
    std::thread packer;
    // Only produce() uses these.
    uLong adler = 1;
    bool headerWritten = false;
    // Set and tested in packAll(), on the packing thread.
    bool sourceDone = false;
    size_t inFlight = 2;
};

// Settings and source are kept as references and must outlive the encoder.
CpeEncoder::CpeEncoder(const CloudExportSettings& settings, PointSource& source)
    : z_(std::make_unique<Stream>()), settings_(settings), source_(source)
{
    step_ = settings.quantization;
    color_ = source.hasColor();
    // hardware_concurrency() may return 0 when the count is unknown, which gives 2 here; 16 gives
    // 4. The bound also limits how many blocks sit in memory.
    z_->inFlight = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}

// The thread must be joined here, before any member goes, because packAll() uses raw_, batch_ and
// the source. A call to the source that is under way is not interrupted, so this can wait for one
// batch.
CpeEncoder::~CpeEncoder()
{
    {
        std::lock_guard<std::mutex> lock(z_->mutex);
        z_->stop = true;
    }
    z_->changed.notify_all();
    if (z_->packer.joinable())
        z_->packer.join();
    for (auto& block : z_->pending)
        if (block.valid())
            block.wait();
}

// Returns false so that fill() can fail in one statement. It belongs to the producing side; the
// packing thread reports through packingError instead, since error_ is not guarded.
bool CpeEncoder::fail(const std::string& text)
{
    failed_ = true;
    error_ = text;
    return false;
}

// Runs once, on the first batch, and puts 48 header bytes before the first point. A step that is
// zero, negative, NaN or infinite is refused, as the coordinates are divided by it. An empty first
// batch leaves the origin at 0 and still yields a valid header.
bool CpeEncoder::startStream(const std::vector<ExportPoint>& first)
{
    if (!(step_ > 0) || !std::isfinite(step_))
        return false;
    // The origin: the first point's whole metres, so that the values stay
    // small around it.
    if (!first.empty()) {
        // For x = -3.2 the origin is -4, and with a step of 0.001 the stored value is 800.
        origin_[0] = std::floor(first[0].x);
        origin_[1] = std::floor(first[0].y);
        origin_[2] = std::floor(first[0].z);
    }
    uint32_t flags = 0;
    if (color_)
        flags |= 1u | (settings_.colorDepth == 1 ? 2u : 0u);
    if (settings_.reflections)
        flags |= 4u;
    if (settings_.normals)
        flags |= 8u;
    raw_.append("CPE1", 4);
    put<uint32_t>(raw_, flags);
    put<double>(raw_, origin_[0]);
    put<double>(raw_, origin_[1]);
    put<double>(raw_, origin_[2]);
    put<double>(raw_, step_);
    put<uint64_t>(raw_, source_.exactCount());
    started_ = true;
    return true;
}

// The caller holds the mutex, since the queue changes here. std::launch::async matters: a deferred
// task would compress only when fill() asks for the result. raw_ is replaced afterwards because a
// moved-from string has no specified content.
bool CpeEncoder::deflateRaw(bool finish)
{
    // Hands the packed block to a compressing thread.
    z_->pending.push_back(std::async(std::launch::async, [raw = std::move(raw_), finish] {
        return compressBlock(raw, finish);
    }));
    raw_ = std::string();
    raw_.reserve(kBlockBytes + (1u << 20));
    return true;
}

// Runs on the packing thread: reads the source, packs its points and hands
// each full block to a compressing thread, keeping `inFlight` blocks under
// way, so that packing, compressing and sending overlap.
void CpeEncoder::packAll()
{
    const bool rgb24 = settings_.colorDepth == 1;
    // Must match the bytes written per point below, because the buffer is sized from it once per
    // batch. With RGB24, reflections and normals it is 12 + 3 + 2 + 6 = 23.
    const size_t pointBytes =
        12 + (color_ ? (rgb24 ? 3 : 2) : 0) + (settings_.reflections ? 2 : 0) + (settings_.normals ? 6 : 0);
    const double limit = static_cast<double>(std::numeric_limits<int32_t>::max());
    // Text and end flag are set under one lock, so fill() cannot see the end without the reason.
    auto failPacking = [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(z_->mutex);
        z_->packingError = text;
        z_->packingDone = true;
        z_->changed.notify_all();
    };
    while (!z_->sourceDone) {
        {
            std::unique_lock<std::mutex> lock(z_->mutex);
            // Waiting before the read is enough: only this thread adds blocks, so the room found
            // here is still there when the block is queued.
            z_->changed.wait(lock, [this] { return z_->stop || z_->pending.size() < z_->inFlight; });
            if (z_->stop)
                break;
        }
        // Called without the lock, so finished blocks can be sent while the source is slow.
        if (ErrorPtr error = source_.next(batch_, settings_.normals)) {
            const Json::Value json = error->toJson();
            return failPacking("the points could not be read: " + json.get("Type", "").asString() + " " +
                               json.get("Name", "").asString());
        }
        if (!started_ && !startStream(batch_))
            return failPacking("the quantization is not a positive number");
        size_t at = raw_.size();
        raw_.resize(at + batch_.size() * pointBytes);
        char* w = raw_.data() + at;
        for (const ExportPoint& p : batch_) {
            const double v[3] = {std::round((p.x - origin_[0]) / step_), std::round((p.y - origin_[1]) / step_),
                                 std::round((p.z - origin_[2]) / step_)};
            // The limit is 2147483647 steps, about 2147 km from the origin at 0.001. NaN fails the
            // comparison too. It has to come before the casts, which are undefined for values out
            // of range, and one such point ends the export.
            if (!(std::fabs(v[0]) <= limit && std::fabs(v[1]) <= limit && std::fabs(v[2]) <= limit))
                return failPacking("a point lies outside the range of the quantization");
            const int32_t q[3] = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                                  static_cast<int32_t>(v[2])};
            std::memcpy(w, q, 12);
            w += 12;
            if (color_) {
                if (rgb24) {
                    w[0] = static_cast<char>(p.r);
                    w[1] = static_cast<char>(p.g);
                    w[2] = static_cast<char>(p.b);
                    w += 3;
                } else {
                    // Keeps the top 5, 6 and 5 bits: (255, 128, 0) becomes 63488 + 1024 + 0 =
                    // 64512.
                    const uint16_t c = static_cast<uint16_t>(((p.r >> 3) << 11) | ((p.g >> 2) << 5) | (p.b >> 3));
                    std::memcpy(w, &c, 2);
                    w += 2;
                }
            }
            if (settings_.reflections) {
                const double i = std::clamp(static_cast<double>(p.intensity), 0.0, 1.0);
                // lround rounds halves away from zero, so 0.5 gives 32767.5 and is stored as
                // 32768.
                const uint16_t r = static_cast<uint16_t>(std::lround(i * 65535.0));
                std::memcpy(w, &r, 2);
                w += 2;
            }
            if (settings_.normals) {
                // Clamped before scaling, as rounding can push a component just past 1 and 32768
                // would not fit. -1 becomes -32767, so the range is symmetric.
                const int16_t n[3] = {static_cast<int16_t>(std::lround(std::clamp(p.nx, -1.0f, 1.0f) * 32767.0f)),
                                      static_cast<int16_t>(std::lround(std::clamp(p.ny, -1.0f, 1.0f) * 32767.0f)),
                                      static_cast<int16_t>(std::lround(std::clamp(p.nz, -1.0f, 1.0f) * 32767.0f))};
                std::memcpy(w, n, 6);
                w += 6;
            }
        }
        points_ += batch_.size();
        const bool end = batch_.empty();
        if (end)
            z_->sourceDone = true;
        // The end queues a block even if raw_ is empty, because the deflate stream needs a final
        // block to be complete.
        if (end || raw_.size() >= kBlockBytes) {
            std::lock_guard<std::mutex> lock(z_->mutex);
            deflateRaw(end);
            z_->changed.notify_all();
        }
    }
    // Also reached after a stop.
    std::lock_guard<std::mutex> lock(z_->mutex);
    z_->packingDone = true;
    z_->changed.notify_all();
}

bool CpeEncoder::fill()
{
    out_.clear();
    outOffset_ = 0;
    // Started on demand: an encoder that is never asked for bytes reads no points. The thread
    // stays joinable until the destructor, so it is started once.
    if (!z_->packer.joinable() && !z_->headerWritten)
        z_->packer = std::thread([this] { packAll(); });
    while (out_.empty() && !finished_) {
        if (!z_->headerWritten) {
            // zlib header: deflate, 32 KB window, no dictionary (0x78 0x01 checks out mod 31).
            out_.push_back(static_cast<char>(0x78));
            out_.push_back(static_cast<char>(0x01));
            z_->headerWritten = true;
        }
        std::future<CompressedBlock> next;
        {
            std::unique_lock<std::mutex> lock(z_->mutex);
            z_->changed.wait(lock, [this] { return !z_->pending.empty() || z_->packingDone; });
            // Tested before the queue: after a packing error the stream cannot be completed, so
            // blocks still waiting are not sent.
            if (!z_->packingError.empty())
                return fail(z_->packingError);
            if (z_->pending.empty()) {
                // Every block is out: the Adler-32 trailer, big-endian.
                const uLong a = z_->adler;
                // A checksum of 0x01020304 goes out as 01 02 03 04.
                for (int shift = 24; shift >= 0; shift -= 8)
                    out_.push_back(static_cast<char>((a >> shift) & 0xFF));
                finished_ = true;
                break;
            }
            next = std::move(z_->pending.front());
            z_->pending.pop_front();
        }
        // The removed block made room, so the packer is woken before get(), which may wait for the
        // compressor. The lock is already released, so the packer can continue meanwhile.
        z_->changed.notify_all();
        CompressedBlock block = next.get();
        if (!block.ok)
            return fail("the compressor failed");
        // The running value starts at 1, the Adler-32 of no data. Blocks must be combined in
        // stream order, as the checksum depends on position.
        z_->adler = adler32_combine(z_->adler, block.adler, static_cast<z_off_t>(block.rawSize));
        out_ += block.bytes;
    }
    return true;
}

// May return less than asked: with 10000 bytes left in the buffer and a size of 16384 it returns
// 10000, and the next call fetches a new block. A size of 0 also returns 0, which reads as the
// end. After a failure each further call fails at once.
size_t CpeEncoder::produce(char* buffer, size_t size)
{
    if (failed_)
        return static_cast<size_t>(-1);
    if (outOffset_ >= out_.size()) {
        if (finished_)
            return 0;
        if (!fill())
            return static_cast<size_t>(-1);
    }
    const size_t n = std::min(size, out_.size() - outOffset_);
    std::memcpy(buffer, out_.data() + outOffset_, n);
    outOffset_ += n;
    bytes_ += n;
    return n;
}

// ---- ExportPoints ----

ExportPoints::ExportPoints(const CloudExportSettings& settings) : settings_(settings) {}

ExportPoints::~ExportPoints() = default;

void ExportPoints::setSource(std::unique_ptr<PointSource> source)
{
    source_ = std::move(source);
}

// Null clears the source, and exportData then fails with "no source of points".
void ExportPoints::setScan(PtSetObject* scan)
{
    if (!scan) {
        source_.reset();
        return;
    }
    source_ = makeScanPointSource({RV_1_1::SmartPtr<PtSetObject>(scan)});
}

void ExportPoints::setFolder(PtSetFolder* folder)
{
    if (!folder) {
        source_.reset();
        return;
    }
    // The scans are collected now, not at export time. A folder without scans still makes a
    // source, whose stream has a header and no points.
    source_ = makeScanPointSource(collectScans(*folder));
}

void ExportPoints::setTesselEntityUploader(const RV_1_1::SmartPtr<CloudUploaderEntity>& uploader,
                                           const RV_1_1::String& projectId, const Json::Value& entity,
                                           const Json::Value& upload)
{
    uploader_ = uploader;
    projectId_ = projectId;
    entity_ = entity;
    upload_ = upload;
}

bool ExportPoints::exportData(bool, const std::shared_ptr<IOMessages::IOResult>&,
                              const std::shared_ptr<IOMessages::IOResult>&)
{
    lastError_.clear();
    pointsExported_ = bytesExported_ = 0;
    if (!source_) {
        lastError_ = "no source of points";
        return false;
    }
    if (!uploader_) {
        lastError_ = "no uploader";
        return false;
    }
    // The producer refers to this local encoder, so it must not be called after uploadData
    // returns. If the upload ends early, the encoder's destructor stops the packing.
    CpeEncoder encoder(settings_, *source_);
    const CloudClient::Producer produce = [&encoder](char* buffer, size_t size) {
        return encoder.produce(buffer, size);
    };
    // The compressed size is not known in advance, hence -1 for the length.
    auto failure = uploader_->uploadData(projectId_, entity_, upload_, produce, -1);
    // Points are counted when packed and bytes when handed to the upload, so after a failure the
    // points may run ahead of the bytes.
    pointsExported_ = encoder.pointsWritten();
    bytesExported_ = encoder.bytesWritten();
    // Tested before the upload's own failure: if both are present, the encoder's text is the one
    // kept. On either failure the entity stays in the cloud until the caller deletes it.
    if (!encoder.error().empty()) {
        lastError_ = encoder.error();
        return false;
    }
    if (failure) {
        lastError_ = std::string(failure->getClass().getName()) + ": " + failure->getInfo().stringUTF8();
        return false;
    }
    return true;
}

} // namespace Yx

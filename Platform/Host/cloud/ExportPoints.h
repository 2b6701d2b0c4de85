#pragma once

// The export of points to the cloud as CPE, piece by piece.
//
// CPE is one zlib stream (RFC 1950) of, little-endian: "CPE1"; uint32 flags
// (1 colour, 2 the colour is RGB24, 4 reflections, 8 normals); float64
// origin x, y, z; float64 step; uint64 point count (0 when not known in
// advance: the points then run to the end of the stream); then per point
// int32 x, y, z (coordinate = origin + value * step, project coordinates),
// the colour (RGB24: 3 x uint8; RGB16: one uint16 5-6-5, red high), the
// reflection (uint16, intensity 0..1 as 0..65535) and the normal
// (3 x int16, unit vector * 32767) when flagged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class CloudUploaderEntity;
class PtSetObject;
class PtSetFolder;

namespace ActionExport {
// The action of exporting the point clouds of scans.
extern const RV_1_1::String ExportScanPointClouds;
}

// What an export writes (the settings record of the application's own
// point export is ExportSettings; this is the cloud export's).
struct CloudExportSettings {
    bool selection = false;         // the points of the 3D selection
    bool keepSourceFrame = false;   // not used by the cloud export
    bool splitByScan = false;       // not used by the cloud export
    RV_1_1::String targetPath;      // not used by the cloud export (the upload clears it)
    RV_1_1::String extension;       // "cpe"
    float quantization = 0.001f;    // metres
    int colorDepth = 1;             // 1: RGB24, 0: RGB16
    bool reflections = false;
    bool normals = false;
    bool create3D = false;          // passed to the cloud with the entity
    bool ignoreClippingBoxes = true;
    RV_1_1::String actionName;
};

// One point as an export sees it: project coordinates.
struct ExportPoint {
    double x = 0, y = 0, z = 0;
    uint8_t r = 0, g = 0, b = 0;
    float intensity = 0;            // 0..1
    float nx = 0, ny = 0, nz = 0;   // unit vector, or 0 when unknown
};

// A source of points, read batch by batch so that memory stays bounded.
class PointSource {
public:
    virtual ~PointSource() = default;
    // Known before the first batch.
    virtual bool hasColor() const = 0;
    // The number of points when known in advance, else 0.
    virtual uint64_t exactCount() const { return 0; }
    // Replaces `batch` with the next points (an empty batch at the end).
    // With `normals` each point's normal is filled in where it can be.
    virtual ErrorPtr next(std::vector<ExportPoint>& batch, bool normals) = 0;
};

// The points of scans, read from their point files one scan at a time (a
// scan whose points are in memory is read from there), transformed into
// the project's frame. Normals come from the scan's grid: the cross product
// of the neighbouring cells' points, turned towards the scanner.
std::unique_ptr<PointSource> makeScanPointSource(std::vector<RV_1_1::SmartPtr<PtSetObject>> scans);

// Turns a source into the bytes of a CPE stream, on demand.
class CpeEncoder {
public:
    CpeEncoder(const CloudExportSettings& settings, PointSource& source);
    ~CpeEncoder();
    CpeEncoder(const CpeEncoder&) = delete;
    CpeEncoder& operator=(const CpeEncoder&) = delete;

    // Writes up to `size` bytes of the stream; 0 at its end; SIZE_MAX on a
    // failure (see error()).
    size_t produce(char* buffer, size_t size);
    const std::string& error() const { return error_; }
    uint64_t pointsWritten() const { return points_; }
    uint64_t bytesWritten() const { return bytes_; }

private:
    bool fill();
    void packAll();
    bool startStream(const std::vector<ExportPoint>& first);
    bool deflateRaw(bool finish);
    bool fail(const std::string& text);

    struct Stream;
    std::unique_ptr<Stream> z_;
    const CloudExportSettings& settings_;
    PointSource& source_;
    bool color_ = false, started_ = false, finished_ = false, failed_ = false;
    double origin_[3] = {0, 0, 0};
    double step_ = 0.001;
    std::string raw_;
    std::string out_;
    size_t outOffset_ = 0;
    std::vector<ExportPoint> batch_;
    std::atomic<uint64_t> points_{0};
    uint64_t bytes_ = 0;
    std::string error_;
};

// Exports the points of one source and, with an entity uploader set,
// streams them as that entity's data.
class ExportPoints : public RV_1_1::RefCounted {
public:
    explicit ExportPoints(const CloudExportSettings& settings);
    ~ExportPoints() override;

    // The source; the object-kind setters below make one of their own.
    void setSource(std::unique_ptr<PointSource> source);
    // The scan's points (none: no scan).
    void setScan(PtSetObject* scan);
    // Every scan below the folder.
    void setFolder(PtSetFolder* folder);

    void setTesselEntityUploader(const RV_1_1::SmartPtr<CloudUploaderEntity>& uploader,
                                 const RV_1_1::String& projectId, const Json::Value& entity,
                                 const Json::Value& upload);
    // True when every point was exported and uploaded. The flag and the
    // result holders are the host's and not used here.
    bool exportData(bool flag, const std::shared_ptr<IOMessages::IOResult>& first,
                    const std::shared_ptr<IOMessages::IOResult>& second);
    // Why the last exportData failed.
    const std::string& getLastError() const { return lastError_; }
    uint64_t getPointsExported() const { return pointsExported_; }
    uint64_t getBytesExported() const { return bytesExported_; }

private:
    CloudExportSettings settings_;
    std::unique_ptr<PointSource> source_;
    RV_1_1::SmartPtr<CloudUploaderEntity> uploader_;
    RV_1_1::String projectId_;
    Json::Value entity_;
    Json::Value upload_;
    std::string lastError_;
    uint64_t pointsExported_ = 0;
    uint64_t bytesExported_ = 0;
};

} // namespace Yx

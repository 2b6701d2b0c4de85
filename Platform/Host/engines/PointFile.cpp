#include "Host/engines/PointFile.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include <open3d/core/Tensor.h>
#include <open3d/t/geometry/PointCloud.h>
#include <open3d/t/io/PointCloudIO.h>
#include <open3d/utility/Logging.h>

#include "Host/base/AtomicFile.h"
#include "Host/engines/PlyHeader.h"
#include "Host/model/ObjectFiles.h"

namespace fs = std::filesystem;
namespace core = open3d::core;

namespace Yx::PointFile {

namespace {

const std::string INTENSITY = "intensity";
const std::string GRID_INDEX = "grid_index";

// Open3D reports problems on stdout; ours are returned as errors instead.
void quietOpen3d()
{
    static std::once_flag once;
    std::call_once(once, [] { open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error); });
}

// A tensor of `count` rows by `columns` filled from the points.
template <class T, class F>
core::Tensor column(size_t count, int64_t columns, core::Dtype dtype, F&& fill)
{
    core::Tensor t = core::Tensor::Empty({static_cast<int64_t>(count), columns}, dtype);
    T* data = t.GetDataPtr<T>();
    for (size_t i = 0; i < count; ++i)
        fill(i, data + i * static_cast<size_t>(columns));
    return t;
}

// The attribute as a contiguous CPU tensor of the dtype, or an undefined tensor.
core::Tensor attribute(const open3d::t::geometry::PointCloud& cloud, const std::string& key, core::Dtype dtype,
                       int64_t columns, int64_t rows)
{
    if (!cloud.HasPointAttr(key))
        return {};
    core::Tensor t = cloud.GetPointAttr(key);
    if (t.NumDims() == 1)
        t = t.Reshape({t.GetLength(), 1});
    if (t.NumDims() != 2 || t.GetShape(0) != rows || t.GetShape(1) != columns)
        return {};
    return t.To(core::Device("CPU:0")).To(dtype).Contiguous();
}

// The header of a point file without points (Open3D writes no empty clouds).
std::string emptyPly(const ScanPoints& points)
{
    std::string h = "ply\nformat binary_little_endian 1.0\nelement vertex 0\n"
                    "property float x\nproperty float y\nproperty float z\n";
    if (points.hasColor)
        h += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    h += "property float intensity\n";
    h += "end_header\n";
    return h;
}

// Whether the file is a PLY file whose vertex element has no entries.
bool isEmptyPly(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != "ply")
        return false;
    while (std::getline(in, line) && line != "end_header")
        if (line == "element vertex 0")
            return true;
    return false;
}

} // namespace

ErrorPtr write(const fs::path& file, const ScanPoints& points)
{
    quietOpen3d();
    if (!points.gridIndex.empty() && points.gridIndex.size() != points.points.size())
        return std::make_unique<WriteError>(file.string());
    // Points without a place are left out, as read() leaves them out (the
    // PLY writer cannot write infinite values and would leave a broken file).
    std::vector<size_t> kept;
    kept.reserve(points.points.size());
    for (size_t i = 0; i < points.points.size(); ++i) {
        const ScanPoint& p = points.points[i];
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            kept.push_back(i);
    }
    const size_t n = kept.size();
    if (n == 0)
        return writeFileAtomically(file, emptyPly(points)) ? nullptr : std::make_unique<WriteError>(file.string());
    open3d::t::geometry::PointCloud cloud;
    cloud.SetPointPositions(column<float>(n, 3, core::Float32, [&](size_t i, float* row) {
        const ScanPoint& p = points.points[kept[i]];
        row[0] = p.x;
        row[1] = p.y;
        row[2] = p.z;
    }));
    cloud.SetPointAttr(INTENSITY, column<float>(n, 1, core::Float32, [&](size_t i, float* row) {
        row[0] = points.points[kept[i]].intensity;
    }));
    if (points.hasColor)
        cloud.SetPointColors(column<uint8_t>(n, 3, core::UInt8, [&](size_t i, uint8_t* row) {
            const ScanPoint& p = points.points[kept[i]];
            row[0] = p.r;
            row[1] = p.g;
            row[2] = p.b;
        }));
    if (!points.gridIndex.empty())
        cloud.SetPointAttr(GRID_INDEX, column<int32_t>(n, 1, core::Int32, [&](size_t i, int32_t* row) {
            row[0] = static_cast<int32_t>(points.gridIndex[kept[i]]);
        }));

    // Written beside the target under a temporary name, then renamed over it,
    // so that a failed write never leaves a broken point file.
    const fs::path temp = temporarySibling(file).replace_extension(".ply");
    open3d::io::WritePointCloudOption options(open3d::io::WritePointCloudOption::IsAscii::Binary);
    bool ok = false;
    try {
        ok = open3d::t::io::WritePointCloud(temp.string(), cloud, options);
    } catch (const std::exception&) {
        ok = false;
    }
    std::error_code ec;
    if (ok)
        fs::rename(temp, file, ec);
    if (!ok || ec) {
        fs::remove(temp, ec);
        return std::make_unique<WriteError>(file.string());
    }
    return nullptr;
}

ErrorPtr read(const fs::path& file, ScanPoints& points)
{
    quietOpen3d();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::make_unique<ReadError>(file.string());
    // A header the PLY reader cannot take would abort the process in it.
    if (!PlyHeader::fits(file))
        return std::make_unique<ReadError>(file.string());
    if (isEmptyPly(file)) {
        ScanPoints none;
        none.width = points.width;
        none.height = points.height;
        points = std::move(none);
        return nullptr;
    }
    open3d::t::geometry::PointCloud cloud;
    open3d::io::ReadPointCloudOption options;
    options.format = "ply";
    try {
        if (!open3d::t::io::ReadPointCloud(file.string(), cloud, options) || !cloud.HasPointPositions())
            return std::make_unique<ReadError>(file.string());
    } catch (const std::exception&) {
        return std::make_unique<ReadError>(file.string());
    }
    const int64_t n = cloud.GetPointPositions().GetLength();
    const core::Tensor positions = attribute(cloud, "positions", core::Float32, 3, n);
    if (!positions.NumElements() && n > 0)
        return std::make_unique<ReadError>(file.string());
    const core::Tensor intensity = attribute(cloud, INTENSITY, core::Float32, 1, n);
    const core::Tensor colors = attribute(cloud, "colors", core::UInt8, 3, n);
    const core::Tensor grid = attribute(cloud, GRID_INDEX, core::Int32, 1, n);

    ScanPoints out;
    out.width = points.width;
    out.height = points.height;
    out.hasColor = colors.NumElements() > 0;
    out.points.reserve(static_cast<size_t>(n));
    const float* p = n ? positions.GetDataPtr<float>() : nullptr;
    const float* in = intensity.NumElements() ? intensity.GetDataPtr<float>() : nullptr;
    const uint8_t* c = out.hasColor ? colors.GetDataPtr<uint8_t>() : nullptr;
    const int32_t* g = grid.NumElements() ? grid.GetDataPtr<int32_t>() : nullptr;
    if (g)
        out.gridIndex.reserve(static_cast<size_t>(n));
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        // A point without a place (NaN or infinite) is no point of the scan:
        // it would make every box and camera fitted to the scan non-finite.
        if (!std::isfinite(p[3 * i]) || !std::isfinite(p[3 * i + 1]) || !std::isfinite(p[3 * i + 2]))
            continue;
        ScanPoint& q = out.points.emplace_back();
        q.x = p[3 * i];
        q.y = p[3 * i + 1];
        q.z = p[3 * i + 2];
        if (in)
            q.intensity = in[i];
        if (c) {
            q.r = c[3 * i];
            q.g = c[3 * i + 1];
            q.b = c[3 * i + 2];
        }
        if (g)
            out.gridIndex.push_back(static_cast<uint32_t>(g[i]));
    }
    points = std::move(out);
    return nullptr;
}

namespace {
// Scans read their point files with this reader.
[[maybe_unused]] const bool pointReaderSet = (ObjectFiles::setPointReader(&read), true);
} // namespace

} // namespace Yx::PointFile

#include "Host/engines/FileImport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>
#include <open3d/t/geometry/PointCloud.h>
#include <open3d/t/io/PointCloudIO.h>
#include <open3d/utility/Logging.h>

#include "Host/engines/MeshFaces.h"
#include "Host/engines/PcdHeader.h"
#include "Host/engines/PlyHeader.h"

namespace fs = std::filesystem;

namespace Yx::FileImport {

namespace {

std::string lowerExtension(const fs::path& file)
{
    std::string ext = file.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Whether a PLY file's header declares faces.
bool plyHasFaces(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 200 && std::getline(in, line); ++i) {
        if (line.rfind("end_header", 0) == 0)
            break;
        std::istringstream words(line);
        std::string element, name;
        long long count = 0;
        if (words >> element >> name >> count && element == "element" && (name == "face" || name == "tristrips"))
            return count > 0;
    }
    return false;
}

// Open3D prints its warnings; the import reports through result codes.
void quietOpen3d()
{
    static const bool once = [] {
        open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
        return true;
    }();
    (void)once;
}

// A tensor attribute as contiguous floats on the CPU.
open3d::core::Tensor asFloat(const open3d::core::Tensor& t)
{
    return t.To(open3d::core::Float32).Contiguous();
}

// Whether a file the library's PLY reader would take has a header it can
// take (that reader aborts the process on one it cannot).
bool plyReaderCanTake(const fs::path& file)
{
    return lowerExtension(file) != "ply" || PlyHeader::fits(file);
}

// Whether a PTS file's point count (its first line) fits the file: the
// library's reader sizes its tables by it before it reads a point, so a
// few bytes could ask for gigabytes. A point's line takes at least 6 bytes.
bool ptsCountFits(const fs::path& file)
{
    if (lowerExtension(file) != "pts")
        return true;
    std::ifstream in(file, std::ios::binary);
    std::string first;
    if (!std::getline(in, first))
        return true;
    // The count is the number the line begins with, as the reader scans it.
    const size_t start = first.find_first_not_of(" \t");
    if (start == std::string::npos || !std::isdigit(static_cast<unsigned char>(first[start])))
        return true; // no count: the reader finds no points and the import refuses the file
    const size_t digits = first.find_first_not_of("0123456789", start);
    std::string word = first.substr(start, digits == std::string::npos ? std::string::npos : digits - start);
    word.erase(0, std::min(word.find_first_not_of('0'), word.size() - 1));
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || word.size() > 18)
        return false;
    return std::stoull(word) <= size / 6;
}

// Whether a file the library's PCD reader would take has a header it can
// take (that reader reads past its buffers on one whose tables disagree).
bool pcdReaderCanTake(const fs::path& file)
{
    return lowerExtension(file) != "pcd" || PcdHeader::fits(file);
}

// Whether the file is a text point file (XYZ, XYZN, XYZRGB, PTS) whose last
// line has no line break. The library's reader of those sizes its table by
// the line breaks and writes past it (or drops the point) then, so such a
// file is read from a copy that ends in one.
bool textFileLacksFinalLineBreak(const fs::path& file)
{
    const std::string ext = lowerExtension(file);
    if (ext != "xyz" && ext != "xyzn" && ext != "xyzrgb" && ext != "pts")
        return false;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    if (size <= 0)
        return false;
    in.seekg(size - 1);
    char last = 0;
    return in.get(last) && last != '\n';
}

// A copy of a text file with a line break added, removed with this object.
struct TerminatedCopy {
    fs::path path;
    ~TerminatedCopy()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove(path, ec);
    }
    bool make(const fs::path& file)
    {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "servex-import-XXXXXX").string();
        pattern += file.extension().string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemps(name.data(), static_cast<int>(file.extension().string().size()));
        if (fd < 0)
            return false;
        ::close(fd);
        path = name.data();
        std::ifstream in(file, std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out << '\n';
        return static_cast<bool>(out);
    }
};

// Up to this distance from the file's origin, single precision keeps
// coordinates to a tenth of a millimetre; points further out are stored
// relative to an origin of their own.
constexpr double FAR_FROM_ORIGIN = 1000.0;

// The origin the points are stored relative to: the middle of their box,
// whole metres, on each axis where the box reaches far from the file's
// origin; 0 elsewhere.
std::array<double, 3> originOf(const double* xyz, int64_t n)
{
    std::array<double, 3> lo{INFINITY, INFINITY, INFINITY};
    std::array<double, 3> hi{-INFINITY, -INFINITY, -INFINITY};
    for (int64_t i = 0; i < n; ++i) {
        const double* p = xyz + 3 * i;
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            continue;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    std::array<double, 3> origin{0, 0, 0};
    for (int k = 0; k < 3; ++k)
        if (lo[k] <= hi[k] && std::max(std::abs(lo[k]), std::abs(hi[k])) > FAR_FROM_ORIGIN)
            origin[k] = std::round(lo[k] / 2 + hi[k] / 2);
    return origin;
}

} // namespace

Kind kindOf(const fs::path& file)
{
    const std::string ext = lowerExtension(file);
    if (ext == "pcd" || ext == "xyz" || ext == "xyzn" || ext == "xyzrgb" || ext == "pts")
        return Kind::PointCloud;
    if (ext == "obj" || ext == "stl" || ext == "off")
        return Kind::Mesh;
    if (ext == "ply")
        return plyHasFaces(file) ? Kind::Mesh : Kind::PointCloud;
    return Kind::Unsupported;
}

std::string contentHash(const fs::path& file, const ProgressFunction& progress, bool& cancelled)
{
    cancelled = false;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::error_code ec;
    const double size = static_cast<double>(fs::file_size(file, ec));
    // FNV-1a over 64-bit words in four lanes, then the lanes folded: fast
    // enough for large point files, and the size is part of the hash.
    std::array<uint64_t, 4> lanes = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x100000001b3ull,
                                     0x9e3779b97f4a7c15ull};
    std::vector<char> chunk(1 << 20);
    uint64_t total = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0)
            break;
        const size_t words = got / 8;
        const auto* data = reinterpret_cast<const unsigned char*>(chunk.data());
        for (size_t i = 0; i < words; ++i) {
            uint64_t w;
            std::memcpy(&w, data + 8 * i, 8);
            uint64_t& lane = lanes[i & 3];
            lane = (lane ^ w) * 0x100000001b3ull;
        }
        for (size_t i = words * 8; i < got; ++i)
            lanes[i & 3] = (lanes[i & 3] ^ data[i]) * 0x100000001b3ull;
        total += got;
        if (progress && !progress(size > 0 ? 100.0 * static_cast<double>(total) / size : 100.0)) {
            cancelled = true;
            return {};
        }
    }
    if (in.bad())
        return {};
    uint64_t folded = total;
    for (uint64_t lane : lanes)
        folded = (folded ^ lane) * 0x100000001b3ull ^ (folded >> 29);
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(folded),
                  static_cast<unsigned long long>(lanes[0] ^ lanes[2] ^ total));
    return text;
}

int readPointCloud(const fs::path& file, ScanPoints& points, std::array<double, 3>& origin,
                   const ProgressFunction& progress)
{
    quietOpen3d();
    origin = {0, 0, 0};
    if (!plyReaderCanTake(file) || !pcdReaderCanTake(file) || !ptsCountFits(file))
        return BAD_CONTENT;
    TerminatedCopy copy;
    if (textFileLacksFinalLineBreak(file) && !copy.make(file))
        return BAD_CONTENT;
    const fs::path& source = copy.path.empty() ? file : copy.path;
    bool stopped = false;
    open3d::io::ReadPointCloudOption options;
    // (The tensor reader does not drop non-finite points itself; they are
    // left out below.)
    options.update_progress = [&](double percent) {
        if (progress && !progress(percent))
            stopped = true;
        return !stopped;
    };
    try {
        open3d::t::geometry::PointCloud cloud;
        const bool read = open3d::t::io::ReadPointCloud(source.string(), cloud, options);
        if (stopped)
            return CANCELLED;
        if (!read || !cloud.HasPointPositions() || cloud.GetPointPositions().GetLength() == 0)
            return BAD_CONTENT;
        // Positions in double precision until the origin is taken off: files
        // in real-world coordinates (millions of metres) keep their
        // millimetres only that way.
        const open3d::core::Tensor positions = cloud.GetPointPositions().To(open3d::core::Float64).Contiguous();
        const int64_t n = positions.GetLength();
        const double* xyz = positions.GetDataPtr<double>();
        origin = originOf(xyz, n);

        open3d::core::Tensor colours;
        if (cloud.HasPointColors()) {
            const open3d::core::Tensor& c = cloud.GetPointColors();
            // Colours come as bytes or as fractions of 1.
            colours = c.GetDtype() == open3d::core::UInt8 ? c.Contiguous() : (c.To(open3d::core::Float32) * 255.0f)
                                                                                   .Clip(0, 255)
                                                                                   .To(open3d::core::UInt8)
                                                                                   .Contiguous();
        }
        open3d::core::Tensor intensities;
        for (const char* name : {"intensity", "intensities", "scalar_intensity"})
            if (cloud.HasPointAttr(name)) {
                intensities = asFloat(cloud.GetPointAttr(name));
                break;
            }
        const uint8_t* rgb = colours.NumElements() == n * 3 ? colours.GetDataPtr<uint8_t>() : nullptr;
        const float* intensity = intensities.NumElements() == n ? intensities.GetDataPtr<float>() : nullptr;

        points = ScanPoints{};
        points.hasColor = rgb != nullptr;
        points.points.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            if (!std::isfinite(xyz[3 * i]) || !std::isfinite(xyz[3 * i + 1]) || !std::isfinite(xyz[3 * i + 2]))
                continue;
            ScanPoint& p = points.points.emplace_back();
            p.x = static_cast<float>(xyz[3 * i] - origin[0]);
            p.y = static_cast<float>(xyz[3 * i + 1] - origin[1]);
            p.z = static_cast<float>(xyz[3 * i + 2] - origin[2]);
            if (intensity)
                p.intensity = std::max(0.0f, intensity[i]);
            if (rgb) {
                p.r = rgb[3 * i];
                p.g = rgb[3 * i + 1];
                p.b = rgb[3 * i + 2];
                if (!intensity)
                    p.intensity = (0.299f * p.r + 0.587f * p.g + 0.114f * p.b) / 255.0f;
            } else if (!intensity) {
                p.intensity = 0.5f;
            }
        }
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return stopped ? CANCELLED : BAD_CONTENT;
    }
    return points.points.empty() ? BAD_CONTENT : OK;
}

int readMesh(const fs::path& file, const fs::path& storeAs, MeshInfo& info, const ProgressFunction& progress)
{
    quietOpen3d();
    // The mesh reader crashes on faces without corners or beyond the vertices.
    if (!plyReaderCanTake(file) || !MeshFaces::fit(file))
        return BAD_CONTENT;
    bool stopped = false;
    open3d::io::ReadTriangleMeshOptions options;
    options.update_progress = [&](double percent) {
        if (progress && !progress(0.9 * percent))
            stopped = true;
        return !stopped;
    };
    try {
        open3d::geometry::TriangleMesh mesh;
        // OBJ through the library's own OBJ reader: the general importer it
        // otherwise uses corrupts memory on broken OBJ files.
        const bool read = lowerExtension(file) == "obj"
            ? open3d::io::ReadTriangleMeshFromOBJ(file.string(), mesh, options)
            : open3d::io::ReadTriangleMesh(file.string(), mesh, options);
        if (stopped)
            return CANCELLED;
        if (!read || mesh.vertices_.empty() || mesh.triangles_.empty())
            return BAD_CONTENT;
        // A triangle naming a vertex the mesh does not have makes it no mesh.
        const auto vertices = static_cast<int64_t>(mesh.vertices_.size());
        for (const auto& t : mesh.triangles_)
            if (t.minCoeff() < 0 || t.maxCoeff() >= vertices)
                return BAD_CONTENT;
        std::error_code ec;
        fs::create_directories(storeAs.parent_path(), ec);
        fs::path temporary = storeAs;
        temporary.replace_extension(".part.ply"); // the writer picks the format by extension
        if (!open3d::io::WriteTriangleMesh(temporary.string(), mesh, false, false, true, true, false, false)) {
            fs::remove(temporary, ec);
            return UNREADABLE;
        }
        fs::rename(temporary, storeAs, ec);
        if (ec) {
            fs::remove(temporary, ec);
            return UNREADABLE;
        }
        info.vertices = mesh.vertices_.size();
        info.triangles = mesh.triangles_.size();
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return stopped ? CANCELLED : BAD_CONTENT;
    }
    if (progress)
        progress(100.0);
    return OK;
}

bool readMeshBounds(const fs::path& file, std::array<double, 3>& min, std::array<double, 3>& max)
{
    quietOpen3d();
    try {
        open3d::geometry::TriangleMesh mesh;
        if (!open3d::io::ReadTriangleMesh(file.string(), mesh))
            return false;
        bool any = false;
        for (const auto& v : mesh.vertices_) {
            if (!std::isfinite(v.x()) || !std::isfinite(v.y()) || !std::isfinite(v.z()))
                continue;
            for (int k = 0; k < 3; ++k) {
                min[k] = any ? std::min(min[k], v[k]) : v[k];
                max[k] = any ? std::max(max[k], v[k]) : v[k];
            }
            any = true;
        }
        return any;
    } catch (const std::exception&) {
        return false;
    }
}

int checkObjReferences(const fs::path& file)
{
    if (lowerExtension(file) != "obj")
        return OK;
    const fs::path dir = file.parent_path();
    auto restOf = [](const std::string& line, size_t at) {
        std::string rest = line.substr(at);
        const auto first = rest.find_first_not_of(" \t");
        const auto last = rest.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : rest.substr(first, last - first + 1);
    };
    std::ifstream obj(file);
    std::string line;
    std::vector<fs::path> libraries;
    while (std::getline(obj, line))
        if (line.rfind("mtllib", 0) == 0 && line.size() > 6 && std::isspace(static_cast<unsigned char>(line[6])))
            libraries.push_back(dir / restOf(line, 6));
    bool textureMissing = false;
    for (const fs::path& library : libraries) {
        std::ifstream mtl(library);
        if (!mtl)
            return MATERIAL_MISSING;
        while (std::getline(mtl, line)) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, 4, "map_") != 0)
                continue;
            const auto space = line.find_first_of(" \t", start);
            if (space == std::string::npos)
                continue;
            // The texture's file is the last word (options may come before it).
            std::string rest = restOf(line, space);
            const auto lastSpace = rest.find_last_of(" \t");
            const fs::path texture = library.parent_path() / (lastSpace == std::string::npos ? rest : rest.substr(lastSpace + 1));
            std::error_code ec;
            if (!rest.empty() && !fs::exists(texture, ec))
                textureMissing = true;
        }
    }
    return textureMissing ? TEXTURE_MISSING : OK;
}

} // namespace Yx::FileImport

#pragma once

// The meshing library: triangle meshes from scanned points (normals turned
// towards the scanners that saw the points, screened Poisson reconstruction,
// a closed surface or one trimmed to where the points are, decimation to a
// triangle count by quadric edge collapse, vertex colours from the nearest
// points) and mesh files (STL, OBJ, PLY, OFF). It knows point arrays and
// meshes, never host objects.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Geo::Meshwerk {

// Result codes of the library.
enum Error : int {
    OK = 0,
    READ_ERROR = 1,        // a file could not be read
    WRITE_ERROR = 2,       // a file could not be written
    INVALID_INPUT = 3,     // the input cannot give a mesh (no or too few points, a count below 1)
    INVALID_PARAMETER = 4, // a parameter out of its range (an unknown decimation mode or format)
    CANCELLED = 5,
    OUT_OF_MEMORY = 6,
    INTERNAL_ERROR = 7,    // the reconstruction failed for another reason
};

// How the mesh is brought down to the triangle count.
enum DecimationMode : int {
    QUADRIC = 0,               // quadric edge collapse
    QUADRIC_KEEP_BOUNDARY = 1, // the same, holding open borders in place
};

// Mesh files.
enum Format : int {
    STL = 1, // binary STL
    OBJ = 2, // Wavefront OBJ (text)
    PLY = 3, // binary little-endian PLY with vertex colours
    OFF = 4, // OFF (text)
};

// The points to mesh. `origin` gives the position of the scanner that saw
// point i (normals are turned towards it); false when it is not known.
class PointsInterf {
public:
    virtual ~PointsInterf() = default;
    virtual std::size_t size() const = 0;
    virtual std::array<double, 3> position(std::size_t i) const = 0;
    virtual std::array<std::uint8_t, 3> color(std::size_t i) const = 0;
    virtual bool hasColor() const = 0;
    virtual bool origin(std::size_t i, std::array<double, 3>& origin) const = 0;
};

// A triangle mesh: vertices, counter-clockwise triangles seen from outside,
// optional per-vertex colours and unit normals (empty or one per vertex).
struct Mesh {
    std::wstring name;
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::vector<std::array<std::uint8_t, 3>> colors;
    std::vector<std::array<float, 3>> normals;
};

// The expert settings of a reconstruction.
struct ExpertParams {
    // Radius of the normal estimation, in mean point spacings.
    float normalRadiusFactor = 4.0f;
    // Threads of the reconstruction; -1: all the machine has.
    int threads = -1;
    // Deepest octree level of the reconstruction (the level used follows
    // from the point count and never exceeds this).
    int maxDepth = 11;
    // Number of nearest points whose colours a vertex takes (the mean).
    float colorNeighbours = 1.0f;
    // Fit the iso-surface linearly between grid values.
    bool linearFit = false;
    // Open meshes: a vertex is kept when the density of the points around
    // it reaches this fraction (0..1) of that of the well-supported surface
    // (the 95th percentile of the vertices).
    double densityFraction = 0.66;
    // Orient normals by a consistent tangent plane walk instead of towards
    // the scanners (for points whose scanners are not known).
    bool orientByTangentPlanes = false;
    // The next two apply when set: normals from `presetNeighbours` nearest
    // points, and points thinned to `presetSpacing` metres first.
    bool usePreset = false;
    int presetNeighbours = 10;
    double presetSpacing = 0.001;
};

using LogCallback = std::function<void(const std::wstring&)>;
using CancelCallback = std::function<bool()>;
using ProgressCallback = std::function<void(double)>; // percent, 0..100

// Reconstructs a mesh of about `numberOfTriangles` triangles. `watertight`:
// a closed 2-manifold surface; otherwise the surface is trimmed to the
// points. Points are thinned to `homogenizationDistance` (0: none) first.
// `removeSmallPieces` drops pieces of less than 1 % of the triangles.
// Cancel is tested between phases; progress rises through every phase.
Error createMesh(const std::shared_ptr<PointsInterf>& points, const std::wstring& name, int numberOfTriangles,
                 bool watertight, double homogenizationDistance, DecimationMode mode, bool removeSmallPieces,
                 Mesh& out, const ExpertParams& expert, const LogCallback& log, const CancelCallback& cancel,
                 const ProgressCallback& progress);

// The file name extension of a format with its dot (".stl"); empty for another value.
std::wstring getFormatExtension(Format format);

// Writes the mesh in that format. `versionText` names the writing program,
// `unit` the length unit of the coordinates; both go into the file's
// header or comments where the format has them.
Error exportMesh(Format format, const std::wstring& path, const Mesh& mesh, const CancelCallback& cancel,
                 const ProgressCallback& progress, std::string versionText, std::string unit);

} // namespace Geo::Meshwerk

namespace Meshwerk = Geo::Meshwerk;

#pragma once

// Reading point clouds and triangle meshes from common files (through
// Open3D) for the application's import.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Host/model/ScanPoints.h"

namespace Yx::FileImport {

// Result codes of the import (the host's I/O result codes).
constexpr int OK = 0;
constexpr int UNSUPPORTED = 11;     // a kind of file that is not imported
constexpr int BAD_CONTENT = 13;     // a file of a known kind that does not read as one
constexpr int UNREADABLE = 14;      // missing or cannot be opened
constexpr int CANCELLED = 23;
constexpr int OUT_OF_MEMORY = 26;
constexpr int DUPLICATE = 28;       // already imported into the project
constexpr int NO_PROJECT = 254;
constexpr int MATERIAL_MISSING = 268;
constexpr int TEXTURE_MISSING = 269;

enum class Kind { Unsupported, PointCloud, Mesh };

// What the file holds, from its extension (and, for PLY, its header: faces
// make it a mesh).
Kind kindOf(const std::filesystem::path& file);

// Progress in percent; false asks the reader to stop (cancel).
using ProgressFunction = std::function<bool(double percent)>;

// The content hash of the file (hex text); an empty text when it cannot be
// read, or when `progress` asked to stop (then `cancelled` is set).
std::string contentHash(const std::filesystem::path& file, const ProgressFunction& progress, bool& cancelled);

// Reads a point cloud file (PLY, PCD, XYZ, XYZN, XYZRGB, PTS) into points
// without a grid: positions, colour when the file has it, and intensity
// when the file has it; points with a NaN or infinite coordinate are left
// out. Positions are stored relative to `origin` (taken off in double
// precision; non-zero for points far from the file's origin), so that the
// file's coordinates are the points translated by it. A result code.
int readPointCloud(const std::filesystem::path& file, ScanPoints& points, std::array<double, 3>& origin,
                   const ProgressFunction& progress);

struct MeshInfo {
    uint64_t vertices = 0;
    uint64_t triangles = 0;
};
// Reads a triangle mesh (OBJ, PLY, STL, OFF) and writes it to `storeAs`
// (binary PLY). A result code; nothing is left at `storeAs` on failure.
int readMesh(const std::filesystem::path& file, const std::filesystem::path& storeAs, MeshInfo& info,
             const ProgressFunction& progress);

// The box of a mesh file's vertices (non-finite ones left out): false when
// the file does not read as a mesh or has no finite vertex.
bool readMeshBounds(const std::filesystem::path& file, std::array<double, 3>& min, std::array<double, 3>& max);

// For an OBJ file: MATERIAL_MISSING when a material library it names is
// missing, TEXTURE_MISSING when a texture one of them names is missing,
// else OK.
int checkObjReferences(const std::filesystem::path& file);

} // namespace Yx::FileImport

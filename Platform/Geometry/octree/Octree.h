#pragma once

// Spatial octree files (".qcl"): points of one or many scans in project
// coordinates, in a level-of-detail octree, written by a streaming builder
// and read by a reader that answers box and frustum queries.
//
// File format, version 1 (all numbers little-endian):
//
//   offset size  header (HEADER_SIZE = 144 bytes)
//        0    8  magic "QCLTREE\n"
//        8    4  uint32 version (1)
//       12    4  uint32 header size (144)
//       16    8  uint64 point count (all nodes)
//       24   24  double[3] root cube minimum corner
//       48    8  double root cube edge length (> 0)
//       56   24  double[3] tight bounds minimum of the points
//       80   24  double[3] tight bounds maximum of the points
//      104    4  uint32 node count (>= 1; node 0 is the root)
//      108    4  uint32 run count
//      112    8  uint64 offset of the node table
//      120    4  uint32 MaxLeafPoints the file was built with
//      124    4  uint32 reserved (0)
//      128    8  double MinPointDistance the file was built with
//      136    8  uint64 reserved (0)
//
//   point records, from offset 144: POINT_RECORD_SIZE = 16 bytes each:
//      float x, y, z relative to the root cube's minimum corner; float
//      intensity (0..1). A node's points are one or more runs of records.
//
//   node table (at the node table offset): NODE_RECORD_SIZE = 48 bytes each:
//      uint8 level (root 0), uint8 child mask (bit i: child of octant i,
//      octant i = x bit 0, y bit 1, z bit 2), uint16 reserved, uint32[3]
//      cell (integer coordinates of the node's cube at its level),
//      uint32 first child (children are stored consecutively in octant
//      order), uint32 first run, uint32 run count, uint32 reserved,
//      uint64 own point count, uint64 subtree point count (own + below).
//      Children always have larger indices than their parent.
//
//   run table (after the node table): RUN_RECORD_SIZE = 16 bytes each:
//      uint64 first point record, uint64 record count.
//
// Level of detail: every point is stored once. A node holds a spatially
// even sample of its subtree (at most one point per cell of a grid of
// about MaxLeafPoints cells over its cube); the rest lies in its children;
// a node with at most MaxLeafPoints points is a leaf holding them all. The
// points of the nodes up to level L are a view of the whole cloud at level
// of detail L; all levels together are all points.
//
// MinPointDistance d > 0 thins the input: at most one point (the first
// added) is kept per cube of edge d of a grid anchored at the root cube.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "Geometry/Types.h"

namespace Geo::Octree {

inline constexpr char MAGIC[8] = {'Q', 'C', 'L', 'T', 'R', 'E', 'E', '\n'};
inline constexpr std::uint32_t VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 144;
inline constexpr std::size_t POINT_RECORD_SIZE = 16;
inline constexpr std::size_t NODE_RECORD_SIZE = 48;
inline constexpr std::size_t RUN_RECORD_SIZE = 16;
inline constexpr int MAX_LEVEL = 20;

struct BuildParams {
    double minPointDistance = 0.0;      // metres, >= 0; 0 keeps every point
    std::uint32_t maxLeafPoints = 65536; // >= 1
    // Points held in memory at once while a region of the tree is built;
    // bounds the builder's memory (about 48 bytes a point at the peak).
    std::uint32_t chunkPoints = 1u << 19;
};

// Thrown by the builder when its cancel test answered true.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("octree build cancelled") {}
};

// Thrown for files that cannot be read, are not octree files or are damaged,
// and for files that cannot be written.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Points answered by a query, in project coordinates.
struct PointSet {
    std::vector<Eigen::Vector3f> points;
    std::vector<float> intensity; // one per point
    std::size_t size() const { return points.size(); }
};

// A convex region bounded by planes: a point p is inside when
// n.dot(p) + d >= 0 for every plane (n, d) = (x, y, z, w).
struct Frustum {
    std::vector<Eigen::Vector4d> planes;
    // The six planes of a view-projection matrix (clip = M * world, OpenGL
    // convention: inside when -w <= x, y, z <= w).
    static Frustum fromViewProjection(const Eigen::Matrix4d& m);
};

// Streams points into an octree file. Points are added scan by scan (each
// call's points are written to a spill file next to the output at once),
// then finish() builds the tree region by region within `chunkPoints` of
// memory and writes the file under a temporary name, renamed over `output`
// only when complete: a failed or cancelled build leaves whatever was at
// `output` before. The builder removes its temporary files in any case.
class Builder {
public:
    Builder(std::filesystem::path output, BuildParams params);
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Asked between scans, between regions and nodes of the build and every
    // few thousand points; true throws Cancelled.
    void setCancel(std::function<bool()> cancel);
    // Progress of finish(), percent 0..100.
    void setProgress(std::function<void(double)> progress);

    // Points in the scanner's frame and the scanner's pose (scanner ->
    // project). Non-finite points are skipped. `intensity` may be null.
    void addPoints(const Eigen::Vector3f* points, const float* intensity, std::size_t count, const Pose& pose);
    void addScan(const ScanCloud& scan, const Pose& pose);
    // Points already in project coordinates.
    void addTransformed(const Eigen::Vector3d* points, const float* intensity, std::size_t count);

    std::uint64_t pointsAdded() const;
    // Builds and writes the file; answers the number of points stored
    // (after thinning). Throws Cancelled, FileError or std::bad_alloc.
    std::uint64_t finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes one scan's points (scanner frame and pose) as an octree file.
std::uint64_t writeScanFile(const std::filesystem::path& output, const ScanCloud& scan, const Pose& pose,
                            const BuildParams& params = {});

// One node of an open file, as its table gives it.
struct NodeInfo {
    int level = 0;
    Eigen::AlignedBox3d box;     // the node's cube
    std::uint64_t ownPoints = 0;
    std::uint64_t subtreePoints = 0;
    std::uint32_t firstChild = 0;
    std::uint8_t childMask = 0;
};

// An open octree file. Queries may run from several threads at once.
class Reader {
public:
    // Throws FileError when the file cannot be read or is not a valid
    // octree file (its tables are checked against the file's size).
    static std::unique_ptr<Reader> open(const std::filesystem::path& file);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::uint64_t pointCount() const;
    // Tight bounds of the stored points (empty box for an empty file).
    Eigen::AlignedBox3d bounds() const;
    double minPointDistance() const;
    std::uint32_t maxLeafPoints() const;
    int maxLevel() const;
    std::size_t nodeCount() const;
    NodeInfo node(std::size_t index) const;

    // Points inside `box` (bounds included) of the nodes up to `maxLevel`
    // (-1: all levels). Appends to `out`; answers the number appended.
    std::size_t queryBox(const Eigen::AlignedBox3d& box, int maxLevel, PointSet& out) const;
    std::size_t queryFrustum(const Frustum& frustum, int maxLevel, PointSet& out) const;
    // Every point of the nodes up to `maxLevel`.
    std::size_t readAll(int maxLevel, PointSet& out) const;

private:
    Reader();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Geo::Octree

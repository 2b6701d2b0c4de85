// The streaming octree builder. Building runs in passes over files, so that
// memory stays bounded whatever the number of points:
//   1. addPoints: each point, in project coordinates, is appended to a spill
//      file; the bounds grow with it.
//   2. finish, counting: the spill is read once and the points are counted
//      per cell of a fixed fine level (COUNT_LEVEL) of the root cube. From
//      these counts the tree's top is cut into regions ("chunks"): the
//      largest cubes holding at most chunkPoints points; the cubes above them
//      are the upper nodes.
//   3. distribution: the spill is read again and each point is written into
//      its chunk's place in a sorted file (a counting sort on disk).
//   4. chunk by chunk: the chunk's points are read, thinned by
//      MinPointDistance, offered to the upper nodes above it (each keeps an
//      even sample), and the rest is built into the chunk's subtree in
//      memory; every node's points are appended to the output as runs.
//   5. the node and run tables and the header complete the output, which is
//      then renamed over the target.

#include "Geometry/octree/Octree.h"
#include "Geometry/octree/OctreeIo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <system_error>

#include <unistd.h>

namespace Geo::Octree {

using detail::Fd;
using detail::PointRecord;

namespace {

constexpr int COUNT_LEVEL = 6; // 64^3 cells counted
// At the 16 bytes a record of the file format takes, one block is 1 MiB.
constexpr std::size_t IO_BLOCK = 1u << 16;      // records per read or write block
constexpr std::size_t DISTRIBUTION_BYTES = 8u << 20; // all chunk buffers of pass 3 together
constexpr std::uint32_t NO_NODE = std::numeric_limits<std::uint32_t>::max();

// Both numbers count point records, not bytes; `first` is measured from the end of the header.
struct Run {
    std::uint64_t first, count;
};

// A node of the tree under construction. `child` holds indices into Impl::nodes by octant, NO_NODE
// where an octant is empty. `own` is the sum of the run counts; `subtree` stays 0 until
// writeTables adds it up.
struct BNode {
    int level = 0;
    std::array<std::uint32_t, 3> cell{};
    std::array<std::uint32_t, 8> child;
    std::vector<Run> runs;
    std::uint64_t own = 0;
    std::uint64_t subtree = 0;
    std::vector<std::uint64_t> sampleBits; // upper nodes: the cells already taken
    BNode() { child.fill(NO_NODE); }
};

// A cube whose points are read and built in one go. `node` is the root of its subtree, which is
// the tree's root itself when the whole cloud fits in one chunk.
struct Chunk {
    std::uint32_t node;
    std::uint64_t offset; // first record in the sorted file
    std::uint64_t count;
    std::uint64_t cursor; // records written in pass 3
};

// The name lies in the output's own directory, so the final rename stays within one file system.
// Process id and counter keep builders apart: for "a.qcl", process 4711 gets names like
// "a.qcl.build-4711-0.spill".
std::filesystem::path tempName(const std::filesystem::path& output, const char* what)
{
    static std::atomic<unsigned> counter{0};
    auto name = output.filename().string() + ".build-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1)) + "." + what;
    return output.parent_path() / name;
}

// floor(v) clamped to [0, top]: truncation of the clamped value, which is
// the floor for values of at least 0 (and no call into the maths library).
inline double floorIn(double v, double top)
{
    return static_cast<double>(static_cast<std::int64_t>(std::clamp(v, 0.0, top)));
}

// Cells per axis of a node's sample grid: the whole part of the cube root, so a node's sample
// never exceeds maxLeafPoints. 65536 gives 40 (64000 cells). The 1e-9 keeps exact cubes from
// falling one short when the root comes out slightly low; the upper clamp limits a grid to 128^3
// bits, 256 KiB.
std::uint32_t sampleGrid(std::uint32_t maxLeafPoints)
{
    auto g = static_cast<std::uint32_t>(std::floor(std::cbrt(static_cast<double>(maxLeafPoints)) + 1e-9));
    return std::clamp<std::uint32_t>(g, 1, 128);
}

} // namespace

// Two coordinate frames meet here: the spill and sorted files hold project coordinates, while
// everything from pass 4 on (thinning, sample grids, output records, keptBounds) is relative to
// rootMin.
struct Builder::Impl {
    std::filesystem::path output;
    BuildParams params;
    std::function<bool()> cancel;
    std::function<void(double)> progress;

    std::filesystem::path spillPath, sortedPath, outPath;
    Fd spill;
    std::vector<PointRecord> spillBuf;
    // Records already in the spill file; those still in spillBuf are not included.
    std::uint64_t spillCount = 0;
    Eigen::AlignedBox3d inputBounds;
    bool finished = false;

    // The tree while it is built.
    Eigen::Vector3d rootMin;
    double rootSize = 1.0;
    // A deque, because appending at its end leaves references to existing nodes valid:
    // buildSubtree holds on to a node's cell while newNode adds children.
    std::deque<BNode> nodes;
    std::uint32_t grid = 1;
    std::vector<std::vector<std::uint64_t>> levelBits; // sample grids of the nodes being built, by level
    Eigen::AlignedBox3d keptBounds; // relative to rootMin

    Fd out;
    std::vector<PointRecord> outBuf;
    // Counts buffered records too, so it runs ahead of outFlushed, which counts only what has
    // reached the file.
    std::uint64_t written = 0; // records appended to the output

    void checkCancel() const
    {
        if (cancel && cancel())
            throw Cancelled();
    }
    void report(double percent) const
    {
        if (progress)
            progress(percent);
    }

    void flushSpill()
    {
        if (spillBuf.empty())
            return;
        // The file is created with the first block, so a builder that got no points leaves nothing
        // on disk; build() handles a zero spillCount before it reads the spill.
        if (!spill.valid())
            spill = Fd::create(spillPath);
        spill.writeAt(spillBuf.data(), spillBuf.size() * sizeof(PointRecord), spillCount * sizeof(PointRecord));
        spillCount += spillBuf.size();
        spillBuf.clear();
    }

    void add(const Eigen::Vector3d& p, float intensity)
    {
        if (!p.allFinite())
            return;
        spillBuf.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()),
                            std::isfinite(intensity) ? intensity : 0.f});
        // The bounds grow by the stored floats, not by the double input. Rounding can move a
        // coordinate slightly outwards, and the root cube has to contain the records as they are
        // read back.
        const PointRecord& r = spillBuf.back();
        inputBounds.extend(Eigen::Vector3d(r.x, r.y, r.z));
        if (spillBuf.size() >= IO_BLOCK) {
            flushSpill();
            checkCancel();
        }
    }

    // Has to change together with rootSize; both stay 1 for an empty cloud.
    double invRootSize = 1.0;
    // Cell of a relative coordinate along one axis at a level. With a root edge of 10, 3.2 at
    // level 6 gives 0.32 * 64 = 20.48, so cell 20; the clamp puts a value on or past the far face
    // into the last cell.
    std::uint32_t cellAt(double rel, int level) const
    {
        const double n = static_cast<double>(1u << level);
        return static_cast<std::uint32_t>(floorIn(rel * invRootSize * n, n - 1.0));
    }
    Eigen::Vector3d relative(const PointRecord& r) const
    {
        return Eigen::Vector3d(double(r.x) - rootMin.x(), double(r.y) - rootMin.y(), double(r.z) - rootMin.z());
    }

    // Appends points (relative coordinates) as one run of the node.
    void appendRun(BNode& node, const PointRecord* p, std::size_t n)
    {
        if (n == 0)
            return;
        // The run starts at the count before these points are added, so `written` may only advance
        // after this line.
        node.runs.push_back({written, n});
        node.own += n;
        for (std::size_t i = 0; i < n; ++i) {
            keptBounds.extend(Eigen::Vector3d(p[i].x, p[i].y, p[i].z));
            outBuf.push_back(p[i]);
            if (outBuf.size() >= IO_BLOCK)
                flushOut();
        }
        written += n;
    }
    std::uint64_t outFlushed = 0;
    void flushOut()
    {
        if (outBuf.empty())
            return;
        // The first HEADER_SIZE bytes are left free; writeTables fills them last.
        out.writeAt(outBuf.data(), outBuf.size() * sizeof(PointRecord), HEADER_SIZE + outFlushed * sizeof(PointRecord));
        outFlushed += outBuf.size();
        outBuf.clear();
    }

    // Index of the sample-grid cell of a point (relative) in a node's cube.
    std::size_t sampleCell(const BNode& node, const PointRecord& p) const
    {
        // local = (coordinate - cube corner) / cube size * grid
        const double scale = invRootSize * static_cast<double>(1u << node.level) * grid;
        // The clamp matters here: a coordinate rounded to float can end up just outside the node's
        // cube and is then counted in the border cell. Example: root edge 8, grid 40, level 1 give
        // a scale of 10; x = 5 in the node with cell 1 yields 5 * 10 - 40 = cell 10.
        const double top = double(grid - 1);
        const double cx = floorIn(p.x * scale - double(node.cell[0]) * grid, top);
        const double cy = floorIn(p.y * scale - double(node.cell[1]) * grid, top);
        const double cz = floorIn(p.z * scale - double(node.cell[2]) * grid, top);
        return (static_cast<std::size_t>(cz) * grid + static_cast<std::size_t>(cy)) * grid + static_cast<std::size_t>(cx);
    }

    // Nodes are created parent first, so a child's index is larger than its parent's; the backward
    // walk in writeTables depends on that. The limit keeps real indices apart from NO_NODE.
    std::uint32_t newNode(int level, std::array<std::uint32_t, 3> cell)
    {
        if (nodes.size() >= NO_NODE - 1)
            throw FileError("octree has too many nodes");
        nodes.emplace_back();
        nodes.back().level = level;
        nodes.back().cell = cell;
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    void buildSubtree(std::uint32_t index, PointRecord* p, std::size_t n, PointRecord* scratch, std::uint8_t* tags);
    void thin(std::vector<PointRecord>& pts) const;
    std::uint64_t build();
    void writeTables(std::uint64_t total);
    // Can be called repeatedly: finish() calls it and the destructor does so again. After a
    // successful build outPath has been renamed away, so the finished file is not touched, and
    // errors for names that do not exist are ignored.
    void removeTemporaries() noexcept
    {
        std::error_code ec;
        spill = Fd();
        out = Fd();
        for (const auto& p : {spillPath, sortedPath, outPath})
            std::filesystem::remove(p, ec);
    }
};

// Keeps the first point of each voxel among the given points, using a hash set with open
// addressing, and compacts the list in place. The points must already be relative to rootMin,
// which anchors the grid.
void Builder::Impl::thin(std::vector<PointRecord>& pts) const
{
    const double d = params.minPointDistance;
    if (!(d > 0.0) || pts.empty())
        return;
    // Voxel keys of 21 bits an axis; a distance too small for that over the
    // root cube is raised to the smallest one that fits.
    const double cell = std::max(d, rootSize / double((1u << 21) - 1));
    const double inverse = 1.0 / cell;
    // A power of two at least twice the point count: the table stays at most half full, so probing
    // always meets a free slot, and the mask below can wrap the index. 1000 points give 2048
    // slots.
    std::size_t cap = 16;
    while (cap < pts.size() * 2)
        cap <<= 1;
    std::vector<std::uint64_t> table(cap, std::numeric_limits<std::uint64_t>::max());
    // Keeps the top bits of the 64-bit product as the slot number: for 2048 slots the shift is 53,
    // which leaves 11 bits.
    const int shift = 64 - std::countr_zero(cap);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const auto key = [&](float v) {
            return static_cast<std::uint64_t>(floorIn(double(v) * inverse, double((1u << 21) - 1)));
        };
        // Three fields of 21 bits fill bits 0 to 62. Bit 63 is always clear, so no key can equal
        // the all-ones value that marks a free slot.
        const std::uint64_t k = key(pts[i].x) | key(pts[i].y) << 21 | key(pts[i].z) << 42;
        std::size_t slot = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift);
        bool seen = false;
        while (table[slot] != std::numeric_limits<std::uint64_t>::max()) {
            if (table[slot] == k) {
                seen = true;
                break;
            }
            slot = (slot + 1) & (cap - 1);
        }
        if (seen)
            continue;
        table[slot] = k;
        // `kept` never exceeds i, so this overwrites only points that have been dealt with.
        pts[kept++] = pts[i];
    }
    pts.resize(kept);
}

// Builds the tree below a node from its n points. `p`, `scratch` and `tags` each need room for n
// entries; `p` is reordered on the way. Each child gets its own slice of all three, so the
// recursion allocates no further point buffers.
void Builder::Impl::buildSubtree(std::uint32_t index, PointRecord* p, std::size_t n, PointRecord* scratch,
                                 std::uint8_t* tags)
{
    checkCancel();
    const int level = nodes[index].level;
    // The level limit ends the recursion for points that coincide, which no split can separate; a
    // leaf at MAX_LEVEL may therefore hold more than maxLeafPoints. With n = 0 the node stays in
    // the tree without a run.
    if (n <= params.maxLeafPoints || level >= MAX_LEVEL) {
        appendRun(nodes[index], p, n);
        return;
    }
    // The node keeps the first point of each cell of its sample grid; the
    // rest goes to the children by octant.
    if (levelBits.size() <= static_cast<std::size_t>(level))
        levelBits.resize(level + 1);
    // One grid per level is enough: a node is done with its bits before it descends, and siblings
    // are built one after another. The resize above may move the grids, so this reference must not
    // be used after the recursion starts.
    std::vector<std::uint64_t>& bits = levelBits[level];
    bits.assign((std::size_t(grid) * grid * grid + 63) / 64, 0);
    // Edge length of the children's cubes. The node's middle plane on an axis is (2 * cell + 1) *
    // half: with root edge 8, the level 1 node with cell 1 spans 4 to 8, half is 2 and the plane
    // lies at 6.
    const double half = rootSize / static_cast<double>(1u << (level + 1));
    const auto& cell = nodes[index].cell;
    // Slots 0 to 7 are the octants, slot 8 the points this node keeps; the tags use the same
    // numbers.
    std::array<std::size_t, 9> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = sampleCell(nodes[index], p[i]);
        if (!(bits[c / 64] >> (c % 64) & 1u)) {
            bits[c / 64] |= std::uint64_t(1) << (c % 64);
            tags[i] = 8;
        } else {
            const float coords[3] = {p[i].x, p[i].y, p[i].z};
            std::uint8_t oct = 0;
            for (int a = 0; a < 3; ++a)
                if (coords[a] >= (2.0 * cell[a] + 1.0) * half)
                    oct |= std::uint8_t(1u << a);
            tags[i] = oct;
        }
        ++counts[tags[i]];
    }
    // Kept points first, then octants 0..7.
    std::array<std::size_t, 9> start{};
    start[8] = 0;
    std::size_t at = counts[8];
    for (int o = 0; o < 8; ++o) {
        start[o] = at;
        at += counts[o];
    }
    // `pos` advances while `start` is kept for slicing the children. The scatter preserves the
    // order within a group, so the point that wins a sample cell further down is still the
    // earliest one.
    std::array<std::size_t, 9> pos = start;
    for (std::size_t i = 0; i < n; ++i)
        scratch[pos[tags[i]]++] = p[i];
    // The run and the children are taken from `p`, which leaves `scratch` free for the next level.
    std::copy(scratch, scratch + n, p);
    appendRun(nodes[index], p, counts[8]);
    for (int o = 0; o < 8; ++o) {
        if (counts[o] == 0)
            continue;
        // Octant bits are x, y, z from the lowest: octant 5 of cell (1, 0, 2) is cell (3, 0, 5).
        const std::array<std::uint32_t, 3> childCell = {cell[0] * 2 + (o & 1), cell[1] * 2 + (o >> 1 & 1),
                                                        cell[2] * 2 + (o >> 2 & 1)};
        const std::uint32_t child = newNode(level + 1, childCell);
        nodes[index].child[o] = child;
        buildSubtree(child, p + start[o], counts[o], scratch + start[o], tags + start[o]);
    }
}

// Works once only, since it deletes the spill file after pass 3. Progress runs to 10 % for
// counting, 30 % for distribution, 95 % for the chunks and 100 % after the rename.
std::uint64_t Builder::Impl::build()
{
    flushSpill();
    checkCancel();
    out = Fd::create(outPath);
    grid = sampleGrid(params.maxLeafPoints);
    // An empty cloud still gets a root node and a cube of edge 1, because the format asks for at
    // least one node and a positive edge.
    if (spillCount == 0) {
        rootMin.setZero();
        rootSize = 1.0;
        newNode(0, {0, 0, 0});
        writeTables(0);
        return 0;
    }
    rootMin = inputBounds.min();
    const double extent = inputBounds.sizes().maxCoeff();
    // The small enlargement puts the largest coordinate inside the cube instead of on its face
    // (100 becomes 100.0001). The minimum of 1 mm avoids dividing by zero when all points
    // coincide.
    rootSize = std::max(extent * (1.0 + 1e-6), 1e-3);
    invRootSize = 1.0 / rootSize;

    // Pass 2: counts per fine cell, then the pyramid of counts above them.
    const std::uint32_t side = 1u << COUNT_LEVEL;
    std::vector<std::vector<std::uint64_t>> pyramid(COUNT_LEVEL + 1);
    for (int l = 0; l <= COUNT_LEVEL; ++l)
        pyramid[l].assign(std::size_t(1) << (3 * l), 0);
    // Passes 2 and 3 must both use this function on the same records. If a point changed its cell
    // between them, a chunk would receive more points than were counted and write into its
    // neighbour's place.
    auto fineIndex = [&](const PointRecord& r) {
        const Eigen::Vector3d rel = relative(r);
        return (std::size_t(cellAt(rel.z(), COUNT_LEVEL)) * side + cellAt(rel.y(), COUNT_LEVEL)) * side +
               cellAt(rel.x(), COUNT_LEVEL);
    };
    std::vector<PointRecord> block(IO_BLOCK);
    for (std::uint64_t at = 0; at < spillCount; at += IO_BLOCK) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(IO_BLOCK, spillCount - at));
        spill.readAt(block.data(), n * sizeof(PointRecord), at * sizeof(PointRecord));
        for (std::size_t i = 0; i < n; ++i)
            ++pyramid[COUNT_LEVEL][fineIndex(block[i])];
        checkCancel();
        report(10.0 * double(at + n) / double(spillCount));
    }
    // Each count goes to the parent cell at half the coordinates, (5, 2, 7) to (2, 1, 3), so every
    // level sums to the number of spilled points.
    for (int l = COUNT_LEVEL - 1; l >= 0; --l) {
        const std::uint32_t s = 1u << l;
        for (std::uint32_t z = 0; z < 2 * s; ++z)
            for (std::uint32_t y = 0; y < 2 * s; ++y)
                for (std::uint32_t x = 0; x < 2 * s; ++x)
                    pyramid[l][(std::size_t(z / 2) * s + y / 2) * s + x / 2] +=
                        pyramid[l + 1][(std::size_t(z) * 2 * s + y) * 2 * s + x];
    }

    // The top of the tree: upper nodes and chunk roots.
    std::vector<Chunk> chunks;
    // For each chunk the upper nodes above it, from the root down, without the chunk's own node.
    std::vector<std::vector<std::uint32_t>> chunkAncestors;
    // Fine cell to chunk number. NO_NODE remains only in cells outside all chunks, which are
    // empty, so pass 3 never looks one up.
    std::vector<std::uint32_t> cellToChunk(pyramid[COUNT_LEVEL].size(), NO_NODE);
    std::vector<std::uint32_t> path;
    // Descends from a node until its cube can be a chunk, creating nodes only for octants that
    // contain points. The lambda receives itself as an argument in order to recurse.
    const auto cut = [&](auto&& self, std::uint32_t index) -> void {
        const BNode& node = nodes[index];
        const int l = node.level;
        const std::uint32_t s = 1u << l;
        const auto [x, y, z] = node.cell;
        const std::uint64_t count = pyramid[l][(std::size_t(z) * s + y) * s + x];
        // At COUNT_LEVEL a cell becomes a chunk whatever its count, since there are no finer
        // counts to split it by.
        if (count <= params.chunkPoints || l == COUNT_LEVEL) {
            const auto id = static_cast<std::uint32_t>(chunks.size());
            chunks.push_back({index, 0, count, 0});
            chunkAncestors.push_back(path);
            // Fine cells per axis under this cube: a chunk at level 4 covers 4, so 64 entries get
            // its number.
            const std::uint32_t span = 1u << (COUNT_LEVEL - l);
            for (std::uint32_t dz = 0; dz < span; ++dz)
                for (std::uint32_t dy = 0; dy < span; ++dy)
                    for (std::uint32_t dx = 0; dx < span; ++dx)
                        cellToChunk[(std::size_t(z * span + dz) * side + (y * span + dy)) * side + (x * span + dx)] = id;
            return;
        }
        // These bits live until the build ends, because several chunks feed the same upper node
        // and must see which cells earlier ones took.
        nodes[index].sampleBits.assign((std::size_t(grid) * grid * grid + 63) / 64, 0);
        path.push_back(index);
        for (std::uint32_t o = 0; o < 8; ++o) {
            const std::array<std::uint32_t, 3> c = {x * 2 + (o & 1), y * 2 + (o >> 1 & 1), z * 2 + (o >> 2 & 1)};
            const std::uint32_t cs = 2 * s;
            if (pyramid[l + 1][(std::size_t(c[2]) * cs + c[1]) * cs + c[0]] == 0)
                continue;
            const std::uint32_t child = newNode(l + 1, c);
            nodes[index].child[o] = child;
            self(self, child);
        }
        path.pop_back();
    };
    cut(cut, newNode(0, {0, 0, 0}));
    std::uint64_t offset = 0;
    // Running sum of the counts: chunks of 300, 500 and 200 points start at records 0, 300 and
    // 800.
    for (auto& c : chunks) {
        c.offset = c.cursor = offset;
        offset += c.count;
    }
    pyramid.clear();
    pyramid.shrink_to_fit();

    // Pass 3: the points into their chunks' places in the sorted file.
    {
        Fd sorted = Fd::create(sortedPath);
        // The shared buffer space is divided among the chunks: 1000 chunks get 524 records each.
        // Above 8192 chunks the minimum of 64 applies, and the total then grows with their number.
        const std::size_t perChunk =
            std::max<std::size_t>(64, DISTRIBUTION_BYTES / sizeof(PointRecord) / std::max<std::size_t>(1, chunks.size()));
        std::vector<std::vector<PointRecord>> buffers(chunks.size());
        const auto flush = [&](std::size_t id) {
            auto& b = buffers[id];
            sorted.writeAt(b.data(), b.size() * sizeof(PointRecord), chunks[id].cursor * sizeof(PointRecord));
            chunks[id].cursor += b.size();
            b.clear();
        };
        for (std::uint64_t at = 0; at < spillCount; at += IO_BLOCK) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(IO_BLOCK, spillCount - at));
            spill.readAt(block.data(), n * sizeof(PointRecord), at * sizeof(PointRecord));
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t id = cellToChunk[fineIndex(block[i])];
                auto& b = buffers[id];
                // Memory is reserved with a chunk's first point, in full, so the buffer does not
                // regrow before it is flushed.
                if (b.capacity() == 0)
                    b.reserve(perChunk);
                b.push_back(block[i]);
                if (b.size() >= perChunk)
                    flush(id);
            }
            checkCancel();
            report(10.0 + 20.0 * double(at + n) / double(spillCount));
        }
        // After these partial buffers each cursor stands at the end of its chunk's place, and the
        // sorted file has no gaps.
        for (std::size_t id = 0; id < chunks.size(); ++id)
            if (!buffers[id].empty())
                flush(id);
        sorted.close();
    }
    // The sorted file now holds all points, so the spill is dropped before the output grows; the
    // three files are never on disk at full size together. spillCount is still needed for the
    // progress.
    spill = Fd();
    std::error_code ec;
    std::filesystem::remove(spillPath, ec);
    std::vector<std::uint32_t>().swap(cellToChunk);
    std::vector<PointRecord>().swap(block);

    // Pass 4: chunk by chunk.
    Fd sorted = Fd::openRead(sortedPath);
    std::uint64_t done = 0;
    std::vector<PointRecord> pts, scratch;
    std::vector<std::uint8_t> tags;
    std::vector<std::vector<PointRecord>> upper;
    for (std::size_t id = 0; id < chunks.size(); ++id) {
        checkCancel();
        const Chunk& c = chunks[id];
        pts.resize(static_cast<std::size_t>(c.count));
        sorted.readAt(pts.data(), pts.size() * sizeof(PointRecord), c.offset * sizeof(PointRecord));
        // From here on the records are relative to the root cube's corner, as the output stores
        // them. The subtraction is done in double and rounded once.
        for (auto& r : pts) {
            const Eigen::Vector3d rel = relative(r);
            r.x = static_cast<float>(rel.x());
            r.y = static_cast<float>(rel.y());
            r.z = static_cast<float>(rel.z());
        }
        // Thinning comes before the offer to the upper nodes, so that a point it drops cannot
        // occupy a sample cell there.
        thin(pts);
        // Offer each point to the upper nodes from the root down; the first
        // one with its sample cell still free keeps it.
        const auto& ancestors = chunkAncestors[id];
        upper.resize(ancestors.size());
        if (!ancestors.empty()) {
            // Points that no upper node takes move to the front in their old order; only these go
            // into the chunk's subtree.
            std::size_t stay = 0;
            for (std::size_t i = 0; i < pts.size(); ++i) {
                bool taken = false;
                for (std::size_t a = 0; a < ancestors.size() && !taken; ++a) {
                    BNode& node = nodes[ancestors[a]];
                    const std::size_t cell = sampleCell(node, pts[i]);
                    auto& word = node.sampleBits[cell / 64];
                    if (!(word >> (cell % 64) & 1u)) {
                        word |= std::uint64_t(1) << (cell % 64);
                        upper[a].push_back(pts[i]);
                        taken = true;
                    }
                }
                if (!taken)
                    pts[stay++] = pts[i];
            }
            pts.resize(stay);
            for (std::size_t a = 0; a < ancestors.size(); ++a) {
                // An upper node gets one run per chunk that gave it points, which is why nodes
                // have a list of runs.
                appendRun(nodes[ancestors[a]], upper[a].data(), upper[a].size());
                upper[a].clear();
            }
        }
        scratch.resize(pts.size());
        tags.resize(pts.size());
        buildSubtree(c.node, pts.data(), pts.size(), scratch.data(), tags.data());
        // Counts the points as read, including thinned ones, so that the progress reaches the end
        // of its range.
        done += c.count;
        report(30.0 + 65.0 * double(done) / double(spillCount));
    }
    sorted = Fd();
    std::filesystem::remove(sortedPath, ec);
    // The last partial block has to go out before writeTables, which closes the output.
    flushOut();
    writeTables(written);
    return written;
}

void Builder::Impl::writeTables(std::uint64_t total)
{
    checkCancel();
    // Subtree counts, children after parents: walk the node list backwards.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        BNode& n = nodes[i];
        n.subtree = n.own;
        for (std::uint32_t c : n.child)
            if (c != NO_NODE)
                n.subtree += nodes[c].subtree;
    }
    // Breadth-first order gives every node's children consecutive indices.
    std::vector<std::uint32_t> order{0};
    // Indexed by the builder's node number; the value is a position in the breadth-first order,
    // which is the index used in the file.
    std::vector<std::uint32_t> firstChild(nodes.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const BNode& n = nodes[order[i]];
        // The children are appended next, so the current length is the first one's position. A
        // root with three children gets 1, they take 1 to 3, and the first of them has its
        // children from 4 on.
        firstChild[order[i]] = static_cast<std::uint32_t>(order.size());
        for (std::uint32_t c : n.child)
            if (c != NO_NODE)
                order.push_back(c);
    }
    std::vector<unsigned char> table;
    table.reserve(order.size() * NODE_RECORD_SIZE);
    std::vector<unsigned char> runs;
    std::uint32_t runCount = 0;
    for (std::uint32_t index : order) {
        const BNode& n = nodes[index];
        unsigned char rec[NODE_RECORD_SIZE] = {};
        std::uint8_t mask = 0;
        for (int o = 0; o < 8; ++o)
            if (n.child[o] != NO_NODE)
                mask |= std::uint8_t(1u << o);
        detail::put<std::uint8_t>(rec + 0, static_cast<std::uint8_t>(n.level));
        detail::put<std::uint8_t>(rec + 1, mask);
        for (int a = 0; a < 3; ++a)
            detail::put<std::uint32_t>(rec + 4 + 4 * a, n.cell[a]);
        // For a node without children the computed position would belong to another node's
        // children, so 0 is stored.
        detail::put<std::uint32_t>(rec + 16, mask ? firstChild[index] : 0);
        // The number of runs written for earlier nodes is the index of this node's first run.
        detail::put<std::uint32_t>(rec + 20, runCount);
        detail::put<std::uint32_t>(rec + 24, static_cast<std::uint32_t>(n.runs.size()));
        detail::put<std::uint64_t>(rec + 32, n.own);
        detail::put<std::uint64_t>(rec + 40, n.subtree);
        table.insert(table.end(), rec, rec + NODE_RECORD_SIZE);
        for (const Run& r : n.runs) {
            unsigned char rr[RUN_RECORD_SIZE];
            detail::put<std::uint64_t>(rr, r.first);
            detail::put<std::uint64_t>(rr + 8, r.count);
            runs.insert(runs.end(), rr, rr + RUN_RECORD_SIZE);
        }
        runCount += static_cast<std::uint32_t>(n.runs.size());
    }
    // The tables follow the point records directly: 1000 points put them at 144 + 16000 = 16144.
    // `total` must equal the number of records written, otherwise the tables overlap the points or
    // leave a gap.
    const std::uint64_t tableOffset = HEADER_SIZE + total * POINT_RECORD_SIZE;
    out.writeAt(table.data(), table.size(), tableOffset);
    out.writeAt(runs.data(), runs.size(), tableOffset + table.size());

    unsigned char h[HEADER_SIZE] = {};
    std::memcpy(h, MAGIC, sizeof MAGIC);
    detail::put<std::uint32_t>(h + 8, VERSION);
    detail::put<std::uint32_t>(h + 12, static_cast<std::uint32_t>(HEADER_SIZE));
    detail::put<std::uint64_t>(h + 16, total);
    for (int a = 0; a < 3; ++a) {
        detail::put<double>(h + 24 + 8 * a, rootMin[a]);
        // Without points keptBounds is an empty box with inverted limits, so zeros are stored
        // instead.
        const bool any = total > 0;
        detail::put<double>(h + 56 + 8 * a, any ? rootMin[a] + keptBounds.min()[a] : 0.0);
        detail::put<double>(h + 80 + 8 * a, any ? rootMin[a] + keptBounds.max()[a] : 0.0);
    }
    detail::put<double>(h + 48, rootSize);
    detail::put<std::uint32_t>(h + 104, static_cast<std::uint32_t>(order.size()));
    detail::put<std::uint32_t>(h + 108, runCount);
    detail::put<std::uint64_t>(h + 112, tableOffset);
    detail::put<std::uint32_t>(h + 120, params.maxLeafPoints);
    detail::put<double>(h + 128, params.minPointDistance);
    out.writeAt(h, HEADER_SIZE, 0);
    out.close();
    // Last chance to cancel: the rename below replaces whatever was at the target.
    checkCancel();
    std::filesystem::rename(outPath, output);
    report(100.0);
}

Builder::Builder(std::filesystem::path output, BuildParams params) : impl_(std::make_unique<Impl>())
{
    // Written as a negated comparison so that NaN is refused as well.
    if (!(params.minPointDistance >= 0.0) || !std::isfinite(params.minPointDistance))
        throw std::invalid_argument("MinPointDistance must be a finite number of at least 0");
    if (params.maxLeafPoints < 1)
        throw std::invalid_argument("MaxLeafPoints must be at least 1");
    // Smaller values are raised silently, unlike the two parameters above, which are refused.
    params.chunkPoints = std::max<std::uint32_t>(params.chunkPoints, 1024);
    impl_->output = std::move(output);
    impl_->params = params;
    impl_->spillPath = tempName(impl_->output, "spill");
    impl_->sortedPath = tempName(impl_->output, "sorted");
    impl_->outPath = tempName(impl_->output, "qcl");
    impl_->spillBuf.reserve(IO_BLOCK);
}

// Covers builders that are given up before finish(), whose spill file would otherwise stay behind.
Builder::~Builder()
{
    impl_->removeTemporaries();
}

void Builder::setCancel(std::function<bool()> cancel) { impl_->cancel = std::move(cancel); }
void Builder::setProgress(std::function<void(double)> progress) { impl_->progress = std::move(progress); }

// The transform is computed in double and rounded to float only when the point is stored. When a
// cancel throws midway, the points before it remain added.
void Builder::addPoints(const Eigen::Vector3f* points, const float* intensity, std::size_t count, const Pose& pose)
{
    impl_->checkCancel();
    const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
    for (std::size_t i = 0; i < count; ++i)
        impl_->add(r * points[i].cast<double>() + t, intensity ? intensity[i] : 0.f);
}

void Builder::addScan(const ScanCloud& scan, const Pose& pose)
{
    // Intensities are used only when there is exactly one per point; otherwise all points get 0.
    addPoints(scan.points.data(), scan.intensity.size() == scan.points.size() ? scan.intensity.data() : nullptr,
              scan.points.size(), pose);
}

void Builder::addTransformed(const Eigen::Vector3d* points, const float* intensity, std::size_t count)
{
    impl_->checkCancel();
    for (std::size_t i = 0; i < count; ++i)
        impl_->add(points[i], intensity ? intensity[i] : 0.f);
}

// Skipped non-finite points are not counted, while points that thinning will drop later are.
std::uint64_t Builder::pointsAdded() const { return impl_->spillCount + impl_->spillBuf.size(); }

std::uint64_t Builder::finish()
{
    if (impl_->finished)
        throw std::logic_error("octree builder already finished");
    // Set before the build, so a failed or cancelled build cannot be repeated: its temporary files
    // are gone by then.
    impl_->finished = true;
    try {
        const std::uint64_t n = impl_->build();
        impl_->removeTemporaries();
        return n;
    } catch (const std::filesystem::filesystem_error& e) {
        impl_->removeTemporaries();
        // Failures of the rename thus reach the caller as FileError; other exceptions, Cancelled
        // and std::bad_alloc among them, pass through unchanged below.
        throw FileError(e.what());
    } catch (...) {
        impl_->removeTemporaries();
        throw;
    }
}

std::uint64_t writeScanFile(const std::filesystem::path& output, const ScanCloud& scan, const Pose& pose,
                            const BuildParams& params)
{
    Builder builder(output, params);
    builder.addScan(scan, pose);
    return builder.finish();
}

} // namespace Geo::Octree

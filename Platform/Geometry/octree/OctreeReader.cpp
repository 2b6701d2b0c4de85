/*
 * Opens an octree point file, checks its structure and answers spatial queries from it. open()
 * loads the header and the node and run tables into memory and throws FileError on a mismatch; the
 * points stay on disk. The queries share one depth-first walk, Impl::query, and differ in the two
 * callables they pass: one classifies a node's cube, the other tests a single point. The walk
 * indexes the tables without range checks, so it depends on those made in open().
 */
#include "Geometry/octree/Octree.h"
#include "Geometry/octree/OctreeIo.h"

#include <array>
#include <bit>
#include <cmath>

namespace Geo::Octree {

using detail::Fd;
using detail::get;
using detail::PointRecord;

namespace {

struct Node {
    int level;
    std::uint8_t mask;
    std::array<std::uint32_t, 3> cell;
    std::uint32_t firstChild, firstRun, runCount;
    std::uint64_t own, subtree;
};

struct Run {
    std::uint64_t first, count;
};

enum class Overlap { Outside, Partial, Inside };

} // namespace

struct Reader::Impl {
    Fd fd;
    std::filesystem::path path;
    std::uint64_t pointCount = 0;
    Eigen::Vector3d rootMin;
    double rootSize = 1;
    Eigen::AlignedBox3d bounds;
    std::uint32_t maxLeafPoints = 0;
    double minPointDistance = 0;
    int maxLevel = 0;
    std::vector<Node> nodes;
    std::vector<Run> runs;

    // The root cube is halved once per level, and cell counts cubes of that size from rootMin.
    // With rootSize 16, level 2 and cell (3, 0, 1), the edge is 4 and the low corner rootMin +
    // (12, 0, 4).
    Eigen::AlignedBox3d cube(const Node& n) const
    {
        const double size = rootSize / double(1u << n.level);
        const Eigen::Vector3d lo = rootMin + size * Eigen::Vector3d(n.cell[0], n.cell[1], n.cell[2]);
        return Eigen::AlignedBox3d(lo, lo + Eigen::Vector3d::Constant(size));
    }

    [[noreturn]] void damaged(const std::string& why) const
    {
        throw FileError("not a valid octree file (" + why + "): " + path.string());
    }

    // Appends matching points to out, keeping what it already holds, and returns how many were
    // added. A negative levelLimit means no limit; otherwise nodes at the limit still deliver
    // their own points and deeper ones are dropped.
    template <class Classify, class Inside>
    std::size_t query(int levelLimit, PointSet& out, Classify classify, Inside inside) const
    {
        std::size_t added = 0;
        std::vector<std::pair<std::uint32_t, bool>> stack{{0, false}}; // node, known fully inside
        std::vector<PointRecord> buf;
        while (!stack.empty()) {
            const auto [index, whole] = stack.back();
            stack.pop_back();
            const Node& n = nodes[index];
            if (levelLimit >= 0 && n.level > levelLimit)
                continue;
            // Once a cube is wholly inside, its descendants are too, so the flag is handed down
            // and both tests are skipped below it. This requires each point to lie in its node's
            // cube.
            bool all = whole;
            if (!all) {
                const Overlap o = classify(cube(n));
                if (o == Overlap::Outside)
                    continue;
                all = o == Overlap::Inside;
            }
            for (std::uint32_t r = 0; r < n.runCount; ++r) {
                const Run& run = runs[n.firstRun + r];
                buf.resize(static_cast<std::size_t>(run.count));
                fd.readAt(buf.data(), buf.size() * sizeof(PointRecord), HEADER_SIZE + run.first * sizeof(PointRecord));
                for (const PointRecord& p : buf) {
                    // Stored coordinates are floats relative to rootMin. The sum and the test run
                    // in double, and rounding to float comes only on output.
                    const Eigen::Vector3d a = rootMin + Eigen::Vector3d(p.x, p.y, p.z);
                    if (!all && !inside(a))
                        continue;
                    out.points.push_back(a.cast<float>());
                    out.intensity.push_back(p.intensity);
                    ++added;
                }
            }
            // k counts only the children present: mask 0b00100101 has octants 0, 2 and 5 at
            // firstChild + 0, + 1 and + 2.
            int k = 0;
            for (int o = 0; o < 8; ++o)
                if (n.mask >> o & 1u)
                    stack.emplace_back(n.firstChild + k++, all);
        }
        return added;
    }
};

Reader::Reader() : impl_(std::make_unique<Impl>()) {}
Reader::~Reader() = default;

std::unique_ptr<Reader> Reader::open(const std::filesystem::path& file)
{
    std::unique_ptr<Reader> reader(new Reader());
    Impl& m = *reader->impl_;
    m.path = file;
    m.fd = Fd::openRead(file);
    const std::uint64_t fileSize = m.fd.size();
    if (fileSize < HEADER_SIZE)
        m.damaged("shorter than its header");
    unsigned char h[HEADER_SIZE];
    m.fd.readAt(h, HEADER_SIZE, 0);
    if (std::memcmp(h, MAGIC, sizeof MAGIC) != 0)
        m.damaged("wrong magic");
    if (get<std::uint32_t>(h + 8) != VERSION)
        m.damaged("unknown version " + std::to_string(get<std::uint32_t>(h + 8)));
    if (get<std::uint32_t>(h + 12) != HEADER_SIZE)
        m.damaged("wrong header size");
    m.pointCount = get<std::uint64_t>(h + 16);
    Eigen::Vector3d lo, hi;
    for (int a = 0; a < 3; ++a) {
        m.rootMin[a] = get<double>(h + 24 + 8 * a);
        lo[a] = get<double>(h + 56 + 8 * a);
        hi[a] = get<double>(h + 80 + 8 * a);
    }
    m.rootSize = get<double>(h + 48);
    const std::uint32_t nodeCount = get<std::uint32_t>(h + 104);
    const std::uint32_t runCount = get<std::uint32_t>(h + 108);
    const std::uint64_t tableOffset = get<std::uint64_t>(h + 112);
    m.maxLeafPoints = get<std::uint32_t>(h + 120);
    m.minPointDistance = get<double>(h + 128);
    if (!m.rootMin.allFinite() || !std::isfinite(m.rootSize) || !(m.rootSize > 0) || !lo.allFinite() ||
        !hi.allFinite())
        m.damaged("bad bounds");
    if (nodeCount < 1)
        m.damaged("no root node");
    // The count is bounded by division first, so the multiplication after it cannot overflow.
    // Requiring the exact file size also keeps the table allocation below within the file's own
    // length.
    if (m.pointCount > (fileSize - HEADER_SIZE) / POINT_RECORD_SIZE ||
        tableOffset != HEADER_SIZE + m.pointCount * POINT_RECORD_SIZE ||
        fileSize != tableOffset + std::uint64_t(nodeCount) * NODE_RECORD_SIZE + std::uint64_t(runCount) * RUN_RECORD_SIZE)
        m.damaged("sizes do not match the file");
    // With no points the box stays empty, whatever corners the header holds.
    m.bounds = m.pointCount > 0 ? Eigen::AlignedBox3d(lo, hi) : Eigen::AlignedBox3d();

    std::vector<unsigned char> table(std::size_t(nodeCount) * NODE_RECORD_SIZE + std::size_t(runCount) * RUN_RECORD_SIZE);
    m.fd.readAt(table.data(), table.size(), tableOffset);
    m.nodes.resize(nodeCount);
    m.runs.resize(runCount);
    for (std::uint32_t r = 0; r < runCount; ++r) {
        const unsigned char* p = table.data() + std::size_t(nodeCount) * NODE_RECORD_SIZE + std::size_t(r) * RUN_RECORD_SIZE;
        m.runs[r] = {get<std::uint64_t>(p), get<std::uint64_t>(p + 8)};
        // Comparing first before subtracting keeps the unsigned difference from wrapping. With 100
        // points, first 90 allows a count up to 10.
        if (m.runs[r].first > m.pointCount || m.runs[r].count > m.pointCount - m.runs[r].first)
            m.damaged("a run lies outside the points");
    }
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < nodeCount; ++i) {
        const unsigned char* p = table.data() + std::size_t(i) * NODE_RECORD_SIZE;
        Node& n = m.nodes[i];
        n.level = get<std::uint8_t>(p);
        n.mask = get<std::uint8_t>(p + 1);
        for (int a = 0; a < 3; ++a)
            n.cell[a] = get<std::uint32_t>(p + 4 + 4 * a);
        n.firstChild = get<std::uint32_t>(p + 16);
        n.firstRun = get<std::uint32_t>(p + 20);
        n.runCount = get<std::uint32_t>(p + 24);
        n.own = get<std::uint64_t>(p + 32);
        n.subtree = get<std::uint64_t>(p + 40);
        if (n.level > MAX_LEVEL)
            m.damaged("node level too deep");
        for (int a = 0; a < 3; ++a)
            if (n.cell[a] >= (1u << n.level))
                m.damaged("node cell outside its level");
        if (std::uint64_t(n.firstRun) + n.runCount > runCount)
            m.damaged("node runs out of range");
        std::uint64_t own = 0;
        for (std::uint32_t r = 0; r < n.runCount; ++r)
            own += m.runs[n.firstRun + r].count;
        if (own != n.own)
            m.damaged("node point count does not match its runs");
        total += own;
        const int children = std::popcount(n.mask);
        // Children must come after their parent, which rules out cycles and so makes the walk in
        // query end. With 9 nodes, a root with eight children and firstChild 1 just fits, as 1 + 8
        // = 9.
        if (children > 0 && (n.firstChild <= i || std::uint64_t(n.firstChild) + children > nodeCount))
            m.damaged("node children out of order");
        m.maxLevel = std::max(m.maxLevel, n.level);
    }
    if (m.nodes[0].level != 0)
        m.damaged("root is not at level 0");
    // Needs its own pass: children follow their parent in the table, so they were not yet decoded
    // when the first pass reached it.
    for (std::uint32_t i = 0; i < nodeCount; ++i) {
        const Node& n = m.nodes[i];
        int k = 0;
        for (int o = 0; o < 8; ++o) {
            if (!(n.mask >> o & 1u))
                continue;
            const Node& c = m.nodes[n.firstChild + k++];
            // Each octant bit picks the upper half along one axis: bit 0 for x, 1 for y, 2 for z.
            // A parent cell (1, 0, 2) puts octant 5 at (3, 0, 5).
            if (c.level != n.level + 1 || c.cell[0] != n.cell[0] * 2 + (o & 1) ||
                c.cell[1] != n.cell[1] * 2 + (o >> 1 & 1) || c.cell[2] != n.cell[2] * 2 + (o >> 2 & 1))
                m.damaged("child does not lie in its parent");
        }
    }
    if (total != m.pointCount)
        m.damaged("point count does not match the nodes");
    return reader;
}

std::uint64_t Reader::pointCount() const { return impl_->pointCount; }
Eigen::AlignedBox3d Reader::bounds() const { return impl_->bounds; }
double Reader::minPointDistance() const { return impl_->minPointDistance; }
std::uint32_t Reader::maxLeafPoints() const { return impl_->maxLeafPoints; }
int Reader::maxLevel() const { return impl_->maxLevel; }
std::size_t Reader::nodeCount() const { return impl_->nodes.size(); }

NodeInfo Reader::node(std::size_t index) const
{
    const Node& n = impl_->nodes.at(index);
    NodeInfo info;
    info.level = n.level;
    info.box = impl_->cube(n);
    info.ownPoints = n.own;
    info.subtreePoints = n.subtree;
    info.firstChild = n.firstChild;
    info.childMask = n.mask;
    return info;
}

std::size_t Reader::queryBox(const Eigen::AlignedBox3d& box, int maxLevel, PointSet& out) const
{
    // An inverted box can still pass intersects, as min 3 and max 2 do against a cube from 0 to 4.
    // Returning here avoids reading points that would all be rejected.
    if (box.isEmpty())
        return 0;
    return impl_->query(
        maxLevel, out,
        [&](const Eigen::AlignedBox3d& c) {
            if (!box.intersects(c))
                return Overlap::Outside;
            return box.contains(c) ? Overlap::Inside : Overlap::Partial;
        },
        [&](const Eigen::Vector3d& p) { return box.contains(p); });
}

// A point is inside when n.p + w >= 0 for every plane, so normals point inward. Per plane two cube
// corners decide: far, the furthest along the normal, and near, the opposite one. For the plane x
// - 2 >= 0 and a cube with x from 0 to 4, far gives 2 and near -2, hence Partial. An empty plane
// list accepts everything.
std::size_t Reader::queryFrustum(const Frustum& frustum, int maxLevel, PointSet& out) const
{
    return impl_->query(
        maxLevel, out,
        [&](const Eigen::AlignedBox3d& c) {
            Overlap result = Overlap::Inside;
            for (const Eigen::Vector4d& pl : frustum.planes) {
                const Eigen::Vector3d n = pl.head<3>();
                Eigen::Vector3d far, near;
                for (int a = 0; a < 3; ++a) {
                    far[a] = n[a] >= 0 ? c.max()[a] : c.min()[a];
                    near[a] = n[a] >= 0 ? c.min()[a] : c.max()[a];
                }
                if (n.dot(far) + pl.w() < 0)
                    return Overlap::Outside;
                // No early return, since a later plane may still put the cube outside.
                if (n.dot(near) + pl.w() < 0)
                    result = Overlap::Partial;
            }
            return result;
        },
        [&](const Eigen::Vector3d& p) {
            for (const Eigen::Vector4d& pl : frustum.planes)
                if (pl.head<3>().dot(p) + pl.w() < 0)
                    return false;
            return true;
        });
}

std::size_t Reader::readAll(int maxLevel, PointSet& out) const
{
    return impl_->query(
        maxLevel, out, [](const Eigen::AlignedBox3d&) { return Overlap::Inside; },
        [](const Eigen::Vector3d&) { return true; });
}

// For clip = m * (p, 1), each plane states one side of -w <= x, y, z <= w: r3 + r0 gives w + x >=
// 0, r3 - r0 gives w - x >= 0. The planes are not normalised; queryFrustum uses only signs.
Frustum Frustum::fromViewProjection(const Eigen::Matrix4d& m)
{
    Frustum f;
    const Eigen::RowVector4d r0 = m.row(0), r1 = m.row(1), r2 = m.row(2), r3 = m.row(3);
    const std::array<Eigen::RowVector4d, 6> planes = {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2};
    for (const Eigen::RowVector4d& p : planes)
        f.planes.push_back(p.transpose());
    return f;
}

} // namespace Geo::Octree

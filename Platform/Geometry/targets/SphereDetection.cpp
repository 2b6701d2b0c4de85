#include "Geometry/targets/SphereDetection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/Dense>
#include <open3d/geometry/KDTreeSearchParam.h>
#include <open3d/geometry/PointCloud.h>

#include "Zeduvo/CancelInfo.h"

namespace Geo {

namespace {

using Vec3 = Eigen::Vector3d;

bool cancelled(const Yx::ICancelInfo* cancel)
{
    return cancel && cancel->isCanceled();
}

// Cells of a regular 3D grid, packed into one 64-bit key (21 bits each).
std::uint64_t cellKey(long long x, long long y, long long z)
{
    constexpr long long OFFSET = 1LL << 20;
    const auto part = [](long long v) { return static_cast<std::uint64_t>((v + OFFSET) & 0x1FFFFF); };
    return (part(x) << 42) | (part(y) << 21) | part(z);
}

Eigen::Vector3i cellOf(const Vec3& p, double size)
{
    return {static_cast<int>(std::floor(p.x() / size)), static_cast<int>(std::floor(p.y() / size)),
            static_cast<int>(std::floor(p.z() / size))};
}

// Unit normals from the points of a window of the angular grid around each
// point (plane of least squares), oriented towards the scanner. The window
// spans about `span` metres, or a few grid steps where the points lie
// farther apart; neighbours beyond that reach (across a depth jump) are
// left out. Points without a usable neighbourhood get a
// zero normal.
std::vector<Eigen::Vector3f> gridNormals(const ScanCloud& scan, double span)
{
    const std::size_t n = scan.points.size();
    std::vector<Eigen::Vector3f> normals(n, Eigen::Vector3f::Zero());
    const int width = static_cast<int>(scan.width), height = static_cast<int>(scan.height);
    std::vector<std::int32_t> cell(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), -1);
    for (std::size_t i = 0; i < n; ++i)
        if (scan.gridIndex[i] < cell.size())
            cell[scan.gridIndex[i]] = static_cast<std::int32_t>(i);
    const double angularStep = 2.0 * M_PI / width;
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Vector3f& p = scan.points[i];
        const float range = p.norm();
        if (range <= 0.0f)
            continue;
        const int row = static_cast<int>(scan.gridIndex[i] / scan.width);
        const int column = static_cast<int>(scan.gridIndex[i] % scan.width);
        // Far away the grid's own spacing sets the smallest usable window.
        const double spacing = range * angularStep;
        const double reach = std::max(span, 2.5 * spacing);
        const float reachSq = static_cast<float>(reach * reach);
        const int k = std::clamp(static_cast<int>(std::ceil(reach / spacing)), 1, 8);
        const int stride = std::max(1, k / 2);
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        Eigen::Matrix3d outer = Eigen::Matrix3d::Zero();
        int count = 0;
        for (int dr = -k; dr <= k; dr += stride) {
            const int r = row + dr;
            if (r < 0 || r >= height)
                continue;
            for (int dc = -k; dc <= k; dc += stride) {
                const int c = (column + dc + width) % width; // the grid closes around in azimuth
                const std::int32_t j = cell[static_cast<std::size_t>(r) * width + c];
                if (j < 0)
                    continue;
                const Eigen::Vector3f& q = scan.points[static_cast<std::size_t>(j)];
                if ((q - p).squaredNorm() > reachSq)
                    continue;
                const Eigen::Vector3d qd = q.cast<double>();
                sum += qd;
                outer += qd * qd.transpose();
                ++count;
            }
        }
        if (count < 5)
            continue;
        const Eigen::Vector3d mean = sum / count;
        const Eigen::Matrix3d covariance = outer / count - mean * mean.transpose();
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
        Eigen::Vector3d normal = solver.eigenvectors().col(0);
        if (normal.dot(p.cast<double>()) > 0)
            normal = -normal;
        normals[i] = normal.cast<float>();
    }
    return normals;
}

// The same from the nearest neighbours in space, for scans without a grid.
std::vector<Eigen::Vector3f> spatialNormals(const ScanCloud& scan, double span)
{
    open3d::geometry::PointCloud cloud;
    cloud.points_.reserve(scan.points.size());
    for (const auto& p : scan.points)
        cloud.points_.push_back(p.cast<double>());
    cloud.EstimateNormals(open3d::geometry::KDTreeSearchParamHybrid(span, 30), true);
    cloud.OrientNormalsTowardsCameraLocation(Eigen::Vector3d::Zero());
    std::vector<Eigen::Vector3f> normals(scan.points.size());
    for (std::size_t i = 0; i < normals.size(); ++i)
        normals[i] = cloud.normals_[i].cast<float>();
    return normals;
}

// Points by cell of a coarse grid, to gather the points around a place.
class PointHash {
public:
    PointHash(const std::vector<Eigen::Vector3f>& points, double cellSize, double maxRange)
        : points_(points), size_(cellSize)
    {
        const float maxSq = static_cast<float>(maxRange * maxRange);
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (points[i].squaredNorm() > maxSq)
                continue;
            const Eigen::Vector3i c = cellOf(points[i].cast<double>(), size_);
            cells_[cellKey(c.x(), c.y(), c.z())].push_back(static_cast<std::uint32_t>(i));
        }
    }

    // The points within `radius` (at most the cell size) of `centre`.
    std::vector<Vec3> near(const Vec3& centre, double radius) const
    {
        std::vector<Vec3> found;
        const Eigen::Vector3i c = cellOf(centre, size_);
        const double radiusSq = radius * radius;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    auto it = cells_.find(cellKey(c.x() + dx, c.y() + dy, c.z() + dz));
                    if (it == cells_.end())
                        continue;
                    for (std::uint32_t i : it->second) {
                        const Vec3 p = points_[i].cast<double>();
                        if ((p - centre).squaredNorm() <= radiusSq)
                            found.push_back(p);
                    }
                }
        return found;
    }

private:
    const std::vector<Eigen::Vector3f>& points_;
    double size_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

// Candidates verified per radius at most: the strongest come first, so a
// scan full of curved clutter cannot make the detection run for long.
constexpr int MAX_ATTEMPTS = 600;

struct Vote {
    Vec3 sum = Vec3::Zero();
    Vec3 normalSum = Vec3::Zero();
    int count = 0;
};

// Fits a sphere to the points around `start` that lie near a sphere of the
// nominal radius, trimming outliers; fills `out` and answers whether the
// result is a sphere of that radius.
bool verify(const PointHash& hash, const Vec3& start, double nominal, const SphereDetectionOptions& options,
            DetectedSphere& out)
{
    const std::vector<Vec3> around = hash.near(start, 1.6 * nominal);
    if (static_cast<int>(around.size()) < options.minInliers)
        return false;
    Vec3 centre = start;
    double radius = nominal;
    double band = 0.3 * nominal;
    std::vector<Vec3> inliers;
    double rms = 0.0;
    for (int round = 0; round < 5; ++round) {
        inliers.clear();
        for (const Vec3& p : around)
            if (std::abs((p - centre).norm() - radius) <= band)
                inliers.push_back(p);
        if (static_cast<int>(inliers.size()) < options.minInliers)
            return false;
        Vec3 fitted;
        double fittedRadius = 0.0;
        if (!fitSphere(inliers, fitted, fittedRadius, rms))
            return false;
        if (!(fittedRadius > 0.3 * nominal && fittedRadius < 3.0 * nominal) || (fitted - start).norm() > nominal)
            return false;
        centre = fitted;
        radius = fittedRadius;
        band = std::max(3.0 * rms, 0.002);
    }
    if (std::abs(radius - nominal) > options.radiusTolerance * nominal || rms > options.maxRms)
        return false;
    if (static_cast<int>(inliers.size()) < options.minInliers)
        return false;
    // The inliers must cover a cap of the sphere: on a flat patch fitted by
    // chance they all lie in one narrow direction from the centre.
    Vec3 meanDirection = Vec3::Zero();
    double meanRange = 0.0;
    for (const Vec3& p : inliers) {
        meanDirection += (p - centre).normalized();
        meanRange += p.norm();
    }
    meanDirection /= static_cast<double>(inliers.size());
    meanRange /= static_cast<double>(inliers.size());
    if (meanDirection.norm() > 0.9)
        return false;
    // The scanner sees the near side: the centre lies beyond the points.
    if (centre.norm() <= meanRange)
        return false;
    out.centre = centre;
    out.radius = radius;
    out.nominalRadius = nominal;
    out.rms = rms;
    out.inliers = static_cast<int>(inliers.size());
    return true;
}

} // namespace

bool fitSphere(const std::vector<Vec3>& points, Vec3& centre, double& radius, double& rms)
{
    const std::size_t n = points.size();
    if (n < 4)
        return false;
    // Algebraic start: |p|^2 = 2 c.p + (r^2 - |c|^2), linear in c and k.
    Vec3 mean = Vec3::Zero();
    for (const Vec3& p : points)
        mean += p;
    mean /= static_cast<double>(n);
    Eigen::MatrixXd a(n, 4);
    Eigen::VectorXd b(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 q = points[i] - mean; // centred, for a well-conditioned system
        a.row(static_cast<Eigen::Index>(i)) << 2.0 * q.x(), 2.0 * q.y(), 2.0 * q.z(), 1.0;
        b(static_cast<Eigen::Index>(i)) = q.squaredNorm();
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
    qr.setThreshold(1e-9);
    if (qr.rank() < 4)
        return false; // coplanar or collinear points fix no sphere
    const Eigen::Vector4d x = qr.solve(b);
    if (!x.allFinite())
        return false;
    Vec3 c = x.head<3>();
    double rSq = x(3) + c.squaredNorm();
    if (!(rSq > 0.0))
        return false;
    double r = std::sqrt(rSq);
    // Geometric refinement (Gauss-Newton on the distances to the surface).
    for (int iteration = 0; iteration < 10; ++iteration) {
        Eigen::Matrix4d jtj = Eigen::Matrix4d::Zero();
        Eigen::Vector4d jtr = Eigen::Vector4d::Zero();
        for (const Vec3& p : points) {
            const Vec3 d = (p - mean) - c;
            const double length = d.norm();
            if (length <= 0.0)
                continue;
            const double residual = length - r;
            Eigen::Vector4d j;
            j << -d / length, -1.0;
            jtj += j * j.transpose();
            jtr += j * residual;
        }
        const Eigen::Vector4d step = jtj.ldlt().solve(-jtr);
        if (!step.allFinite())
            return false;
        c += step.head<3>();
        r += step(3);
        if (step.norm() < 1e-9)
            break;
    }
    double sumSq = 0.0;
    for (const Vec3& p : points) {
        const double residual = ((p - mean) - c).norm() - r;
        sumSq += residual * residual;
    }
    centre = c + mean;
    radius = r;
    rms = std::sqrt(sumSq / static_cast<double>(n));
    return std::isfinite(radius) && radius > 0.0 && centre.allFinite();
}

std::vector<DetectedSphere> detectSpheres(const ScanCloud& scan, const SphereDetectionOptions& options,
                                          const Yx::ICancelInfo* cancel)
{
    std::vector<double> radii;
    for (double r : options.radii)
        if (r > 0.0 && std::isfinite(r))
            radii.push_back(r);
    std::vector<DetectedSphere> found;
    if (radii.empty() || scan.points.size() < static_cast<std::size_t>(std::max(options.minInliers, 4)))
        return found;
    const double smallest = *std::min_element(radii.begin(), radii.end());
    const double largest = *std::max_element(radii.begin(), radii.end());
    const double span = 0.35 * smallest;
    const std::vector<Eigen::Vector3f> normals = scan.hasGrid() ? gridNormals(scan, span) : spatialNormals(scan, span);
    if (cancelled(cancel))
        return found;
    const PointHash hash(scan.points, 1.6 * largest, options.maxRange);
    const float maxRangeSq = static_cast<float>(options.maxRange * options.maxRange);

    for (double nominal : radii) {
        // Each point votes for the centre of the sphere of this radius that
        // would carry it.
        const double voteCell = 0.5 * nominal;
        std::unordered_map<std::uint64_t, Vote> votes;
        for (std::size_t i = 0; i < scan.points.size(); ++i) {
            if (normals[i].isZero() || scan.points[i].squaredNorm() > maxRangeSq)
                continue;
            const Vec3 c = scan.points[i].cast<double>() - nominal * normals[i].cast<double>();
            const Eigen::Vector3i cell = cellOf(c, voteCell);
            Vote& v = votes[cellKey(cell.x(), cell.y(), cell.z())];
            v.sum += c;
            v.normalSum += normals[i].cast<double>();
            ++v.count;
        }
        if (cancelled(cancel))
            return found;
        // Candidates: cells with votes, ranked by votes times squared range
        // (a sphere far away has fewer points), summed over their neighbours.
        struct Candidate {
            Vec3 centre;
            double score;
            Eigen::Vector3i cell;
        };
        std::vector<Candidate> candidates;
        const int minVotes = std::max(3, options.minInliers / 3);
        for (const auto& [key, v] : votes) {
            if (v.count < minVotes)
                continue;
            const Vec3 c = v.sum / v.count;
            const Eigen::Vector3i cell = cellOf(c, voteCell);
            Vec3 sum = Vec3::Zero(), normalSum = Vec3::Zero();
            int count = 0;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dz = -1; dz <= 1; ++dz) {
                        auto it = votes.find(cellKey(cell.x() + dx, cell.y() + dy, cell.z() + dz));
                        if (it != votes.end()) {
                            sum += it->second.sum;
                            normalSum += it->second.normalSum;
                            count += it->second.count;
                        }
                    }
            // Votes from a plane all come with one normal; those from a
            // sphere's cap with normals spread around the centre.
            if (normalSum.norm() > 0.97 * count)
                continue;
            const Vec3 centre = sum / count;
            candidates.push_back({centre, count * centre.squaredNorm(), cell});
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        std::unordered_set<std::uint64_t> tried;
        int attempts = 0;
        for (const Candidate& candidate : candidates) {
            if (attempts >= MAX_ATTEMPTS || cancelled(cancel))
                break;
            if (tried.count(cellKey(candidate.cell.x(), candidate.cell.y(), candidate.cell.z())))
                continue;
            bool taken = false;
            for (const DetectedSphere& s : found)
                if ((s.centre - candidate.centre).norm() < std::max(s.radius, nominal))
                    taken = true;
            if (taken)
                continue;
            ++attempts;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dz = -1; dz <= 1; ++dz)
                        tried.insert(cellKey(candidate.cell.x() + dx, candidate.cell.y() + dy, candidate.cell.z() + dz));
            DetectedSphere sphere;
            if (!verify(hash, candidate.centre, nominal, options, sphere))
                continue;
            bool duplicate = false;
            for (const DetectedSphere& s : found)
                if ((s.centre - sphere.centre).norm() < std::max(s.radius, sphere.radius))
                    duplicate = true;
            if (!duplicate)
                found.push_back(sphere);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const DetectedSphere& a, const DetectedSphere& b) { return a.inliers > b.inliers; });
    return found;
}

} // namespace Geo

/*
 * Searches a thinned sample of the cloud for one plane at a time, then measures the planes on the
 * full cloud. Each RANSAC round draws random triples from `remaining`, refines the best plane by
 * least squares and removes its points, so the next round must find another. The search ends at
 * the first plane that is too small, at the plane limit or on cancellation. What was found until
 * then still goes through the final fit and the sorting.
 */
#include "Geometry/targets/PlaneDetection.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/Eigenvalues>

#include "Zeduvo/CancelInfo.h"

namespace Geo {

namespace {

// A plane normal . x + offset = 0 with a unit normal. Candidates from three points set only these
// two; centroid, rms and ok are filled by leastSquares() alone.
struct Fit {
    Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
    double offset = 0.0;
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    double rms = 0.0;
    bool ok = false;
};

// Least-squares plane of the given points.
template <class Points>
Fit leastSquares(const Points& points)
{
    Fit fit;
    if (points.size() < 3)
        return fit;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : points)
        mean += p;
    mean /= static_cast<double>(points.size());
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d& p : points) {
        const Eigen::Vector3d d = p - mean;
        cov += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov);
    fit.normal = solver.eigenvectors().col(0).normalized();
    fit.offset = -fit.normal.dot(mean);
    // Towards the scanner: the origin lies on the positive side.
    if (fit.offset < 0) {
        fit.normal = -fit.normal;
        fit.offset = -fit.offset;
    }
    fit.centroid = mean;
    // The smallest eigenvalue is the sum of squared distances to the plane, as the matrix was not
    // divided by the count: 0.01 over 100 points gives 0.01 m. Rounding can make it slightly
    // negative, hence the max.
    fit.rms = std::sqrt(std::max(0.0, solver.eigenvalues()(0)) / static_cast<double>(points.size()));
    fit.ok = true;
    return fit;
}

// In metres only because the normal has unit length.
double distanceTo(const Fit& fit, const Eigen::Vector3d& p)
{
    return std::abs(fit.normal.dot(p) + fit.offset);
}

} // namespace

std::vector<Plane> detectPlanes(const ScanCloud& cloud, const PlaneOptions& options, const Yx::ICancelInfo* cancel,
                                bool* canceled)
{
    // Cleared before the early returns, so the caller's flag is defined on every path.
    if (canceled)
        *canceled = false;
    std::vector<Plane> planes;
    const std::size_t n = cloud.points.size();
    if (n < 3)
        return planes;
    // Whole-number division, so the sample can exceed maxSamples: 100000 points with 40000 allowed
    // give a stride of 2 and 50000 samples.
    const std::size_t stride = std::max<std::size_t>(1, n / std::max<std::size_t>(1, options.maxSamples));
    std::vector<Eigen::Vector3d> sample;
    for (std::size_t i = 0; i < n; i += stride)
        sample.push_back(cloud.points[i].cast<double>());
    // Based on the full sample and not on what remains, so later planes must meet the same size:
    // 500 points of 50000 by default.
    const double needed = options.minShare * static_cast<double>(sample.size());

    std::mt19937 random(options.seed);
    std::vector<Fit> found;
    std::vector<Eigen::Vector3d> remaining = sample;
    for (int k = 0; k < options.maxPlanes && remaining.size() >= 3; ++k) {
        if (cancel && cancel->isCanceled()) {
            if (canceled)
                *canceled = true;
            break;
        }
        // Built anew for each plane because `remaining` shrinks; the generator itself runs on.
        std::uniform_int_distribution<std::size_t> pick(0, remaining.size() - 1);
        Fit best;
        std::size_t bestCount = 0;
        // Candidates are scored on a thinned set; the winner is counted on all.
        const std::size_t scoreStride = std::max<std::size_t>(1, remaining.size() / 4000);
        for (int it = 0; it < options.iterations; ++it) {
            const Eigen::Vector3d& a = remaining[pick(random)];
            const Eigen::Vector3d& b = remaining[pick(random)];
            const Eigen::Vector3d& c = remaining[pick(random)];
            const Eigen::Vector3d normal = (b - a).cross(c - a);
            // The length is twice the triangle's area. It vanishes if a point was drawn twice or
            // the three are collinear, and the try is used up.
            if (normal.norm() < 1e-9)
                continue;
            Fit candidate;
            candidate.normal = normal.normalized();
            candidate.offset = -candidate.normal.dot(a);
            std::size_t count = 0;
            for (std::size_t q = 0; q < remaining.size(); q += scoreStride)
                if (distanceTo(candidate, remaining[q]) <= options.distance)
                    ++count;
            if (count > bestCount) {
                bestCount = count;
                best = candidate;
            }
        }
        bestCount = static_cast<std::size_t>(
            std::count_if(remaining.begin(), remaining.end(),
                          [&](const Eigen::Vector3d& p) { return distanceTo(best, p) <= options.distance; }));
        if (static_cast<double>(bestCount) < needed || bestCount < 3)
            break;
        // Refine on the inliers, twice: the least-squares plane gathers a few more.
        for (int round = 0; round < 2; ++round) {
            std::vector<Eigen::Vector3d> inliers;
            for (const Eigen::Vector3d& p : remaining)
                if (distanceTo(best, p) <= options.distance)
                    inliers.push_back(p);
            const Fit refined = leastSquares(inliers);
            if (!refined.ok)
                break;
            best = refined;
        }
        found.push_back(best);
        // Removal goes by the refined plane, not the raw candidate, so that its edge points do not
        // feed the next round.
        std::erase_if(remaining, [&](const Eigen::Vector3d& p) { return distanceTo(best, p) <= options.distance; });
    }

    // Final fit on every point of the cloud near each plane.
    for (const Fit& f : found) {
        // Nothing is removed here, so a point in the corner of two walls counts for both, unlike
        // in the search.
        std::vector<Eigen::Vector3d> inliers;
        for (const Eigen::Vector3f& p : cloud.points) {
            const Eigen::Vector3d q = p.cast<double>();
            if (distanceTo(f, q) <= options.distance)
                inliers.push_back(q);
        }
        const Fit full = leastSquares(inliers);
        if (!full.ok)
            continue;
        Plane plane;
        plane.normal = full.normal;
        plane.offset = full.offset;
        plane.centroid = full.centroid;
        plane.inliers = inliers.size();
        plane.rms = full.rms;
        planes.push_back(plane);
    }
    // Counts on the full cloud can rank the planes differently from the search. The stable sort
    // leaves equal ones in the order they were found.
    std::stable_sort(planes.begin(), planes.end(), [](const Plane& a, const Plane& b) { return a.inliers > b.inliers; });
    return planes;
}

} // namespace Geo

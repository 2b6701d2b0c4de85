/*
 * Turns a scan's grid into an 8-bit intensity image, lets OpenCV find the pattern's inner corners
 * there, and carries them back into 3D. The map `cellPoint` links the two sides: it leads from a
 * pixel to the scan point behind it, both for fitting the board's plane and for the viewing ray of
 * each corner. The corners are where those rays meet the plane, so their depth comes from the fit
 * and not from single points. A step that fails ends the search with an empty list.
 */
#include "Geometry/targets/CheckerboardDetection.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Zeduvo/CancelInfo.h"

namespace Geo {

namespace {

// Unit ray of a fractional image position, interpolated from the directions
// of the surrounding cells' points; false when none of them has a return.
bool rayAt(const std::vector<std::int32_t>& cellPoint, const ScanCloud& cloud, double u, double v,
           Eigen::Vector3d& ray)
{
    const long c0 = static_cast<long>(std::floor(u)), r0 = static_cast<long>(std::floor(v));
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double weights = 0.0;
    for (long dr = 0; dr <= 1; ++dr)
        for (long dc = 0; dc <= 1; ++dc) {
            const long r = r0 + dr, c = c0 + dc;
            if (r < 0 || c < 0 || r >= static_cast<long>(cloud.height) || c >= static_cast<long>(cloud.width))
                continue;
            const std::int32_t i = cellPoint[static_cast<std::size_t>(r) * cloud.width + static_cast<std::size_t>(c)];
            if (i < 0)
                continue;
            // Bilinear weight of the cell: at u = 10.25, v = 4.5 the cells in column 10 get 0.75 *
            // 0.5 = 0.375 each and those in column 11 get 0.125. Directions are normalized first
            // so that far points do not outweigh near ones.
            const double w = (dc ? u - c0 : 1.0 - (u - c0)) * (dr ? v - r0 : 1.0 - (v - r0));
            sum += w * cloud.points[static_cast<std::size_t>(i)].cast<double>().normalized();
            weights += w;
        }
    // The weights sum to less than 1 where cells are empty, hence the division below. At a
    // whole-numbered position a neighbour can have weight 0, so a return alone is not enough.
    if (weights <= 1e-9)
        return false;
    ray = (sum / weights).normalized();
    return true;
}

} // namespace

std::vector<Checkerboard> detectCheckerboards(const ScanCloud& cloud, const CheckerboardOptions& options,
                                              const Yx::ICancelInfo* cancel)
{
    std::vector<Checkerboard> boards;
    if (!cloud.hasGrid() || cloud.intensity.size() != cloud.points.size())
        return boards;
    if (cancel && cancel->isCanceled())
        return boards;

    // -1 marks a cell without a return; its pixel stays black. If two points share a cell, the
    // later one sets both the index and the pixel, which keeps them in step.
    std::vector<std::int32_t> cellPoint(static_cast<std::size_t>(cloud.width) * cloud.height, -1);
    cv::Mat image(static_cast<int>(cloud.height), static_cast<int>(cloud.width), CV_8UC1, cv::Scalar(0));
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const std::uint32_t cell = cloud.gridIndex[i];
        if (cell >= cellPoint.size())
            continue;
        cellPoint[cell] = static_cast<std::int32_t>(i);
        // Intensities outside 0 to 1 saturate instead of wrapping around in the 8-bit pixel; 0.5
        // becomes 128.
        const float value = std::clamp(cloud.intensity[i], 0.0f, 1.0f) * 255.0f;
        image.at<std::uint8_t>(static_cast<int>(cell / cloud.width), static_cast<int>(cell % cloud.width)) =
            static_cast<std::uint8_t>(std::lround(value));
    }

    const cv::Size pattern(options.innerColumns, options.innerRows);
    // A board needs a few pixels per square; smaller images hold none (and
    // OpenCV's search refuses images too small for its filters).
    if (image.cols < 3 * (pattern.width + 1) || image.rows < 3 * (pattern.height + 1))
        return boards;
    std::vector<cv::Point2f> corners;
    try {
        if (!cv::findChessboardCorners(image, pattern, corners,
                                       cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
            return boards;
        // A pixel is a whole grid step, so the corners are refined to fractions of one, within 7 x
        // 7 pixel windows (half size 3).
        cv::cornerSubPix(image, corners, cv::Size(3, 3), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.01));
    } catch (const cv::Exception&) {
        return boards; // an image OpenCV cannot search holds no board we can use
    }

    // The board's plane from the points inside the corners' bounding box.
    float minU = 1e9f, minV = 1e9f, maxU = -1e9f, maxV = -1e9f;
    for (const cv::Point2f& p : corners) {
        minU = std::min(minU, p.x), maxU = std::max(maxU, p.x);
        minV = std::min(minV, p.y), maxV = std::max(maxV, p.y);
    }
    std::vector<Eigen::Vector3d> planePoints;
    for (long r = static_cast<long>(minV); r <= static_cast<long>(std::ceil(maxV)); ++r)
        for (long c = static_cast<long>(minU); c <= static_cast<long>(std::ceil(maxU)); ++c) {
            if (r < 0 || c < 0 || r >= static_cast<long>(cloud.height) || c >= static_cast<long>(cloud.width))
                continue;
            const std::int32_t i = cellPoint[static_cast<std::size_t>(r) * cloud.width + static_cast<std::size_t>(c)];
            if (i >= 0)
                planePoints.push_back(cloud.points[static_cast<std::size_t>(i)].cast<double>());
        }
    if (planePoints.size() < 3)
        return boards;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& p : planePoints)
        mean += p;
    mean /= static_cast<double>(planePoints.size());
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (const auto& p : planePoints)
        cov += (p - mean) * (p - mean).transpose();
    // Eigenvalues come in increasing order, so column 0 is the direction of least spread, the
    // plane's normal. The sum is not divided by the point count, as that would not change the
    // directions.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov);
    Eigen::Vector3d normal = solver.eigenvectors().col(0).normalized();
    if (normal.dot(mean) > 0)
        normal = -normal;
    // Taken after the flip, so that it fits the final normal; it is then the scanner's distance to
    // the plane.
    const double offset = -normal.dot(mean);

    Checkerboard board;
    board.normal = normal;
    board.center = Eigen::Vector3d::Zero();
    for (const cv::Point2f& p : corners) {
        Eigen::Vector3d ray;
        // One corner without a ray, or with a ray nearly parallel to the plane, drops the whole
        // board, since the corners are addressed by row and column below.
        if (!rayAt(cellPoint, cloud, p.x, p.y, ray))
            return boards;
        const double denominator = normal.dot(ray);
        if (std::abs(denominator) < 1e-6)
            return boards;
        // Solves normal . (t * ray) + offset = 0. With offset 5 and a denominator of -0.8 the
        // corner lies 6.25 m along its ray.
        const double t = -offset / denominator;
        board.corners.push_back(t * ray);
        board.center += t * ray;
    }
    board.center /= static_cast<double>(board.corners.size());
    double spacing = 0.0;
    int pairs = 0;
    // Only neighbours within a row are measured: 5 rows of 7 pairs, 35 distances, for the default
    // pattern.
    for (int r = 0; r < options.innerRows; ++r)
        for (int c = 0; c + 1 < options.innerColumns; ++c) {
            spacing += (board.corners[static_cast<std::size_t>(r * options.innerColumns + c + 1)]
                        - board.corners[static_cast<std::size_t>(r * options.innerColumns + c)])
                           .norm();
            ++pairs;
        }
    board.squareSize = pairs ? spacing / pairs : 0.0;
    boards.push_back(std::move(board));
    return boards;
}

} // namespace Geo

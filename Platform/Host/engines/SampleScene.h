#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

// A synthetic room scanned from three positions: what a terrestrial laser
// scanner records, generated deterministically for sample projects and tests.
//
// The scene (world frame, metres, z up): a room with its inner extent
// [0, 10] x [0, 7] x [0, 3] (floor at z = 0), an open doorway in the wall
// y = 7 and an open window in the wall x = 0 (rays leaving the room there
// give no return), four furniture-like boxes standing on the floor and four
// reference spheres of radius 0.145.
//
// Each scan is a ray-cast of a spherical angular grid from the scanner's
// true pose. Scanner frame: x forward (heading), y left, z up. Column c has
// the azimuth (c + 0.5) * 360 / width degrees, counted from +x towards +y;
// row r has the elevation MAX_ELEVATION_DEG - (r + 0.5) * (MAX_ELEVATION_DEG -
// MIN_ELEVATION_DEG) / height, so row 0 looks up and the last row looks down
// to -60 degrees (below that the scanner's own base blocks the view).
namespace Yx::SampleScene {

inline constexpr double MIN_ELEVATION_DEG = -60.0;
inline constexpr double MAX_ELEVATION_DEG = 90.0;
inline constexpr double SPHERE_RADIUS = 0.145;
// Returns farther than this are dropped (the room never reaches it).
inline constexpr double MAX_RANGE = 30.0;
// Bounds of the error between a scan's stored and true pose: the distance of
// the two origins and the angle of the relative rotation.
inline constexpr double MIN_POSE_TRANSLATION_ERROR = 0.02;
inline constexpr double MAX_POSE_TRANSLATION_ERROR = 0.04;
inline constexpr double MIN_POSE_ROTATION_ERROR_DEG = 0.8;
inline constexpr double MAX_POSE_ROTATION_ERROR_DEG = 1.2;

struct Point {
    float x, y, z;          // in the scanner's own frame, metres
    float intensity;        // 0..1
    std::uint8_t r, g, b;

    bool operator==(const Point&) const = default;
};

struct Scan {
    std::string name;                      // "Scan 001", "Scan 002", "Scan 003"
    int width = 0, height = 0;             // angular grid: columns (azimuth) x rows (elevation)
    std::vector<Point> points;             // grid order (row-major), only cells with a return
    std::vector<std::uint32_t> gridIndex;  // row * width + column of each point
    std::array<double, 16> truePose{};     // scanner -> world, row-major 4x4
    std::array<double, 16> storedPose{};   // truePose with a small known error (bounds above)
};

struct Sphere {
    std::array<double, 3> center;
    double radius;
};

struct Box {
    std::array<double, 3> min, max;
};

struct Options {
    int gridWidth = 720;
    int gridHeight = 360;
    std::uint32_t seed = 20261227;
    double rangeNoise = 0.002;  // standard deviation of the range noise, metres
};

struct Scene {
    Box room;                      // inner extent of the room
    std::vector<Box> boxes;        // furniture-like boxes standing on the floor
    std::vector<Sphere> spheres;   // four reference spheres
    std::vector<Scan> scans;       // three scans
    // CV_8UC3 (BGR), 800 x 400: an equirectangular full-sphere panorama from
    // scan 1's true pose, its heading in the middle column, turning right
    // (clockwise) towards the right edge.
    cv::Mat picture;
    // CV_8UC3 (BGR), 320 x 240: top view (north, +y, up) of all scans' points
    // below the ceiling, the scanner positions and headings marked in red.
    cv::Mat preview;
};

// Unit direction, in the scanner frame, of the ray of grid cell (row, column)
// of a width x height grid.
std::array<double, 3> rayDirection(int width, int height, int row, int column);

// The scene and its three scans. Throws std::invalid_argument when the grid
// is not at least 1 x 1 or the range noise is negative or not finite.
Scene generate(const Options& options = {});

} // namespace Yx::SampleScene

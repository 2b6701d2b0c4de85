#pragma once

#include <array>
#include <cstddef>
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
// give no return), four furniture-like boxes standing on the floor, four
// reference spheres of radius 0.1 resting on them, a checkerboard target on
// the wall x = 10, and a person standing in the room while the second scan
// was recorded (the first and third scans do not see them: a moving object).
//
// Each scan is a ray-cast of a spherical angular grid from the scanner's
// true pose. Scanner frame: x forward (heading), y left, z up. Column c has
// the azimuth (c + 0.5) * 360 / width degrees, counted from +x towards +y;
// row r has the elevation MAX_ELEVATION_DEG - (r + 0.5) * (MAX_ELEVATION_DEG -
// MIN_ELEVATION_DEG) / height, so row 0 looks straight up and the last row
// straight down; rows below BASE_ELEVATION_DEG have no return (the scanner's
// own base blocks the view). The default grid, 1440 x 720, is a quarter
// degree in both directions.
namespace Yx::SampleScene {

inline constexpr double MIN_ELEVATION_DEG = -90.0;
inline constexpr double MAX_ELEVATION_DEG = 90.0;
inline constexpr double BASE_ELEVATION_DEG = -60.0;
inline constexpr double SPHERE_RADIUS = 0.1;
// The resolution divisor the sample's scans record in their metadata.
inline constexpr int SCAN_RESOLUTION = 8;
// The scan (index into Scene::scans) that saw the person.
inline constexpr std::size_t PERSON_SCAN = 1;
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
    // Indices into `points` of the returns from the person (the moving
    // object); empty in every scan but PERSON_SCAN.
    std::vector<std::uint32_t> movingPoints;
};

struct Sphere {
    std::array<double, 3> center;
    double radius;
};

struct Box {
    std::array<double, 3> min, max;
};

// A planar checkerboard target: `columns` x `rows` squares of `squareSize`
// metres on a wall. `origin` is the board's corner with the smallest
// coordinates along `right` and `up` (unit vectors in the wall's plane,
// world frame); `normal` points into the room. Its inner corners, which a
// detector finds, are origin + (i * right + j * up) * squareSize for
// i in 1..columns-1, j in 1..rows-1; the square at the origin is dark.
struct Checkerboard {
    std::array<double, 3> origin, right, up, normal;
    double squareSize;
    int columns, rows;
};

struct Options {
    int gridWidth = 1440;
    int gridHeight = 720;
    std::uint32_t seed = 20261227;
    double rangeNoise = 0.002;  // standard deviation of the range noise, metres
};

struct Scene {
    Box room;                      // inner extent of the room
    std::vector<Box> boxes;        // furniture-like boxes standing on the floor
    std::vector<Sphere> spheres;   // four reference spheres
    Checkerboard checkerboard;     // on the wall x = 10
    Box person;                    // seen by scans[PERSON_SCAN] only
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

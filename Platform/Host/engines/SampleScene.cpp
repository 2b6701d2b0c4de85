#include "Host/engines/SampleScene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace Yx::SampleScene {

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>; // row-major

constexpr double PI = std::numbers::pi;
constexpr double DEG = PI / 180.0;

Vec3 operator+(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 operator-(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 operator*(double s, const Vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 normalized(const Vec3& a)
{
    return (1.0 / std::sqrt(dot(a, a))) * a;
}

Vec3 apply(const Mat3& m, const Vec3& v)
{
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Mat3 multiply(const Mat3& a, const Mat3& b)
{
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                c[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return c;
}

// Rotation by `angle` radians about the unit `axis` (Rodrigues).
Mat3 rotation(const Vec3& axis, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,
            t * x * y + s * z, t * y * y + c,     t * y * z - s * x,
            t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

std::array<double, 16> pose(const Mat3& r, const Vec3& t)
{
    return {r[0], r[1], r[2], t[0], r[3], r[4], r[5], t[1], r[6], r[7], r[8], t[2], 0, 0, 0, 1};
}

Mat3 rotationOf(const std::array<double, 16>& p)
{
    return {p[0], p[1], p[2], p[4], p[5], p[6], p[8], p[9], p[10]};
}

Vec3 translationOf(const std::array<double, 16>& p)
{
    return {p[3], p[7], p[11]};
}

// Normal deviates from a mt19937 stream by Box-Muller, so the numbers are
// the same with every standard library (std::normal_distribution is not).
class Random {
public:
    Random(std::uint32_t seed, std::uint32_t stream, std::uint32_t purpose)
    {
        std::seed_seq seq{seed, stream, purpose};
        engine_.seed(seq);
    }

    // Uniform in the open interval (0, 1).
    double uniform() { return (static_cast<double>(engine_()) + 0.5) / 4294967296.0; }

    double normal()
    {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        const double radius = std::sqrt(-2.0 * std::log(uniform()));
        const double angle = 2.0 * PI * uniform();
        spare_ = radius * std::sin(angle);
        hasSpare_ = true;
        return radius * std::cos(angle);
    }

private:
    std::mt19937 engine_;
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

// What a surface looks like to the scanner and to a camera.
struct Material {
    std::uint8_t r, g, b;
    double reflectivity;
};

// An opening in a wall: rays leaving the room through it find nothing.
struct Opening {
    int axis;         // 0: the wall is x = const, 1: y = const
    double wall;      // that constant
    double from, to;  // extent along the wall's other horizontal axis
    double bottom, top;
};

struct Layout {
    Box room;
    std::vector<Box> boxes;
    std::vector<Material> boxMaterials;
    std::vector<Sphere> spheres;
    std::vector<Opening> openings;
    Checkerboard checkerboard;
    Box person;
    Material personMaterial;
    std::vector<Vec3> scannerPositions;
    std::vector<double> scannerHeadingsDeg;
};

Layout makeLayout()
{
    Layout l;
    l.room = {{0.0, 0.0, 0.0}, {10.0, 7.0, 3.0}};
    // A table, a tall cabinet, a crate and a sideboard, all standing on the floor.
    l.boxes = {{{3.6, 0.6, 0.0}, {5.2, 1.4, 0.75}},
               {{9.35, 4.2, 0.0}, {9.95, 5.6, 2.0}},
               {{1.0, 5.2, 0.0}, {1.8, 6.0, 0.8}},
               {{6.0, 0.05, 0.0}, {8.0, 0.55, 0.9}}};
    l.boxMaterials = {{122, 82, 52, 0.45}, {62, 92, 142, 0.4}, {192, 152, 64, 0.6}, {152, 62, 60, 0.5}};
    // The spheres rest on the boxes' tops, at four different heights, in
    // view of every scanner position.
    l.spheres = {{{4.4, 1.0, 0.75 + SPHERE_RADIUS}, SPHERE_RADIUS},
                 {{1.4, 5.6, 0.8 + SPHERE_RADIUS}, SPHERE_RADIUS},
                 {{7.2, 0.3, 0.9 + SPHERE_RADIUS}, SPHERE_RADIUS},
                 {{9.65, 4.9, 2.0 + SPHERE_RADIUS}, SPHERE_RADIUS}};
    l.openings = {{1, 7.0, 8.2, 9.2, 0.0, 2.1},   // doorway
                  {0, 0.0, 2.5, 4.5, 0.9, 2.1}};  // window
    // 9 x 6 squares of 10 cm at eye height on the wall x = 10, in full view
    // of the second scanner (2.6 m away).
    l.checkerboard = {{10.0, 1.6, 1.2}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {-1.0, 0.0, 0.0}, 0.1, 9, 6};
    // A person standing between the second and third scanner while only
    // the second scan was recorded; no sphere or the board is behind them
    // as seen from there.
    l.person = {{6.0, 4.0, 0.0}, {6.45, 4.35, 1.75}};
    l.personMaterial = {88, 108, 150, 0.35};
    l.scannerPositions = {{2.2, 2.4, 1.50}, {7.4, 2.6, 1.52}, {5.2, 5.0, 1.48}};
    l.scannerHeadingsDeg = {30.0, 150.0, -95.0};
    return l;
}

enum class Surface { None, Floor, Ceiling, Wall, Box, Sphere, Person };

struct Hit {
    double range = std::numeric_limits<double>::infinity();
    Surface surface = Surface::None;
    int index = 0;  // wall 0..3 (x = min, x = max, y = min, y = max), box or sphere number
    Vec3 normal{};
};

bool inOpening(const Layout& l, int axis, double wall, const Vec3& p)
{
    const int along = 1 - axis;
    for (const Opening& o : l.openings)
        if (o.axis == axis && o.wall == wall && p[along] >= o.from && p[along] <= o.to && p[2] >= o.bottom &&
            p[2] <= o.top)
            return true;
    return false;
}

// The room seen from inside: the nearest of its six faces along the ray,
// or nothing when the ray leaves through an opening.
void hitRoom(const Layout& l, const Vec3& o, const Vec3& d, Hit& hit)
{
    double best = std::numeric_limits<double>::infinity();
    int axis = -1;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0)
            continue;
        const double t = ((d[a] > 0 ? l.room.max[a] : l.room.min[a]) - o[a]) / d[a];
        if (t < best) {
            best = t;
            axis = a;
        }
    }
    if (axis < 0 || best >= hit.range)
        return;
    const bool positive = d[axis] > 0;
    const Vec3 p = o + best * d;
    if (axis < 2 && inOpening(l, axis, positive ? l.room.max[axis] : l.room.min[axis], p))
        return;
    hit.range = best;
    hit.normal = {0, 0, 0};
    hit.normal[axis] = positive ? -1.0 : 1.0;
    if (axis == 2) {
        hit.surface = positive ? Surface::Ceiling : Surface::Floor;
    } else {
        hit.surface = Surface::Wall;
        hit.index = axis * 2 + (positive ? 1 : 0);
    }
}

// Slab test against a box seen from outside.
void hitBox(const Box& box, int index, const Vec3& o, const Vec3& d, Hit& hit)
{
    double near = 0.0, far = hit.range;
    int nearAxis = -1;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0) {
            if (o[a] < box.min[a] || o[a] > box.max[a])
                return;
            continue;
        }
        double t0 = (box.min[a] - o[a]) / d[a], t1 = (box.max[a] - o[a]) / d[a];
        if (t0 > t1)
            std::swap(t0, t1);
        if (t0 > near) {
            near = t0;
            nearAxis = a;
        }
        far = std::min(far, t1);
        if (near > far)
            return;
    }
    if (nearAxis < 0)
        return; // the origin is inside the box: not a case of this scene
    hit.range = near;
    hit.surface = Surface::Box;
    hit.index = index;
    hit.normal = {0, 0, 0};
    hit.normal[nearAxis] = d[nearAxis] > 0 ? -1.0 : 1.0;
}

void hitSphere(const Sphere& s, int index, const Vec3& o, const Vec3& d, Hit& hit)
{
    const Vec3 oc = o - s.center;
    const double b = dot(oc, d);
    const double disc = b * b - (dot(oc, oc) - s.radius * s.radius);
    if (disc < 0.0)
        return;
    const double t = -b - std::sqrt(disc);
    if (t <= 0.0 || t >= hit.range)
        return;
    hit.range = t;
    hit.surface = Surface::Sphere;
    hit.index = index;
    hit.normal = (1.0 / s.radius) * (o + t * d - s.center);
}

// Nearest surface along the unit ray from o (world frame); the person is
// there only while the scan that saw them is recorded.
Hit castRay(const Layout& l, const Vec3& o, const Vec3& d, bool withPerson = false)
{
    Hit hit;
    hit.range = MAX_RANGE;
    for (std::size_t i = 0; i < l.boxes.size(); ++i)
        hitBox(l.boxes[i], static_cast<int>(i), o, d, hit);
    if (withPerson) {
        Hit person;
        person.range = hit.range;
        hitBox(l.person, 0, o, d, person);
        if (person.surface == Surface::Box) {
            person.surface = Surface::Person;
            hit = person;
        }
    }
    for (std::size_t i = 0; i < l.spheres.size(); ++i)
        hitSphere(l.spheres[i], static_cast<int>(i), o, d, hit);
    hitRoom(l, o, d, hit);
    return hit;
}

Material materialOf(const Layout& l, const Hit& hit, const Vec3& p)
{
    switch (hit.surface) {
    case Surface::Floor: {
        // Half-metre tiles in two shades.
        const int tile = static_cast<int>(std::floor(p[0] * 2.0)) + static_cast<int>(std::floor(p[1] * 2.0));
        const bool dark = tile % 2 != 0;
        return dark ? Material{146, 108, 74, 0.42} : Material{176, 134, 92, 0.55};
    }
    case Surface::Ceiling:
        return {238, 238, 232, 0.8};
    case Surface::Wall: {
        if (p[2] < 0.1)
            return {72, 70, 68, 0.3}; // skirting board
        const Checkerboard& board = l.checkerboard;
        if (hit.index == 1) {
            const Vec3 offset = p - board.origin;
            const double u = dot(offset, board.right) / board.squareSize;
            const double v = dot(offset, board.up) / board.squareSize;
            if (u >= 0.0 && v >= 0.0 && u < board.columns && v < board.rows) {
                const bool dark = (static_cast<int>(u) + static_cast<int>(v)) % 2 == 0;
                return dark ? Material{24, 24, 24, 0.06} : Material{240, 240, 240, 0.9};
            }
        }
        static const Material walls[4] = {
            {214, 204, 180, 0.75}, {190, 205, 216, 0.72}, {216, 190, 180, 0.74}, {200, 216, 188, 0.73}};
        return walls[hit.index];
    }
    case Surface::Box:
        return l.boxMaterials[static_cast<std::size_t>(hit.index)];
    case Surface::Sphere:
        return {246, 246, 246, 0.95};
    case Surface::Person:
        return l.personMaterial;
    case Surface::None:
        break;
    }
    return {0, 0, 0, 0.0};
}

// Return strength: the surface's reflectivity, weakened at oblique incidence
// and with distance.
double intensityOf(double reflectivity, double cosIncidence, double range)
{
    const double falloff = 1.0 / (1.0 + (range / 15.0) * (range / 15.0));
    return std::clamp(reflectivity * (0.2 + 0.8 * cosIncidence) * falloff, 0.0, 1.0);
}

// The true pose of scanner i and its stored pose with a drawn error inside
// the documented bounds.
void makePoses(const Layout& l, std::size_t i, std::uint32_t seed, Scan& scan)
{
    const Mat3 heading = rotation({0, 0, 1}, l.scannerHeadingsDeg[i] * DEG);
    scan.truePose = pose(heading, l.scannerPositions[i]);

    Random random(seed, static_cast<std::uint32_t>(i), 1);
    const Vec3 direction = normalized({random.normal(), random.normal(), random.normal()});
    // A value well inside [low, high], clear of both bounds.
    const auto between = [&random](double low, double high) {
        return low + (0.1 + 0.8 * random.uniform()) * (high - low);
    };
    const double shift = between(MIN_POSE_TRANSLATION_ERROR, MAX_POSE_TRANSLATION_ERROR);
    // Mostly a heading error, with a little tilt.
    const Vec3 axis = normalized({0.3 * random.normal(), 0.3 * random.normal(), 1.0});
    const double size = between(MIN_POSE_ROTATION_ERROR_DEG, MAX_POSE_ROTATION_ERROR_DEG) * DEG;
    const double angle = random.uniform() < 0.5 ? -size : size;
    scan.storedPose = pose(multiply(rotation(axis, angle), heading), l.scannerPositions[i] + shift * direction);
}

Scan makeScan(const Layout& l, std::size_t i, const Options& options)
{
    Scan scan;
    char name[32];
    std::snprintf(name, sizeof name, "Scan %03zu", i + 1);
    scan.name = name;
    scan.width = options.gridWidth;
    scan.height = options.gridHeight;
    makePoses(l, i, options.seed, scan);

    const Mat3 r = rotationOf(scan.truePose);
    const Vec3 origin = translationOf(scan.truePose);
    Random noise(options.seed, static_cast<std::uint32_t>(i), 2);
    const bool withPerson = i == PERSON_SCAN;
    const double lowest = std::sin(BASE_ELEVATION_DEG * DEG);
    scan.points.reserve(static_cast<std::size_t>(scan.width) * static_cast<std::size_t>(scan.height));
    scan.gridIndex.reserve(scan.points.capacity());
    for (int row = 0; row < scan.height; ++row) {
        for (int column = 0; column < scan.width; ++column) {
            const Vec3 local = rayDirection(scan.width, scan.height, row, column);
            if (local[2] < lowest)
                break; // the whole row looks into the scanner's base
            const Vec3 d = apply(r, local);
            const Hit hit = castRay(l, origin, d, withPerson);
            if (hit.surface == Surface::None)
                continue;
            if (hit.surface == Surface::Person)
                scan.movingPoints.push_back(static_cast<std::uint32_t>(scan.points.size()));
            const Material m = materialOf(l, hit, origin + hit.range * d);
            const double range = std::max(0.0, hit.range + options.rangeNoise * noise.normal());
            const double cosIncidence = std::abs(dot(hit.normal, d));
            scan.points.push_back({static_cast<float>(local[0] * range), static_cast<float>(local[1] * range),
                                   static_cast<float>(local[2] * range),
                                   static_cast<float>(intensityOf(m.reflectivity, cosIncidence, hit.range)), m.r,
                                   m.g, m.b});
            scan.gridIndex.push_back(static_cast<std::uint32_t>(row) * static_cast<std::uint32_t>(scan.width) +
                                     static_cast<std::uint32_t>(column));
        }
    }
    scan.points.shrink_to_fit();
    scan.gridIndex.shrink_to_fit();
    return scan;
}

// An equirectangular panorama (full sphere) from the first scanner's
// position and heading; the heading is the middle column, right is
// clockwise. Surfaces are shaded by incidence; openings show a pale sky.
cv::Mat renderPicture(const Layout& l, const std::array<double, 16>& scannerPose)
{
    constexpr int W = 800, H = 400;
    cv::Mat image(H, W, CV_8UC3);
    const Mat3 r = rotationOf(scannerPose);
    const Vec3 origin = translationOf(scannerPose);
    for (int v = 0; v < H; ++v) {
        const double elevation = (90.0 - (v + 0.5) * 180.0 / H) * DEG;
        auto* out = image.ptr<cv::Vec3b>(v);
        for (int u = 0; u < W; ++u) {
            const double azimuth = (180.0 - (u + 0.5) * 360.0 / W) * DEG;
            const Vec3 d = apply(r, {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                                     std::sin(elevation)});
            const Hit hit = castRay(l, origin, d);
            if (hit.surface == Surface::None) {
                out[u] = cv::Vec3b(235, 205, 170);
                continue;
            }
            const Material m = materialOf(l, hit, origin + hit.range * d);
            const double shade = 0.4 + 0.6 * std::abs(dot(hit.normal, d));
            out[u] = cv::Vec3b(static_cast<std::uint8_t>(m.b * shade), static_cast<std::uint8_t>(m.g * shade),
                               static_cast<std::uint8_t>(m.r * shade));
        }
    }
    return image;
}

// Top view of all scans' points below the ceiling (north up), the highest
// point of each pixel on top, with the scanner positions marked.
cv::Mat renderPreview(const Layout& l, const std::vector<Scan>& scans)
{
    constexpr int W = 320, H = 240, MARGIN = 10;
    cv::Mat image(H, W, CV_8UC3, cv::Scalar(40, 40, 40));
    constexpr float EMPTY = -1e9f;
    cv::Mat top(H, W, CV_32F, cv::Scalar(EMPTY));
    const double sizeX = l.room.max[0] - l.room.min[0], sizeY = l.room.max[1] - l.room.min[1];
    const double scale = std::min((W - 2 * MARGIN) / sizeX, (H - 2 * MARGIN) / sizeY);
    const double left = (W - scale * sizeX) / 2.0, bottom = (H + scale * sizeY) / 2.0;
    auto pixel = [&](const Vec3& p) {
        return cv::Point(static_cast<int>(std::floor(left + (p[0] - l.room.min[0]) * scale)),
                         static_cast<int>(std::floor(bottom - (p[1] - l.room.min[1]) * scale)));
    };
    const double ceilingCut = l.room.max[2] - 0.05;
    for (const Scan& scan : scans) {
        const Mat3 r = rotationOf(scan.truePose);
        const Vec3 t = translationOf(scan.truePose);
        for (const Point& point : scan.points) {
            const Vec3 p = apply(r, {point.x, point.y, point.z}) + t;
            if (p[2] > ceilingCut)
                continue;
            const cv::Point px = pixel(p);
            if (px.x < 0 || px.y < 0 || px.x >= W || px.y >= H || top.at<float>(px) >= p[2])
                continue;
            top.at<float>(px) = static_cast<float>(p[2]);
            image.at<cv::Vec3b>(px) = cv::Vec3b(point.b, point.g, point.r);
        }
    }
    // Far from the scanners the points thin out below one per pixel: empty
    // pixels next to filled ones take the highest neighbour, twice over.
    for (int pass = 0; pass < 2; ++pass) {
        const cv::Mat before = top.clone(), colours = image.clone();
        for (int y = 1; y + 1 < H; ++y)
            for (int x = 1; x + 1 < W; ++x) {
                if (before.at<float>(y, x) > EMPTY)
                    continue;
                cv::Point from(-1, -1);
                float highest = EMPTY;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (before.at<float>(y + dy, x + dx) > highest) {
                            highest = before.at<float>(y + dy, x + dx);
                            from = {x + dx, y + dy};
                        }
                if (from.x >= 0) {
                    top.at<float>(y, x) = highest;
                    image.at<cv::Vec3b>(y, x) = colours.at<cv::Vec3b>(from);
                }
            }
    }
    for (const Scan& scan : scans) {
        const Vec3 t = translationOf(scan.truePose);
        const Vec3 ahead = t + 0.6 * Vec3{scan.truePose[0], scan.truePose[4], 0.0};
        cv::line(image, pixel(t), pixel(ahead), cv::Scalar(0, 0, 220), 1, cv::LINE_AA);
        cv::circle(image, pixel(t), 3, cv::Scalar(0, 0, 220), cv::FILLED, cv::LINE_AA);
    }
    return image;
}

} // namespace

std::array<double, 3> rayDirection(int width, int height, int row, int column)
{
    const double azimuth = (column + 0.5) * (360.0 / width) * DEG;
    const double elevation =
        (MAX_ELEVATION_DEG - (row + 0.5) * ((MAX_ELEVATION_DEG - MIN_ELEVATION_DEG) / height)) * DEG;
    return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
}

Scene generate(const Options& options)
{
    constexpr long long MAX_CELLS = 1LL << 28;
    if (options.gridWidth < 1 || options.gridHeight < 1 ||
        static_cast<long long>(options.gridWidth) * options.gridHeight > MAX_CELLS)
        throw std::invalid_argument("SampleScene: the grid must have between 1 and 2^28 cells");
    if (!std::isfinite(options.rangeNoise) || options.rangeNoise < 0.0)
        throw std::invalid_argument("SampleScene: the range noise must be finite and not negative");

    const Layout layout = makeLayout();
    Scene scene;
    scene.room = layout.room;
    scene.boxes = layout.boxes;
    scene.spheres = layout.spheres;
    scene.checkerboard = layout.checkerboard;
    scene.person = layout.person;

    // One thread per scan; each scan draws from its own random stream, so
    // the result does not depend on the scheduling.
    std::vector<std::future<Scan>> pending;
    for (std::size_t i = 0; i < layout.scannerPositions.size(); ++i)
        pending.push_back(std::async(std::launch::async, makeScan, std::cref(layout), i, std::cref(options)));
    Scan first;
    makePoses(layout, 0, options.seed, first);
    std::future<cv::Mat> picture = std::async(std::launch::async, renderPicture, std::cref(layout), first.truePose);
    for (auto& scan : pending)
        scene.scans.push_back(scan.get());
    scene.picture = picture.get();
    scene.preview = renderPreview(layout, scene.scans);
    return scene;
}

} // namespace Yx::SampleScene

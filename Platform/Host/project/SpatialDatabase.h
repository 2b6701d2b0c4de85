#pragma once

// The project point cloud: one spatial database (an octree file, see
// Geometry/octree/Octree.h) over the points of a project's scans in project
// coordinates, kept by the project's scan-data repository in
//   <project>/PointCloud/ProjectPointCloud.qcl
// and the parameters of building it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Zeduvo/Errors.h"

namespace Geo::Octree {
class Reader;
}

namespace Yx {

// Parameters of building a project's octree. JSON form: an object (null
// counts as an empty one) with "MinPointDistance" (metres, a number of at
// least 0, default 0: at most one point per cube of that edge) and
// "MaxLeafPoints" (an integer of at least 1, default 65536: the most points a
// leaf holds); other keys are refused.
class OctreeBuilderParameters : public RV_1_1::RefCounted {
public:
    static constexpr double DEFAULT_MIN_POINT_DISTANCE = 0.0;
    static constexpr std::uint32_t DEFAULT_MAX_LEAF_POINTS = 65536;

    // An InvalidValueError naming the offending key (the unknown keys, comma
    // separated), or null with `parameters` set.
    static std::unique_ptr<IError> createFromJson(const Json::Value& json,
                                                  RV_1_1::SmartPtr<OctreeBuilderParameters>& parameters);

    double minPointDistance = DEFAULT_MIN_POINT_DISTANCE;
    std::uint32_t maxLeafPoints = DEFAULT_MAX_LEAF_POINTS;
};

// An open project point cloud. Its generation: 2 ("V2") for the octree
// files of this application, which store their point count.
class SpatialDB {
public:
    static constexpr int GENERATION_V2 = 2;

    SpatialDB(std::filesystem::path file, std::unique_ptr<Geo::Octree::Reader> reader);
    ~SpatialDB();

    int generation() const { return GENERATION_V2; }
    bool isV2() const { return generation() == GENERATION_V2; }
    bool hasPointCount() const { return true; }
    std::uint64_t getPointCount() const;
    const std::filesystem::path& file() const { return file_; }
    // Box and frustum queries at a level of detail; thread-safe.
    const Geo::Octree::Reader& reader() const { return *reader_; }

private:
    std::filesystem::path file_;
    std::unique_ptr<Geo::Octree::Reader> reader_;
};

namespace SpatialDatabase {
inline constexpr const char* DIRECTORY = "PointCloud";
inline constexpr const char* FILE_NAME = "ProjectPointCloud.qcl";
// Where a project directory keeps its point cloud.
std::filesystem::path fileIn(const std::filesystem::path& projectDirectory);
} // namespace SpatialDatabase

} // namespace Yx

/*
 * Reads the settings for a project point cloud, builds that point cloud from chosen scans into an
 * octree file, and opens it for reading. A build looks the scans up under the model lock, feeds
 * their points to the builder one scan at a time and then has the tree finished. The opened reader
 * is cached with the file's path and time, so that readers share it until the file changes; a
 * successful build drops the cached one. buildMutex_ is held for a whole build, spatialMutex_ only
 * while the cached reader is used or replaced.
 */
#include "Host/project/SpatialDatabase.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "Geometry/octree/Octree.h"
#include "Host/base/ProgressBar.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectResults.h"
#include "Host/project/ScanDataRepository.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

namespace {
const char* const KEY_MIN_POINT_DISTANCE = "MinPointDistance";
const char* const KEY_MAX_LEAF_POINTS = "MaxLeafPoints";
constexpr IOMessages::IOResult CANCELED = 23;
constexpr IOMessages::IOResult OUT_OF_MEMORY = 26;
} // namespace

// Null JSON gives the default settings, as does an object without members. On an error the
// caller's `parameters` is left untouched, because it is assigned last.
std::unique_ptr<IError> OctreeBuilderParameters::createFromJson(const Json::Value& json,
                                                                RV_1_1::SmartPtr<OctreeBuilderParameters>& parameters)
{
    if (!JsonTypes::isObjectOrNull(json))
        return std::make_unique<InvalidValueError>("Settings");
    RV_1_1::SmartPtr<OctreeBuilderParameters> p(new OctreeBuilderParameters());
    if (json.isObject()) {
        std::string unknown;
        // Unknown keys are collected, not rejected one by one, so that a single error names them
        // all, as in "A, B".
        for (const std::string& key : json.getMemberNames())
            if (key != KEY_MIN_POINT_DISTANCE && key != KEY_MAX_LEAF_POINTS)
                unknown += (unknown.empty() ? "" : ", ") + key;
        if (!unknown.empty())
            return std::make_unique<InvalidValueError>(unknown);
        if (json.isMember(KEY_MIN_POINT_DISTANCE)) {
            const Json::Value& v = json[KEY_MIN_POINT_DISTANCE];
            // Zero is accepted; negative, infinite and NaN values are not.
            if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < 0.0)
                return std::make_unique<InvalidValueError>(KEY_MIN_POINT_DISTANCE);
            p->minPointDistance = v.asDouble();
        }
        if (json.isMember(KEY_MAX_LEAF_POINTS)) {
            const Json::Value& v = json[KEY_MAX_LEAF_POINTS];
            // JsonCpp's isUInt also accepts a real number without a fraction, such as 5.0, hence
            // the test of the stored type. Zero, negative numbers and values above 4294967295 are
            // refused.
            if (!JsonTypes::isIntegerTyped(v) || (v.isInt64() && v.asInt64() < 1) || !v.isUInt() || v.asUInt() < 1)
                return std::make_unique<InvalidValueError>(KEY_MAX_LEAF_POINTS);
            p->maxLeafPoints = v.asUInt();
        }
    }
    parameters = p;
    return nullptr;
}

SpatialDB::SpatialDB(std::filesystem::path file, std::unique_ptr<Geo::Octree::Reader> reader)
    : file_(std::move(file)), reader_(std::move(reader))
{
}

SpatialDB::~SpatialDB() = default;

std::uint64_t SpatialDB::getPointCount() const { return reader_->pointCount(); }

std::filesystem::path SpatialDatabase::fileIn(const std::filesystem::path& projectDirectory)
{
    return projectDirectory / DIRECTORY / FILE_NAME;
}

bool ScanDataRepository::hasSpatialDB() const
{
    const std::filesystem::path dir = directory();
    if (dir.empty())
        return false;
    std::error_code ec;
    // With the error code form, a file that cannot be examined counts as absent and nothing is
    // thrown.
    return std::filesystem::is_regular_file(SpatialDatabase::fileIn(dir), ec);
}

std::shared_ptr<SpatialDB> ScanDataRepository::getSpatialDB() const
{
    const std::filesystem::path dir = directory();
    if (dir.empty())
        return nullptr;
    const std::filesystem::path file = SpatialDatabase::fileIn(dir);
    std::error_code ec;
    // The time is read before the file is opened. If the file is replaced in between, the older
    // time is stored and the next call opens it again.
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec)
        return nullptr;
    std::lock_guard<std::mutex> lock(spatialMutex_);
    if (spatialDb_ && spatialDb_->file() == file && spatialTime_ == time)
        return spatialDb_;
    try {
        spatialDb_ = std::make_shared<SpatialDB>(file, Geo::Octree::Reader::open(file));
        spatialTime_ = time;
    } catch (const std::exception&) {
        // When opening throws, the assignment has not happened and the earlier reader would still
        // be cached. Clearing it makes this call return null and the next one try again.
        spatialDb_.reset();
    }
    return spatialDb_;
}

IOMessages::IOResult ScanDataRepository::createSpatialDB(const std::set<Uuid>& scanIds,
                                                         OctreeBuilderParameters& parameters,
                                                         std::shared_ptr<ICancelInfo> cancel)
{
    // A second build waits here until the first has returned.
    std::lock_guard<std::mutex> build(buildMutex_);
    const std::filesystem::path dir = directory();
    if (dir.empty() || !root_)
        return ProjectResults::NO_PROJECT;
    // A null `cancel` means that the build cannot be cancelled.
    const auto isCanceled = [&] { return cancel && cancel->isCanceled(); };

    // The scans, looked up under the model lock; their points are read
    // without it (each scan guards its own).
    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans;
    {
        AllocMainShared lock(context_.load());
        for (const Uuid& id : scanIds)
            if (auto scan = RV_1_1::dynamicCast<PtSetObject>(root_->find(id)))
                scans.push_back(scan);
    }
    try {
        const std::filesystem::path file = SpatialDatabase::fileIn(dir);
        std::filesystem::create_directories(file.parent_path());
        Geo::Octree::BuildParams params;
        params.minPointDistance = parameters.minPointDistance;
        // The parameters need not come from createFromJson, so a limit of zero is raised to one
        // here.
        params.maxLeafPoints = std::max<std::uint32_t>(1, parameters.maxLeafPoints);
        Geo::Octree::Builder builder(file, params);
        builder.setCancel(isCanceled);
        // Progress to the host's innermost bar: the scans are read in the
        // first half, the tree is built in the second.
        builder.setProgress([](double percent) { ProgressBar::report(50.0 + percent / 2.0); });
        std::size_t done = 0;
        std::vector<Eigen::Vector3f> points;
        std::vector<float> intensity;
        for (auto& scan : scans) {
            if (isCanceled())
                return CANCELED;
            // A scan read here only for the build is dropped again, so that
            // one scan's points are in memory at a time.
            const bool wasLoaded = scan->isLoaded();
            ErrorPtr error;
            std::shared_ptr<const ScanPoints> p = scan->points(&error);
            if (!p)
                return ProjectResults::READ_FAILED;
            // clear() keeps the allocated memory, so the buffers grow to the largest scan and are
            // reused for the others.
            points.clear();
            intensity.clear();
            points.reserve(p->points.size());
            intensity.reserve(p->points.size());
            for (const ScanPoint& q : p->points) {
                points.emplace_back(q.x, q.y, q.z);
                intensity.push_back(q.intensity);
            }
            // This reference has to go first; while it is held the shared points stay in memory
            // whatever unload does.
            p.reset();
            if (!wasLoaded)
                scan->unload(true);
            const Mat4 m = scan->getTransformation();
            // The points are passed as the scan stores them, with its transformation alongside as
            // a pose.
            builder.addPoints(points.data(), intensity.data(), points.size(), Geo::poseFromRowMajor(m.data()));
            // With four scans, finishing the second reports 25; a builder progress of 40 percent
            // later shows as 70.
            ProgressBar::report(50.0 * double(++done) / double(scans.size()));
        }
        // Swapping with empty vectors gives the memory back, which clear() would not do, before
        // finish() starts on the tree.
        std::vector<Eigen::Vector3f>().swap(points);
        std::vector<float>().swap(intensity);
        builder.finish();
    } catch (const Geo::Octree::Cancelled&) {
        return CANCELED;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it must be caught before the general handler,
        // which would report it as a failed write.
        return OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return ProjectResults::WRITE_FAILED;
    }
    std::lock_guard<std::mutex> lock(spatialMutex_);
    // The next getSpatialDB() opens the new file, even if its time equals the cached one. Callers
    // that still hold the old reader keep it alive through their shared_ptr.
    spatialDb_.reset();
    return ProjectResults::OK;
}

} // namespace Yx

#include "Host/cloud/SpatialSources.h"

#include <fstream>
#include <system_error>

#include "Geometry/octree/Octree.h"
#include "Host/model/Models.h"
#include "Host/model/PointSelection.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/project/SpatialDatabase.h"

namespace Yx {

namespace {

constexpr size_t kBatchRecords = 65536;

// The points of an octree file (Geometry/octree/Octree.h), read record by
// record in file order: every point is stored once, so the records are
// the whole cloud. Octree files hold positions and intensities only: no
// colour, and no normals (written as 0).
class OctreeFileSource : public PointSource {
public:
    OctreeFileSource(std::filesystem::path file, Mat4 transform) : file_(std::move(file)), transform_(transform) {}

    // Checks the file (its tables against its size) before anything is sent.
    ErrorPtr open()
    {
        try {
            auto reader = Geo::Octree::Reader::open(file_);
            count_ = reader->pointCount();
            const Eigen::Vector3d corner = reader->node(0).box.min();
            corner_[0] = corner.x();
            corner_[1] = corner.y();
            corner_[2] = corner.z();
        } catch (const std::exception& e) {
            return std::make_unique<ReadError>(file_.string(), e.what(), nullptr);
        }
        in_.open(file_, std::ios::binary);
        if (!in_)
            return std::make_unique<ReadError>(file_.string());
        in_.seekg(static_cast<std::streamoff>(Geo::Octree::HEADER_SIZE));
        return nullptr;
    }

    bool hasColor() const override { return false; }
    uint64_t exactCount() const override { return count_; }

    ErrorPtr next(std::vector<ExportPoint>& batch, bool) override
    {
        batch.clear();
        const uint64_t n = std::min<uint64_t>(kBatchRecords, count_ - read_);
        if (n == 0)
            return nullptr;
        records_.resize(n * 4);
        in_.read(reinterpret_cast<char*>(records_.data()), static_cast<std::streamsize>(n * 16));
        if (!in_)
            return std::make_unique<ReadError>(file_.string(), "the file ends before its points", nullptr);
        read_ += n;
        batch.resize(n);
        const Mat4& m = transform_;
        for (uint64_t i = 0; i < n; ++i) {
            const double x = corner_[0] + records_[4 * i], y = corner_[1] + records_[4 * i + 1],
                         z = corner_[2] + records_[4 * i + 2];
            ExportPoint& e = batch[i];
            e.x = m[0] * x + m[1] * y + m[2] * z + m[3];
            e.y = m[4] * x + m[5] * y + m[6] * z + m[7];
            e.z = m[8] * x + m[9] * y + m[10] * z + m[11];
            e.intensity = records_[4 * i + 3];
        }
        return nullptr;
    }

private:
    std::filesystem::path file_;
    Mat4 transform_;
    std::ifstream in_;
    uint64_t count_ = 0;
    uint64_t read_ = 0;
    double corner_[3] = {0, 0, 0};
    std::vector<float> records_;
};

std::unique_ptr<PointSource> openOctree(const std::filesystem::path& file, const Mat4& transform)
{
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec))
        return nullptr;
    auto source = std::make_unique<OctreeFileSource>(file, transform);
    if (source->open())
        return nullptr;
    return source;
}

// The points of a 3D selection's databases, in project coordinates. The
// databases show their points push-style; they are read one at a time when
// the previous one's points are all handed out, so that memory holds at
// most one database's points (each database reads its region whole anyway).
class SelectionSource : public PointSource {
public:
    explicit SelectionSource(std::vector<RV_1_1::SmartPtr<ScanPointOctDataBase>> databases)
        : databases_(std::move(databases))
    {
        // Colour only when every point comes from a scan's coloured point
        // file: spatial files and the project point cloud keep none.
        color_ = !databases_.empty();
        for (const auto& database : databases_) {
            const auto scan = database->getPtSetObject();
            std::error_code ec;
            if (database->getKind() != ScanPointOctDataBase::KIND_SCAN || !scan || !scan->hasColor() ||
                std::filesystem::is_regular_file(spatialFileOf(*scan), ec))
                color_ = false;
        }
    }

    bool hasColor() const override { return color_; }

    ErrorPtr next(std::vector<ExportPoint>& batch, bool) override
    {
        batch.clear();
        while (at_ >= pending_.size()) {
            std::vector<ExportPoint>().swap(pending_);
            at_ = 0;
            if (read_ == databases_.size())
                return nullptr;
            const uint16_t value = static_cast<uint16_t>(read_ + 1);
            const auto& database = databases_[read_++];
            ErrorPtr error = database->forEachPoint(value, [this](const SelectionPoint& p) {
                ExportPoint& e = pending_.emplace_back();
                e.x = p.pos.x;
                e.y = p.pos.y;
                e.z = p.pos.z;
                e.r = p.color[0];
                e.g = p.color[1];
                e.b = p.color[2];
                // The databases give an intensity only as the grey of the colour.
                e.intensity = static_cast<float>(p.color[0] + p.color[1] + p.color[2]) / (3.0f * 255.0f);
                return true;
            });
            if (error)
                return error;
        }
        const size_t n = std::min<size_t>(kBatchRecords, pending_.size() - at_);
        batch.assign(pending_.begin() + static_cast<std::ptrdiff_t>(at_),
                     pending_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return nullptr;
    }

private:
    std::vector<RV_1_1::SmartPtr<ScanPointOctDataBase>> databases_;
    size_t read_ = 0;
    std::vector<ExportPoint> pending_;
    size_t at_ = 0;
    bool color_ = false;
};

} // namespace

std::unique_ptr<PointSource> projectPointCloudSource(const std::shared_ptr<ScanDataRepository>& repository)
{
    if (!repository || !repository->hasSpatialDB())
        return nullptr;
    const std::shared_ptr<SpatialDB> database = repository->getSpatialDB();
    if (!database)
        return nullptr;
    // The project point cloud is stored in project coordinates.
    return openOctree(database->file(), identityMat4());
}

std::unique_ptr<PointSource> scanSpatialSource(PtSetObject& scan)
{
    // A processed scan's spatial file lies beside its point file (".qcl"),
    // in the scan's own frame.
    std::filesystem::path file = scan.getPointFile();
    if (file.empty())
        return nullptr;
    file.replace_extension(".qcl");
    return openOctree(file, scan.getTransformation());
}

std::unique_ptr<PointSource> selectionSource(ModelContext& context)
{
    // The caller holds the model lock: the selection and the scans'
    // placements are taken as they are now.
    auto* root = dynamic_cast<RootObject*>(context.root().get());
    if (!root)
        return nullptr;
    const auto selection = selection3dOfFormula(root->getCurrentSelectionFormula());
    const auto octree = selection ? selection->getOctreeSelection() : RV_1_1::SmartPtr<PtSelectionOctree>();
    if (!octree || octree->getDataBases().empty())
        return nullptr;
    std::vector<RV_1_1::SmartPtr<ScanPointOctDataBase>> databases(octree->getDataBases().begin(),
                                                                  octree->getDataBases().end());
    return std::make_unique<SelectionSource>(std::move(databases));
}

} // namespace Yx

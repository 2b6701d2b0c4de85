// The project point cloud as a spatial database of the 3D selection (kind 1):
// the points of the project's octree file inside the selection box.

#include <cmath>
#include <limits>

#include "Geometry/octree/Octree.h"
#include "Host/model/PointSelection.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/project/SpatialDatabase.h"

namespace Yx {

namespace {

// Rigid inverse of a row-major, column-vector matrix.
Mat4 inverseOf(const Mat4& m)
{
    Mat4 r = identityMat4();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 4 + j] = m[j * 4 + i];
    for (int i = 0; i < 3; ++i)
        r[i * 4 + 3] = -(r[i * 4 + 0] * m[3] + r[i * 4 + 1] * m[7] + r[i * 4 + 2] * m[11]);
    return r;
}

class ProjectCloudDataBase : public ScanPointOctDataBase {
public:
    ProjectCloudDataBase(std::shared_ptr<SpatialDB> db, const Mat4& frame, const SelectionBox& box)
        : ScanPointOctDataBase(KIND_PROJECT_POINT_CLOUD, {}, box), db_(std::move(db)), frame_(frame)
    {
    }

    ErrorPtr forEachPoint(uint16_t value, const std::function<bool(const SelectionPoint&)>& visit) const override
    {
        // The file holds the points in the root's frame; the box is in
        // project coordinates (the root's frame applied): the query takes
        // the box's corners back into the file's frame.
        const SelectionBox& box = *getBox();
        const Mat4 back = inverseOf(frame_);
        Eigen::AlignedBox3d query;
        for (int c = 0; c < 8; ++c) {
            const double p[3] = {c & 1 ? box.max[0] : box.min[0], c & 2 ? box.max[1] : box.min[1],
                                 c & 4 ? box.max[2] : box.min[2]};
            query.extend(Eigen::Vector3d(back[0] * p[0] + back[1] * p[1] + back[2] * p[2] + back[3],
                                         back[4] * p[0] + back[5] * p[1] + back[6] * p[2] + back[7],
                                         back[8] * p[0] + back[9] * p[1] + back[10] * p[2] + back[11]));
        }
        Geo::Octree::PointSet found;
        try {
            db_->reader().queryBox(query, -1, found);
        } catch (const std::exception&) {
            return std::make_unique<ReadError>(db_->file().string());
        }
        const Mat4& m = frame_;
        SelectionPoint out;
        out.value = value;
        for (size_t i = 0; i < found.size(); ++i) {
            const Eigen::Vector3f& q = found.points[i];
            out.pos.x = m[0] * q.x() + m[1] * q.y() + m[2] * q.z() + m[3];
            out.pos.y = m[4] * q.x() + m[5] * q.y() + m[6] * q.z() + m[7];
            out.pos.z = m[8] * q.x() + m[9] * q.y() + m[10] * q.z() + m[11];
            if (!box.contains(out.pos.x, out.pos.y, out.pos.z))
                continue;
            const float intensity = i < found.intensity.size() ? found.intensity[i] : 0.0f;
            const auto g = static_cast<uint8_t>(std::lround(std::clamp(intensity, 0.0f, 1.0f) * 255.0f));
            out.color[0] = out.color[1] = out.color[2] = g;
            if (!visit(out))
                break;
        }
        return nullptr;
    }

private:
    std::shared_ptr<SpatialDB> db_;
    Mat4 frame_;
};

RV_1_1::SmartPtr<ScanPointOctDataBase> makeCloudDataBase(const RootObject& root, const SelectionBox& box)
{
    ModelContext* ctx = findContextOf(&root);
    auto repository = ctx ? ctx->getScanDataRepository() : nullptr;
    if (!repository || !repository->hasSpatialDB())
        return {};
    auto db = repository->getSpatialDB();
    if (!db)
        return {};
    // The root's frame, row-vector form, as a column-vector matrix.
    const auto frame = root.getTransformation();
    Mat4 m{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i * 4 + j] = frame.m[j][i];
    return RV_1_1::SmartPtr<ScanPointOctDataBase>(new ProjectCloudDataBase(std::move(db), m, box));
}

const bool registered = (setProjectCloudDataBaseFactory(makeCloudDataBase), true);

} // namespace

} // namespace Yx

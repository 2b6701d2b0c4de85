#pragma once

// The 3D point selection of a project and the spatial databases it reads.
//
// The application's selection (the root's selection list: selected objects,
// and a selection box in project coordinates) is evaluated as a selection
// formula (PtSelectionFormula). Its result is a 3D selection (PtSelection3d)
// whose octree selection names the spatial databases to read:
//   kind 1  the project point cloud, read inside the selection box;
//   kind 2  one scan's points (every point of a selected scan; with a
//           selection box and no project point cloud, the scans' points
//           inside the box).
// Points are given in project coordinates: the scans' transformations and
// then the root's.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Host/base/Math.h"
#include "Host/model/ProjectObjects.h"

namespace RV_1_1 {

// A scan point: position, a 16-bit value and a colour (red, green, blue, alpha).
template <class V>
struct ScanPtColor {
    V pos;
    uint16_t value = 0;
    uint8_t color[4] = {0, 0, 0, 255};
};

} // namespace RV_1_1

namespace Yx {

using SelectionPoint = RV_1_1::ScanPtColor<RV_1_1::Vec3d<double>>;

// An axis-aligned box, bounds included.
struct SelectionBox {
    std::array<double, 3> min{}, max{};
    bool contains(double x, double y, double z) const
    {
        return x >= min[0] && x <= max[0] && y >= min[1] && y <= max[1] && z >= min[2] && z <= max[2];
    }
};

// The project-coordinate transformation of a scan: its transformation and
// then the root's frame (row-major, column vectors: p' = M p).
Mat4 projectTransformationOf(const PtSetObject& scan, const RootObject* root);

// A spatial database of points.
class ScanPointOctDataBase : public RV_1_1::RefCounted {
public:
    static constexpr int32_t KIND_PROJECT_POINT_CLOUD = 1;
    static constexpr int32_t KIND_SCAN = 2;

    int32_t getKind() const { return kind_; }
    // The scan of a kind 2 database; null otherwise.
    RV_1_1::SmartPtr<PtSetObject> getPtSetObject() const { return scan_; }
    // The region read; none: every point.
    const std::optional<SelectionBox>& getBox() const { return box_; }
    // The scanner's position in project coordinates; false when the
    // database has points of several scanners.
    virtual bool getOrigin(std::array<double, 3>& origin) const;
    // Shows every point of the region, in project coordinates, until
    // `visit` answers false (then false). `value` is put into each point's
    // 16-bit value. An error when the points cannot be read.
    virtual ErrorPtr forEachPoint(uint16_t value, const std::function<bool(const SelectionPoint&)>& visit) const = 0;

protected:
    ScanPointOctDataBase(int32_t kind, RV_1_1::SmartPtr<PtSetObject> scan, std::optional<SelectionBox> box)
        : kind_(kind), scan_(std::move(scan)), box_(box)
    {
    }

private:
    int32_t kind_;
    RV_1_1::SmartPtr<PtSetObject> scan_;
    std::optional<SelectionBox> box_;
};

// A scan's points: from its spatial file (the octree file that processing
// writes beside the point file, "<point file stem>.qcl"), or from its point
// file while it has none. Made under the model lock (it takes the scan's
// placement then).
class ScanFileDataBase : public ScanPointOctDataBase {
public:
    ScanFileDataBase(RV_1_1::SmartPtr<PtSetObject> scan, const RootObject* root, std::optional<SelectionBox> box);
    bool getOrigin(std::array<double, 3>& origin) const override;
    ErrorPtr forEachPoint(uint16_t value, const std::function<bool(const SelectionPoint&)>& visit) const override;

private:
    ErrorPtr forEachSpatialPoint(const std::filesystem::path& file, uint16_t value,
                                 const std::function<bool(const SelectionPoint&)>& visit) const;

    Mat4 toProject_;
};

using DataBaseSet = std::set<RV_1_1::SmartPtr<ScanPointOctDataBase>>;

// The spatial file of a scan (whether or not it exists); empty for a scan
// without a point file.
std::filesystem::path spatialFileOf(const PtSetObject& scan);

class PtSelectionOctree : public RV_1_1::RefCounted {
public:
    explicit PtSelectionOctree(DataBaseSet databases) : databases_(std::move(databases)) {}
    const DataBaseSet& getDataBases() const { return databases_; }

private:
    DataBaseSet databases_;
};

// A container of named fields (the in- and outputs of the host's formulas).
class FieldContainer : public AttrContainer {
public:
    // The field's index; -1 when there is none of that name.
    int getFieldIndex(const std::string& name) const;
    RV_1_1::SmartPtr<RV_1_1::RefCounted> getField(int index) const;
    int addField(const std::string& name, RV_1_1::SmartPtr<RV_1_1::RefCounted> value);

private:
    std::vector<std::pair<std::string, RV_1_1::SmartPtr<RV_1_1::RefCounted>>> fields_;
};

class PtSelection3d : public FieldContainer {
    RV_DECLARE_ROOT_CLASS(PtSelection3d)
public:
    explicit PtSelection3d(RV_1_1::SmartPtr<PtSelectionOctree> octree) : octree_(std::move(octree)) {}
    virtual ~PtSelection3d() = default;
    RV_1_1::SmartPtr<PtSelectionOctree> getOctreeSelection() const { return octree_; }

private:
    RV_1_1::SmartPtr<PtSelectionOctree> octree_;
};

namespace JobObjectInOut {
// The name of a formula's result in its output container.
inline const std::string RESULT_NAME = "Result";
} // namespace JobObjectInOut

// A selection formula: field 0 its input, field 1 its output container,
// whose field named JobObjectInOut::RESULT_NAME holds, as its field 0, the
// 3D selection.
class PtSelectionFormula : public FieldContainer {
public:
    // The formula whose result is that 3D selection.
    static RV_1_1::SmartPtr<PtSelectionFormula> of(RV_1_1::SmartPtr<PtSelection3d> selection);
};

// The 3D selection a formula holds as its result, or null.
RV_1_1::SmartPtr<PtSelection3d> selection3dOfFormula(const RV_1_1::SmartPtr<PtSelectionFormula>& formula);

// Makes the project point cloud's database (kind 1) of a root's project
// over a box; null when the project has none. The project store sets it
// when the library loads.
using ProjectCloudDataBaseFactory = RV_1_1::SmartPtr<ScanPointOctDataBase> (*)(const RootObject& root,
                                                                                const SelectionBox& box);
void setProjectCloudDataBaseFactory(ProjectCloudDataBaseFactory factory);

// The scans an object stands for in a selection: itself when it is a scan,
// the scans below it otherwise.
std::vector<RV_1_1::SmartPtr<PtSetObject>> selectedScans(const Object& object);

} // namespace Yx

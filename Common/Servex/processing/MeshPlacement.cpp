// Where a new mesh goes in the object tree: below a meshes folder under the
// common parent of the selected scans, or under the root for a selection of
// the project point cloud.

#include <cmath>

#include "Host/model/Layers.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/processing/MeshService.h"

namespace Yx {

namespace {

// The deepest object that holds every one of `objects` below it.
RV_1_1::SmartPtr<Object> firstCommonParent(const std::vector<RV_1_1::SmartPtr<PtSetObject>>& objects)
{
    if (objects.empty())
        return {};
    // Starts at the first object's parent and climbs until each object in turn is contained. For
    // scans in A/B and A/C it starts at B and moves up to A; objects handled earlier stay
    // contained, because climbing only widens the subtree. The result is null if the climb runs
    // past the top.
    Object* common = objects.front()->getParent();
    for (const auto& o : objects)
        while (common && !common->contains(o.get()))
            common = common->getParent();
    return RV_1_1::SmartPtr<Object>(common);
}

} // namespace

std::shared_ptr<DataBaseSet> MeshService::getDatabasesFromCurrentSelection(RV_1_1::SmartPtr<PtSelectionFormula> selection)
{
    // Null means there is no project, while a selection without an octree gives an empty set.
    if (!Models::theRoot(Models::CURRENT))
        return {};
    AllocMain lock(true, getModelContext(-1));
    auto databases = std::make_shared<DataBaseSet>();
    if (auto s3d = selection3dOfFormula(selection))
        if (auto octree = s3d->getOctreeSelection())
            *databases = octree->getDataBases();
    return databases;
}

// Returns null when there is no project, no database, or no selected scan below the root;
// createMesh reports that as an unexpected error.
RV_1_1::SmartPtr<Object> MeshService::getCommonParentForSelection(RV_1_1::SmartPtr<PtSelectionFormula> selection)
{
    auto databases = getDatabasesFromCurrentSelection(selection);
    if (!databases)
        return {};
    RV_1_1::SmartPtr<Object> root = Models::theRoot(Models::CURRENT);
    if (!root)
        return {};
    AllocMain lock(true, getModelContext(-1));
    if (databases->empty())
        return {};
    // The set is ordered by address: any database of the project point
    // cloud puts the mesh under the root.
    for (const auto& db : *databases)
        if (db->getKind() == ScanPointOctDataBase::KIND_PROJECT_POINT_CLOUD)
            return root;
    // Scans that are not below the root are left out, as they would push the common parent past
    // it.
    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans;
    for (const auto& db : *databases)
        if (db->getKind() == ScanPointOctDataBase::KIND_SCAN)
            if (auto scan = db->getPtSetObject(); scan && root->contains(scan.get()))
                scans.push_back(scan);
    return firstCommonParent(scans);
}

// Finds the folder by name and type among the direct children or creates it, so repeated meshing
// under one parent shares a folder.
RV_1_1::SmartPtr<Transform> MeshService::inquireMeshesFolder(const RV_1_1::SmartPtr<Object>& parent)
{
    if (!parent)
        return {};
    ModelContext* ctx = getModelContext(-1);
    AllocMain lock(true, ctx);
    const RV_1_1::String name = ObjNames::key(ObjNames::MESHES);
    for (const auto& child : parent->getChildren())
        if (child->getName() == name && dynamic_cast<Transform*>(child.get()))
            return RV_1_1::dynamicCast<Transform>(child);
    RV_1_1::SmartPtr<Transform> folder(new Transform(name));
    // Used when there is no context or layer manager; otherwise it is replaced by the id of the
    // layer named like the folder.
    int layer = 42;
    if (ctx && ctx->getLayerManager()) {
        // A negative id means that the layer does not exist yet, so it is added on first use.
        layer = ctx->getLayerManager()->getID(name);
        if (layer < 0)
            layer = ctx->getLayerManager()->addLayer(name);
    }
    // Attribute 3: the layer the folder is shown on.
    if (Attribute* attribute = folder->ensureAttribute(3))
        attribute->setValue(layer);
    folder->setName(name);
    // Tested before addChild, so a refusal leaves the tree as it was and the new folder is simply
    // dropped.
    if (parent->depth() + 1 > Object::MAX_TREE_DEPTH)
        return {};
    parent->addChild(RV_1_1::SmartPtr<Object>(folder.get()));
    if (folder->getParent() != parent.get())
        return {};
    if (ctx)
        ctx->setModified(true);
    return folder;
}

// Transposes the rotation and sets the translation to minus the transposed rotation times the old
// one, which is the inverse for rigid matrices only; check with isRigidTransform first. A quarter
// turn about z with translation (1,2,0) gets the translation (-2,1,0).
void invertRigidTransform(RV_1_1::Mat4d<double>& matrix)
{
    // Element of column c, row r at position 4c + r.
    auto at = [&matrix](int i) -> double& { return matrix.m[i / 4][i % 4]; };
    // Saved because the last loop overwrites these elements while it still needs all three.
    const double t[3] = {at(12), at(13), at(14)};
    for (int r = 0; r < 3; ++r)
        for (int c = r + 1; c < 3; ++c)
            std::swap(at(4 * c + r), at(4 * r + c));
    // Must follow the swaps, as it reads the rotation already transposed.
    for (int r = 0; r < 3; ++r)
        at(12 + r) = -(at(r) * t[0] + at(4 + r) * t[1] + at(8 + r) * t[2]);
}

// Accepts a rotation plus a shift, within EPS, and refuses scale, shear, projection and mirroring.
bool isRigidTransform(const RV_1_1::Mat4d<double>& matrix)
{
    auto at = [&matrix](int i) { return matrix.m[i / 4][i % 4]; };
    constexpr double EPS = 1e-6;
    // Needed for the translation above all, which no later test reads; a NaN would also slip
    // through the "> EPS" comparisons, since they are false for it.
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(at(i)))
            return false;
    if (std::abs(at(3)) > EPS || std::abs(at(7)) > EPS || std::abs(at(11)) > EPS || std::abs(at(15) - 1) > EPS)
        return false;
    // Columns must have length 1 and stand at right angles. A scale of 1.001 gives a dot product
    // of 1.002001 and is refused.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double dot = 0;
            for (int r = 0; r < 3; ++r)
                dot += at(4 * a + r) * at(4 * b + r);
            if (std::abs(dot - (a == b ? 1.0 : 0.0)) > EPS)
                return false;
        }
    // After the column test the determinant is close to 1 or -1; -1 means a mirrored frame.
    const double det = at(0) * (at(5) * at(10) - at(9) * at(6)) - at(4) * (at(1) * at(10) - at(9) * at(2))
        + at(8) * (at(1) * at(6) - at(5) * at(2));
    return det > 0;
}

} // namespace Yx

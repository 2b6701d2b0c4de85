/*
 * Accepts scan folders and scan managers as registration units, and finds objects in the tree by
 * uuid or by common ancestor. The class check is made once, in create, so the other methods need
 * only test whether folder_ is set.
 */
#include "Host/processing/RegistrationFolderInterface.h"

#include <algorithm>

#include "Host/model/ProjectObjects.h"

namespace Yx {

RegistrationFolderInterface RegistrationFolderInterface::create(const RV_1_1::SmartPtr<Object>& folder)
{
    RegistrationFolderInterface result;
    // Null or an object of another class leaves folder_ empty, and isUsable then returns false.
    if (folder && (folder->getClassType().isDerivedFrom(PtSetFolder::Class()) ||
                   folder->getClassType().isDerivedFrom(ScanManager::Class())))
        result.folder_ = folder;
    return result;
}

bool RegistrationFolderInterface::isCluster() const
{
    if (!folder_)
        return false;
    if (folder_->getClassType().isDerivedFrom(ScanManager::Class()))
        return true;
    // Direct children alone count; a scan manager deeper down does not make this folder a cluster.
    const auto& children = folder_->getChildren();
    return std::any_of(children.begin(), children.end(),
                       [](const RV_1_1::SmartPtr<Object>& c) { return c->getClassType().isDerivedFrom(ScanManager::Class()); });
}

RV_1_1::VisitorCore::VisitResult FindObject::visit(Object* object)
{
    if (object && object->getUuid() == uuid_) {
        match_ = object;
        return RV_1_1::VisitorCore::STOP;
    }
    return RV_1_1::VisitorCore::GO_ON;
}

Object* getFirstCommonParent(const std::vector<Object*>& objects)
{
    if (objects.empty() || !objects.front())
        return nullptr;
    for (Object* candidate = objects.front(); candidate; candidate = candidate->getParent()) {
        const bool holdsAll = std::all_of(objects.begin(), objects.end(),
                                          [candidate](const Object* o) { return o && candidate->contains(o); });
        // A listed object is passed over as the answer: for a folder and a scan inside it, both
        // listed, the result lies above the folder.
        if (holdsAll && std::find(objects.begin(), objects.end(), candidate) == objects.end())
            return candidate;
    }
    return nullptr;
}

} // namespace Yx

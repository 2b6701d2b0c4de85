#pragma once

// The host's registration view of a scan folder, and the small tools that
// registration requests use on the object tree.

#include <cstdint>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Host/base/Visitor.h"
#include "Host/model/Models.h"

namespace Yx {

// A folder as a registration unit. Usable when it has a folder (a scan
// folder, or a scan manager at the top of the scans); a cluster when the
// folder has a scan manager.
class RegistrationFolderInterface {
public:
    // From a scan folder or a scan manager; otherwise not usable.
    static RegistrationFolderInterface create(const RV_1_1::SmartPtr<Object>& folder);

    bool isUsable() const { return static_cast<bool>(folder_); }
    bool isCluster() const;
    const RV_1_1::SmartPtr<Object>& folder() const { return folder_; }

private:
    RV_1_1::SmartPtr<Object> folder_;
};

// Finds the object of one uuid in a walk (getMatch: null when none).
class FindObject : public RV_1_1::GeneralVisitor<Object> {
public:
    FindObject(const Uuid& uuid, uint32_t minDepth, uint32_t maxDepth)
        : GeneralVisitor(minDepth, maxDepth), uuid_(uuid) {}
    RV_1_1::VisitorCore::VisitResult visit(Object* object) override;
    Object* getMatch() const { return match_; }

private:
    Uuid uuid_;
    Object* match_ = nullptr;
};

// The nearest object that holds (or is) every object of the list; null for
// an empty list or objects of different trees.
Object* getFirstCommonParent(const std::vector<Object*>& objects);

} // namespace Yx

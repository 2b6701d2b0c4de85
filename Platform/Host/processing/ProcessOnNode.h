#pragma once

// Processing a scan on a compute node: the work directory below the project
// is prepared, the worker program runs in a process of its own, and its
// result is merged back into the open project. A failed, canceled or killed
// worker leaves the project's files and tree as they were.

#include <filesystem>
#include <memory>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/model/ProjectObjects.h"
#include "Zeduvo/Errors.h"

namespace Yx {
class ICancelInfo;
}

namespace Yx::ProcessOnNode {

// The worker's error file as the run's error: its JSON, exactly as written.
class ProcessOnNodeError : public IError {
public:
    explicit ProcessOnNodeError(Json::Value value) : value_(std::move(value)) {}
    Json::Value toJson() const override { return value_; }

private:
    Json::Value value_;
};

// Processes the scan of the current project with the worker program
// (NodeProcess::resolveRunner); `settings` is the settings' JSON form. The
// worker's files go to <project>/Processing/<safe name>-<uuid>/, which is
// emptied before and removed after the run; its log and error file are kept
// in <project>/LogFiles/ as <safe name>.txt and <safe name>-error.json.
ErrorPtr processOnNode(RV_1_1::SmartPtr<PtSetObject>& scan, bool force, const Json::Value& settings,
                       const std::shared_ptr<ICancelInfo>& cancel);

// Merges the worker's result in `workDirectory` into the scan: its point
// file replaces the scan's (moved beside it under a temporary name, then
// renamed over it), its new children join the scan's and the scan's earlier
// targets that the result no longer has leave. Files the result names outside
// the work directory are refused. Nothing changes when it fails.
ErrorPtr importScanFromProject(RV_1_1::SmartPtr<PtSetObject>& scan, const std::filesystem::path& workDirectory);

// Moves the objects below `newer` that `older` lacks (by uuid) into `older`
// with their subtrees; for objects both have, only their own new
// descendants. The children are listed before any is moved, so none is skipped.
void mergeTreeDiff(const RV_1_1::SmartPtr<Object>& newer, const RV_1_1::SmartPtr<Object>& older);
// The child of `older` with `child`'s uuid, or null after moving `child` there.
RV_1_1::SmartPtr<Object> addChildToOldIfNotExisting(const RV_1_1::SmartPtr<Object>& older,
                                                    const RV_1_1::SmartPtr<Object>& child);

// Node runs between their start and their end (for tests and the log).
int runningNodes();

} // namespace Yx::ProcessOnNode

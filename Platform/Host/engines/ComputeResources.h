#pragma once

#include <map>
#include <mutex>

#include "Host/base/Uuid.h"

namespace Yx {

// Admission control for compute-heavy work: allocations are tracked against
// a budget (units of the estimates; default from setDefaultBudget).
class ComputeResourcesManager {
public:
    ComputeResourcesManager();
    explicit ComputeResourcesManager(int budget);

    // Accepts and records the allocation when it fits the remaining budget.
    // An amount of 0 or less always fits. A second allocation under the same
    // id replaces the first.
    bool trackAllocation(const Uuid& id, int amount);
    void untrackAllocation(const Uuid& id);

    int getBudget() const;
    void setBudget(int budget);
    int getAllocated() const;

    // Budget given to managers created by the default constructor.
    static void setDefaultBudget(int budget);
    static int getDefaultBudget();

private:
    mutable std::mutex mutex_;
    int budget_;
    std::map<Uuid, int> allocations_;
};

// Keeps the host's automatic project saving off while at least one blocker lives.
class AutoSaveBlocker {
public:
    AutoSaveBlocker();
    ~AutoSaveBlocker();
    AutoSaveBlocker(const AutoSaveBlocker&) = delete;
    AutoSaveBlocker& operator=(const AutoSaveBlocker&) = delete;

    static bool isAutoSaveBlocked();
    static int activeBlockers();
};

} // namespace Yx

#pragma once

#include <map>
#include <mutex>

#include "Host/base/Uuid.h"

namespace Yx {

// Admission control for compute-heavy work: allocations are tracked against
// a budget. The job kinds estimate megabytes of memory, so the default
// budget is the machine's physical memory in MB less what the application
// keeps for itself (RESERVED_MB, but never more than half the memory).
class ComputeResourcesManager {
public:
    static constexpr int RESERVED_MB = 2048;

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

    // Budget given to managers created by the default constructor: the
    // machine's budget until setDefaultBudget sets another (tests do).
    static void setDefaultBudget(int budget);
    static int getDefaultBudget();
    // Physical memory in MB less the application's reserve.
    static int machineBudget();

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

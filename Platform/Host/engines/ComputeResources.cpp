#include "Host/engines/ComputeResources.h"

#include <atomic>

namespace Yx {

namespace {
std::atomic<int> defaultBudget{100};
std::atomic<int> autoSaveBlockers{0};
}

ComputeResourcesManager::ComputeResourcesManager() : budget_(defaultBudget.load()) {}

ComputeResourcesManager::ComputeResourcesManager(int budget) : budget_(budget) {}

bool ComputeResourcesManager::trackAllocation(const Uuid& id, int amount)
{
    std::lock_guard<std::mutex> lock(mutex_);
    long long others = 0;
    for (const auto& [key, value] : allocations_)
        if (key != id)
            others += value;
    if (amount > 0 && others + amount > budget_)
        return false; // refused: an earlier allocation under this id stays as it was
    // A negative amount is admitted like 0; counting it would enlarge the budget for others.
    allocations_[id] = amount > 0 ? amount : 0;
    return true;
}

void ComputeResourcesManager::untrackAllocation(const Uuid& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allocations_.erase(id);
}

int ComputeResourcesManager::getBudget() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_;
}

void ComputeResourcesManager::setBudget(int budget)
{
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = budget;
}

int ComputeResourcesManager::getAllocated() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    long long total = 0;
    for (const auto& entry : allocations_)
        total += entry.second;
    return static_cast<int>(total);
}

void ComputeResourcesManager::setDefaultBudget(int budget)
{
    defaultBudget.store(budget);
}

int ComputeResourcesManager::getDefaultBudget()
{
    return defaultBudget.load();
}

AutoSaveBlocker::AutoSaveBlocker()
{
    autoSaveBlockers.fetch_add(1);
}

AutoSaveBlocker::~AutoSaveBlocker()
{
    autoSaveBlockers.fetch_sub(1);
}

bool AutoSaveBlocker::isAutoSaveBlocked()
{
    return autoSaveBlockers.load() > 0;
}

int AutoSaveBlocker::activeBlockers()
{
    return autoSaveBlockers.load();
}

} // namespace Yx

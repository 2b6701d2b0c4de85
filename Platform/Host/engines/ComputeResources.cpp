/*
 * Admits or refuses work by summing the amounts recorded per id against a budget, and counts the
 * live auto-save blockers. Each manager guards its budget and its map with its own mutex, while
 * the default budget and the blocker count are process-wide atomics. A default set later reaches
 * only managers constructed afterwards, since the constructor copies it.
 */
#include "Host/engines/ComputeResources.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace Yx {

namespace {
// Used when the machine's memory cannot be read.
constexpr long long FALLBACK_MEMORY_MB = 4096;

std::atomic<bool> defaultBudgetSet{false};
std::atomic<int> defaultBudget{0};
std::atomic<int> autoSaveBlockers{0};

long long physicalMemoryMB()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return FALLBACK_MEMORY_MB;
    return static_cast<long long>(pages) * pageSize / (1024 * 1024);
}
} // namespace

ComputeResourcesManager::ComputeResourcesManager() : budget_(getDefaultBudget()) {}

ComputeResourcesManager::ComputeResourcesManager(int budget) : budget_(budget) {}

bool ComputeResourcesManager::trackAllocation(const Uuid& id, int amount)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The id's own earlier amount is left out because the new one replaces it: with a budget of
    // 100 and 60 held by this id alone, 90 still fits.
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
    // Nothing is evicted when the budget drops below what is allocated; only later positive
    // requests are refused.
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
    // Value first, flag second, so a reader that sees the flag also sees the value.
    defaultBudgetSet.store(true);
}

int ComputeResourcesManager::getDefaultBudget()
{
    return defaultBudgetSet.load() ? defaultBudget.load() : machineBudget();
}

int ComputeResourcesManager::machineBudget()
{
    const long long memory = physicalMemoryMB();
    // With 16384 MB the reserve is 2048 and 14336 remain; with 3000 MB half is less, so 1500
    // remain.
    const long long budget = memory - std::min<long long>(RESERVED_MB, memory / 2);
    return static_cast<int>(std::min<long long>(budget, std::numeric_limits<int>::max()));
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

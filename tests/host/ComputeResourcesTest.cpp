#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Host/engines/ComputeResources.h"

using Yx::ComputeResourcesManager;
using Yx::Uuid;

TEST(ComputeResourcesTest, AllocationsAreAdmittedWithinTheBudget)
{
    ComputeResourcesManager manager(100);
    const Uuid a = Uuid::generate(), b = Uuid::generate(), c = Uuid::generate();
    EXPECT_TRUE(manager.trackAllocation(a, 60));
    EXPECT_FALSE(manager.trackAllocation(b, 41));
    EXPECT_TRUE(manager.trackAllocation(b, 40)); // exactly fills the budget
    EXPECT_EQ(manager.getAllocated(), 100);
    EXPECT_TRUE(manager.trackAllocation(c, 0));  // nothing asked: always fits
    EXPECT_TRUE(manager.trackAllocation(c, -5)); // and does not free budget for others
    EXPECT_EQ(manager.getAllocated(), 100);

    // Same id replaces: a shrinks to 10, then may grow back to 60 but not beyond.
    EXPECT_TRUE(manager.trackAllocation(a, 10));
    EXPECT_EQ(manager.getAllocated(), 50);
    EXPECT_FALSE(manager.trackAllocation(a, 61));
    EXPECT_EQ(manager.getAllocated(), 50); // a refused replacement keeps the earlier one
    EXPECT_TRUE(manager.trackAllocation(a, 60));

    manager.untrackAllocation(b);
    manager.untrackAllocation(Uuid::generate()); // unknown id: nothing happens
    EXPECT_EQ(manager.getAllocated(), 60);
    EXPECT_TRUE(manager.trackAllocation(b, 40));
    EXPECT_FALSE(manager.trackAllocation(Uuid::generate(), 1));
}

// MemTotal of /proc/meminfo in MB, 0 when it cannot be read.
long long memTotalMB()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long long kB = 0;
    while (meminfo >> key) {
        if (key == "MemTotal:" && meminfo >> kB)
            return kB / 1024;
        meminfo.ignore(4096, '\n');
    }
    return 0;
}

TEST(ComputeResourcesTest, DefaultBudgetIsThePhysicalMemoryLessTheReserve)
{
    const long long memory = memTotalMB();
    ASSERT_GT(memory, 0);
    // The reserve is at most half the memory (machines of 4 GB or less).
    const long long reserve = std::min<long long>(ComputeResourcesManager::RESERVED_MB, memory / 2);
    ComputeResourcesManager manager;
    EXPECT_NEAR(manager.getBudget(), memory - reserve, 1);
    EXPECT_EQ(ComputeResourcesManager::getDefaultBudget(), manager.getBudget());
    // A scan-processing estimate of several hundred MB fits.
    EXPECT_TRUE(manager.trackAllocation(Uuid::generate(), 500));
}

TEST(ComputeResourcesTest, DefaultBudgetAndAutoSaveBlocker)
{
    const int saved = ComputeResourcesManager::getDefaultBudget();
    ComputeResourcesManager::setDefaultBudget(3);
    ComputeResourcesManager small;
    ComputeResourcesManager::setDefaultBudget(saved);
    EXPECT_EQ(small.getBudget(), 3);
    EXPECT_FALSE(small.trackAllocation(Uuid::generate(), 4));

    const int before = Yx::AutoSaveBlocker::activeBlockers();
    {
        Yx::AutoSaveBlocker one, two;
        EXPECT_TRUE(Yx::AutoSaveBlocker::isAutoSaveBlocked());
        EXPECT_EQ(Yx::AutoSaveBlocker::activeBlockers(), before + 2);
    }
    EXPECT_EQ(Yx::AutoSaveBlocker::activeBlockers(), before);
}

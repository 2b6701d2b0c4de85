#pragma once

#include <cstdint>
#include <mutex>

namespace Yx {

// A re-entrant lock with a count of the entries held through guards.
struct CriticalSection {
    explicit CriticalSection(unsigned spinCount = 4000) : spinCount(spinCount) {}
    std::recursive_mutex section;
    unsigned spinCount;
    int32_t depth = 0;
};

// Scoped entry of a critical section (mode 1 enters at construction).
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& owner);
    ~CriticalSectionGuard();
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSection* owner_;
    int32_t mode_;
    bool holds_;
};

} // namespace Yx

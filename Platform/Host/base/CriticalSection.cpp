/*
 * Enters a recursive mutex at construction and leaves it at destruction, changing the depth count
 * only while the mutex is held.
 */
#include "Host/base/CriticalSection.h"

namespace Yx {

CriticalSectionGuard::CriticalSectionGuard(CriticalSection& owner) : owner_(&owner), mode_(1), holds_(false)
{
    owner_->section.lock();
    ++owner_->depth;
    holds_ = true;
}

CriticalSectionGuard::~CriticalSectionGuard()
{
    if (holds_ && (mode_ == 0 || mode_ == 1)) {
        --owner_->depth;
        owner_->section.unlock();
    }
    holds_ = false;
}

} // namespace Yx

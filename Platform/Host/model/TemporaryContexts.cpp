#include "Host/model/Models.h"

namespace Yx {

uint32_t Models::newContext(const RV_1_1::String& /*name*/, bool /*flag1*/, bool /*flag2*/, uint64_t /*threadId*/)
{
    auto context = std::make_unique<ModelContext>();
    std::lock_guard<std::mutex> lock(contextsMutex_);
    if (nextTemporary_ == NO_CONTEXT)
        return NO_CONTEXT;
    const uint32_t index = nextTemporary_++;
    temporary_.emplace(index, std::move(context));
    return index;
}

bool Models::rmContext(uint32_t index)
{
    std::unique_lock<std::mutex> lock(contextsMutex_);
    auto it = temporary_.find(index);
    if (it == temporary_.end())
        return false;
    // Destroyed outright (outside the lock): such a context is never current
    // and never listed, so only its maker holds it, and a request that
    // makes one per call must not keep them all.
    std::unique_ptr<ModelContext> removed = std::move(it->second);
    temporary_.erase(it);
    lock.unlock();
    removed.reset();
    return true;
}

size_t Models::temporaryContextCount() const
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    return temporary_.size();
}

void ModelContext::setScanDataRepository(std::shared_ptr<ScanDataRepository> repository)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    repository_ = std::move(repository);
}

void ModelContext::setFilePath(const RV_1_1::String& path)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    filePath_ = path;
}

RV_1_1::String ModelContext::getFilePath() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return filePath_;
}

} // namespace Yx

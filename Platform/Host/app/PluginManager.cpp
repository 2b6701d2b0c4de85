/*
 * Keeps a process-wide manager pointer, which starts at a built-in instance and is swapped
 * atomically, and a mutex-guarded plug-in list.
 */
#include "Host/app/PluginManager.h"

namespace Yx {

namespace {
PluginManager defaultManager;
std::atomic<PluginManager*> current{&defaultManager};
}

PluginManager* PluginManager::the()
{
    return current.load();
}

void PluginManager::setThe(PluginManager* manager)
{
    current.store(manager);
}

} // namespace Yx

namespace Yx {

unsigned PluginManager::getPluginCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned>(plugins_.size());
}

std::shared_ptr<const Plugin> PluginManager::getPlugin(unsigned index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The bound is tested under the same lock as the read, so a stale index gives null.
    return index < plugins_.size() ? plugins_[index] : nullptr;
}

void PluginManager::addPlugin(std::shared_ptr<const Plugin> plugin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    plugins_.push_back(std::move(plugin));
}

} // namespace Yx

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

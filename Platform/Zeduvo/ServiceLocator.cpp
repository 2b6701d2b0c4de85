/*
 * Defines the shared registry and empties it.
 */
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

std::map<std::type_index, std::shared_ptr<IService>> ServiceLocator::services;
std::mutex ServiceLocator::mutex;

void ServiceLocator::clear()
{
    // Outlives the lock below, so services are released after unlocking and their destructors may
    // use the locator.
    std::map<std::type_index, std::shared_ptr<IService>> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.swap(services);
    }
}

} // namespace Yx

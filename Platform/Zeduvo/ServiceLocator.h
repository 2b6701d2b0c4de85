#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "Zeduvo/IService.h"

namespace Yx {

// Process-wide registry of services, keyed by the interface they were
// registered for. One service per interface; every access holds the mutex
// for the map operation only.
class ServiceLocator {
public:
    static std::map<std::type_index, std::shared_ptr<IService>> services;
    static std::mutex mutex;

    template <class I>
    static std::shared_ptr<I> getService()
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = services.find(std::type_index(typeid(I)));
        if (it == services.end())
            return {};
        // The entry was stored from a pointer to I, so the cast back is exact.
        return std::static_pointer_cast<I>(it->second);
    }

    template <class I>
    static bool registerService(std::shared_ptr<I> service)
    {
        if (!service)
            return false;
        std::shared_ptr<IService> replaced = std::static_pointer_cast<IService>(std::move(service));
        {
            std::lock_guard<std::mutex> lock(mutex);
            services[std::type_index(typeid(I))].swap(replaced);
        }
        // A replaced service is released outside the lock: its destructor may
        // wait for work that itself looks services up.
        return true;
    }

    template <class I>
    static bool unregisterService()
    {
        std::shared_ptr<IService> released;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = services.find(std::type_index(typeid(I)));
            if (it == services.end())
                return false;
            released = std::move(it->second);
            services.erase(it);
        }
        // The service is released outside the lock: its destructor may use the locator.
        return true;
    }

    // Removes every entry; for tests and for the host's final shut-down.
    static void clear();
};

} // namespace Yx

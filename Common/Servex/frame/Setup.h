#pragma once

#include "Host/base/Module.h"

// Load and unload of the library. On Linux the host calls the entry itself
// right after loading the shared library and before unloading it.
enum ServexLoadReason : unsigned long {
    DLL_PROCESS_DETACH = 0,
    DLL_PROCESS_ATTACH = 1,
    DLL_THREAD_ATTACH = 2,
    DLL_THREAD_DETACH = 3,
};

// `instance` is any address inside the loaded library (null: this library);
// returns false when the load must be refused.
extern "C" bool DllMain(void* instance, unsigned long reason, void* reserved);

// The library's module object: its location and resources.
RV_1_1::Module& getLibraryModule();

namespace Yx {

// Creates and registers the library's services, in their fixed order.
void setupServexServices();
// Removes the cloud import service from the service locator.
void unregisterServexServices();
// Registers the route table with the routing service.
void setupServexRoutes();
// Registers the job types with the job service.
void setupServexJobs();
// Unregisters the job types again.
void unregisterServexJobs();

} // namespace Yx

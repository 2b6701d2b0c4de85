#include "Servex/frame/Setup.h"

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Host/services/HtmlWindowService.h"
#include "Host/services/ScanDataRepositoryService.h"
#include "Host/services/TiledScanMapService.h"
#include "Servex/cloud/CloudImportService.h"
#include "Servex/cloud/TesselLoginService.h"
#include "Servex/cloud/TesselUploadService.h"
#include "Servex/devices/OnSiteCompService.h"
#include "Servex/frame/ChannelService.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/JobService.h"
#include "Servex/frame/NotificationService.h"
#include "Servex/frame/RoutingService.h"
#include "Servex/frame/StatusBarService.h"
#include "Servex/frame/UiModuleService.h"
#include "Servex/processing/MovingObjectsFilterHttpJob.h"
#include "Servex/processing/MeshService.h"
#include "Servex/processing/PPCService.h"
#include "Servex/processing/RegistrationHttpJobs.h"
#include "Servex/processing/RegistrationService.h"
#include "Servex/processing/ScanProcessingHttpJob.h"
#include "Servex/projects/ImportService.h"
#include "Servex/projects/ProjectsService.h"
#include "Servex/shell/AppsService.h"
#include "Servex/shell/HtmlToPdfService.h"
#include "Servex/shell/NewsService.h"
#include "Servex/views/VRService.h"
#include "Servex/views/ViewService.h"
#include "Servex/shell/SettingsService.h"
#include "Servex/views/PointCloudVisibilityService.h"
#include "Zeduvo/ServiceLocator.h"

namespace {

// This library's record among the application's extension modules: it
// links the library's resources into the application's while loaded.
struct ExtensionModuleRecord {
    bool initialized = false;
    void* moduleHandle = nullptr;
    const RV_1_1::Module* resourceModule = nullptr;
};

ExtensionModuleRecord extensionModule;

// The object that keeps the library's resources joined to the application's.
class LibraryResourceLink {
public:
    explicit LibraryResourceLink(ExtensionModuleRecord& record) : record_(record)
    {
        record_.resourceModule = &getLibraryModule();
    }
    ~LibraryResourceLink() { record_.resourceModule = nullptr; }

private:
    ExtensionModuleRecord& record_;
};

LibraryResourceLink* resourceLink = nullptr;

// Address inside this library, used to find its file when the host passes none.
void anchor() {}

bool initExtensionModule(ExtensionModuleRecord& record, void* handle)
{
    record = ExtensionModuleRecord{};
    record.moduleHandle = handle;
    record.initialized = true;
    return true;
}

void termExtensionModule(ExtensionModuleRecord& record)
{
    record = ExtensionModuleRecord{};
}

bool attach(void* instance)
{
    Dl_info info{};
    const void* address = instance ? instance : reinterpret_cast<const void*>(&anchor);
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return false;
    if (!getLibraryModule().internalInit(std::filesystem::absolute(info.dli_fname)))
        return false;
    if (!initExtensionModule(extensionModule, info.dli_fbase))
        return false;
    resourceLink = new (std::nothrow) LibraryResourceLink(extensionModule);
    return resourceLink != nullptr;
}

void detach()
{
    delete resourceLink;
    resourceLink = nullptr;
    termExtensionModule(extensionModule);
    getLibraryModule().internalTerm();
}

template <class Interface, class Service>
void createAndRegister()
{
    Yx::ServiceLocator::registerService<Interface>(std::make_shared<Service>());
}

} // namespace

extern "C" bool DllMain(void* instance, unsigned long reason, void*)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return attach(instance);
    case DLL_PROCESS_DETACH:
        detach();
        return true;
    default:
        return true;
    }
}

RV_1_1::Module& getLibraryModule()
{
    // Constructed once, thread-safely, on first use; destroyed at exit.
    static RV_1_1::Module module;
    return module;
}

namespace Yx {

void setupServexServices()
{
    // The fixed order of creation; each service is registered before the
    // next one is created.
    createAndRegister<ITesselLoginService, TesselLoginService>();
    createAndRegister<ICloudImportService, CloudImportService>();
    createAndRegister<ITesselUploadService, TesselUploadService>();
    createAndRegister<IKavenRoutingService, RoutingService>();
    createAndRegister<IViewService, ViewService>();
    createAndRegister<IRegistrationService, RegistrationService>();
    createAndRegister<INotificationService, NotificationService>();
    createAndRegister<IHttpService, HttpService>();
    createAndRegister<IProjectsService, ProjectsService>();
    createAndRegister<ISettingsService, SettingsService>();
    createAndRegister<IAppsService, AppsService>();
    createAndRegister<IImportService, ImportService>();
    createAndRegister<IMeshService, MeshService>();
    createAndRegister<IOnSiteCompService, OnSiteCompService>();
    createAndRegister<IJobService, JobService>();
    createAndRegister<IHtmlToPdfService, HtmlToPdfService>();
    createAndRegister<ITiledScanMapService, TiledScanMapService>();
    createAndRegister<IScanDataRepositoryService, ScanDataRepositoryService>();
    createAndRegister<IPPCService, PPCService>();
    createAndRegister<INewsService, NewsService>();
    createAndRegister<IVRService, VRService>();
    createAndRegister<IHtmlWindowService, HtmlWindowService>();
    // The channel service hands out channels that refer back to it, so it
    // must live in a shared pointer from the start.
    createAndRegister<IChannelService, ChannelService>();
    createAndRegister<IUiModuleService, UiModuleService>();
    createAndRegister<IPcVisibilityService, PcVisibilityService>();
    createAndRegister<IStatusBarService, StatusBarService>();
}

void unregisterServexServices()
{
    // Only the cloud import service leaves the locator at shut-down; every
    // other service stays registered until the process ends.
    ServiceLocator::unregisterService<ICloudImportService>();
}

namespace {

struct JobTypeRow {
    const char* name;
    IJobService::JobFunctions functions;
};

// The job types the library registers, in registration order.
std::vector<JobTypeRow> jobTypes()
{
    return {
        {"MovingObjectsFilterHttpJob", {MovingObjectsFilterHttpJob::perform, {}, {}}},
        {ScanProcessingHttpJob::JOB_TYPE,
         {ScanProcessingHttpJob::perform, ScanProcessingHttpJob::resourceEstimate, ScanProcessingHttpJob::startupDelay}},
        {"PairwiseRegistrationHttpJob", {PairwiseRegistrationHttpJob::perform, {}, {}}},
        {"ClusterRegistrationHttpJob", {ClusterRegistrationHttpJob::perform, {}, {}}},
    };
}

} // namespace

void setupServexJobs()
{
    auto jobs = ServiceLocator::getService<IJobService>();
    if (!jobs)
        return;
    for (auto& row : jobTypes()) {
        // The result is dropped: set-up reports nothing.
        jobs->registerJob(row.name, row.functions.perform, row.functions.resourceEstimate,
                          row.functions.startupDelay);
    }
}

void unregisterServexJobs()
{
    auto jobs = ServiceLocator::getService<IJobService>();
    if (!jobs)
        return;
    for (const auto& row : jobTypes())
        jobs->unregisterJob(row.name);
}

} // namespace Yx

/*
 * Builds a complete in-process host for a test and takes it apart again. The constructor settles
 * the folders, creates the runtime, attaches the library, registers services, routes and jobs,
 * opens a project if one is given, and starts the server last, so that requests meet a finished
 * set-up. The destructor unregisters jobs and services, stops the server, detaches the library and
 * only then drops the runtime and the data directory.
 */
#include "support/ServexHost.h"

#include <stdexcept>
#include <string>
#include <unistd.h>

#include "Host/app/AppInterface.h"
#include "Host/base/FileSystem.h"
#include "Host/engines/HtmlToPdf.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/NotificationService.h"
#include "Servex/frame/RoutingService.h"
#include "Servex/frame/Setup.h"
#include "Zeduvo/ServiceLocator.h"

namespace fs = std::filesystem;

namespace testsupport {

ServexHost::ServexHost(Options options, Yx::HostRuntime::Options hostOptions)
{
    // Numbers the hosts of one process so that their folders differ: process 4711 gets
    // servex-host-4711-1, then servex-host-4711-2.
    static int counter = 0;
    ownDataDir_ = hostOptions.dataDir.empty();
    dataDir_ = ownDataDir_ ? fs::temp_directory_path() /
                                 ("servex-host-" + std::to_string(::getpid()) + "-" + std::to_string(++counter))
                           : hostOptions.dataDir;
    if (ownDataDir_)
        fs::remove_all(dataDir_); // one left by an earlier program with the same process id
    fs::create_directories(dataDir_ / "resources");
    if (options.resources.empty())
        options.resources = dataDir_ / "resources";

    programDir_ = options.programDir.empty() ? dataDir_ / "program" : options.programDir;
    fs::create_directories(programDir_);
    hostOptions.programDir = programDir_;
    hostOptions.appName = options.appName;
    hostOptions.dataDir = dataDir_;
    hostOptions.configDir = options.configDir.empty() ? dataDir_ / "config" : options.configDir;
    runtime_ = std::make_unique<Yx::HostRuntime>(hostOptions);
    // As the host program does: announced events become notifications.
    runtime_->setNotificationPoster([](std::shared_ptr<const Yx::BaseNotification> notification) {
        // The service is looked up for each notification, so one announced while no service is
        // registered is dropped.
        if (auto notifications = Yx::ServiceLocator::getService<Yx::INotificationService>())
            notifications->sendNotification(std::move(notification));
    });

    if (!DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr))
        throw std::runtime_error("library refused to load");
    Yx::setupServexServices();
    Yx::setupServexRoutes();
    Yx::setupServexJobs();
    if (!options.project.empty()
        && runtime_->app().openProject(RV_1_1::fromPath(options.project)) != 0)
        throw std::runtime_error("cannot open the project " + options.project.string());

    Yx::HtmlToPdf::setResourceDirectory(options.resources);
    auto routing = Yx::ServiceLocator::getService<Yx::IKavenRoutingService>();
    auto http = Yx::ServiceLocator::getService<Yx::IHttpService>();
    if (!routing || !http || !http->startHttpServer(routing->getRouter(), false, 0, RV_1_1::fromPath(options.resources).wstr(), {}))
        throw std::runtime_error("server did not start");
    // The server was started with port 0, so the real number is known only now; url() depends on
    // it.
    port_ = http->getServer()->getPort();
}

ServexHost::~ServexHost()
{
    tearDownLibrary();
    if (auto http = Yx::ServiceLocator::getService<Yx::IHttpService>())
        http->stopHttpServer();
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    Yx::ServiceLocator::clear();
    runtime_.reset();
    // With an error_code a failed removal is reported without an exception, which must not leave a
    // destructor.
    std::error_code ec;
    if (ownDataDir_)
        fs::remove_all(dataDir_, ec);
}

void ServexHost::tearDownLibrary()
{
    // Lets a test tear down early and the destructor call this again without unregistering twice.
    if (tornDown_)
        return;
    tornDown_ = true;
    Yx::unregisterServexJobs();
    Yx::unregisterServexServices();
}

std::string ServexHost::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

} // namespace testsupport

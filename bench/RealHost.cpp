/*
 * Brings the host up inside the bench process and takes it down again. The constructor goes from
 * the temporary directory through the runtime, the library's load entry and the services to the
 * HTTP server, and flags record how far it got. stop() reads those flags and undoes the stages in
 * reverse order. It serves the destructor, a failed constructor and an early call alike, and a
 * repeated call skips the stages already undone.
 */
#include "RealHost.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Host/app/HostRuntime.h"
#include "Host/base/String.h"
#include "Host/log/Log.h"
#include "Reqhub/HttpServer.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/RoutingService.h"
#include "Servex/frame/Setup.h"
#include "Zeduvo/ServiceLocator.h"

namespace bench {

namespace {

// mkdtemp replaces the six X characters in place, so the string must be writable and afterwards
// holds the name of the created directory.
std::filesystem::path makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "servex_bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary data directory");
    return pattern;
}

} // namespace

RealHost::RealHost() : dataDir_(makeTempDir())
{
    // A destructor does not run for an object whose constructor throws, so the handler below has
    // to call stop() itself.
    try {
        Yx::HostRuntime::Options options;
        // Like the host program: settings under the data directory, the log
        // in its file there (writing it is part of the log route's cost).
        options.dataDir = dataDir_ / "data";
        std::filesystem::create_directories(options.dataDir / "logs");
        options.logFile = (options.dataDir / "logs" / "kaven.log").string();
        // The program folder holds the app packages the host program ships.
        options.programDir = dataDir_ / "program";
        std::filesystem::create_directories(options.programDir);
        std::filesystem::copy(SERVEX_SHIPPED_APPS_DIR, options.programDir / "Apps",
                              std::filesystem::copy_options::recursive);
        runtime_ = std::make_unique<Yx::HostRuntime>(options);

        if (!DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr))
            throw std::runtime_error("the library refused to load (DllMain)");
        loaded_ = true;
        // Set before the set-up calls, so that a throw halfway through them still leads to the
        // unregistering in stop().
        servicesUp_ = true;
        Yx::setupServexServices();
        Yx::setupServexRoutes();
        Yx::setupServexJobs();

        auto routing = Yx::ServiceLocator::getService<Yx::IKavenRoutingService>();
        if (!routing)
            throw std::runtime_error("no routing service registered");
        auto http = Yx::ServiceLocator::getService<Yx::IHttpService>();
        if (!http)
            throw std::runtime_error("no HTTP service registered");

        // An empty resource directory: the measured routes are API routes.
        const auto resources = dataDir_ / "HtmlResources";
        std::filesystem::create_directories(resources);
        // Port 0 asks for a free port; the real one is read back from the server below.
        if (!http->startHttpServer(routing->getRouter(), false, 0, RV_1_1::utf8ToWide(resources.string()), {}))
            throw std::runtime_error("the HTTP service did not start its server");
        serverUp_ = true;
        auto server = http->getServer();
        port_ = server ? server->getPort() : 0;
        if (port_ == 0)
            throw std::runtime_error("the server reports no port");
    } catch (...) {
        stop();
        throw;
    }
}

RealHost::~RealHost()
{
    stop();
}

// Does nothing once stop() has released the runtime.
void RealHost::clearLog()
{
    if (runtime_)
        if (auto sink = runtime_->memoryLog())
            sink->clear();
}

void RealHost::stop()
{
    // The server goes first, so that it takes no more requests while the services behind it are
    // unregistered.
    if (serverUp_) {
        if (auto http = Yx::ServiceLocator::getService<Yx::IHttpService>())
            http->stopHttpServer();
        serverUp_ = false;
    }
    if (servicesUp_) {
        Yx::unregisterServexJobs();
        Yx::unregisterServexServices();
        servicesUp_ = false;
    }
    if (loaded_) {
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        loaded_ = false;
    }
    // Services hold host objects; they go while the host runtime still lives.
    Yx::ServiceLocator::clear();
    runtime_.reset();
    if (!dataDir_.empty()) {
        std::error_code ignored;
        // The overload with an error code does not throw on a file system error, which matters
        // because the destructor comes through here.
        std::filesystem::remove_all(dataDir_, ignored);
        dataDir_.clear();
    }
}

} // namespace bench

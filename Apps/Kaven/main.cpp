// kaven: the host program. Builds the host model, loads the library, runs
// its set-up, and serves the API and the HTML resources on a loopback port
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/app/NewsAttributes.h"
#include "Host/base/FileSystem.h"
#include "Host/base/Json.h"
#include "Host/project/SampleProject.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/base/String.h"
#include "Host/engines/HtmlToPdf.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/NotificationService.h"
#include "Servex/frame/RoutingService.h"
#include "Servex/frame/Setup.h"
#include "Zeduvo/ServiceLocator.h"
#include "WebAPIService.h"

namespace fs = std::filesystem;

namespace {

// The command line as parse() leaves it. An empty path means "not given": parse() then fills in
// dataDir, configDir and resources, while an empty open or sampleProject means that no project is
// opened at start.
struct Options {
    uint16_t port = 8765;
    std::string app = "KAVEN";
    fs::path dataDir;
    fs::path configDir;
    fs::path resources;
    bool verbose = false;
    fs::path open;          // a project to open at start
    fs::path sampleProject; // where the sample project is (written when absent)
    std::string newsUrl;    // the news feed's address; empty: the settings file's or the default
    bool noNodeProcessing = false; // process scans inside the program, not with the worker
};

// The stream is a parameter because --help prints to stdout, while an unknown option prints the
// same text to stderr.
void usage(std::ostream& out)
{
    out << "usage: kaven [--port N] [--app NAME] [--data-dir DIR] [--config-dir DIR] [--resources DIR] [--verbose]\n"
           "             [--open PATH | --sample-project DIR] [--news-url URL] [--no-node-processing]\n"
           "  --port N         port on 127.0.0.1 (default 8765; 0 picks a free port)\n"
           "  --app NAME       the running application's name (default \"KAVEN\")\n"
           "  --data-dir DIR   logs, projects, recent files (default $XDG_DATA_HOME/kaven)\n"
           "  --config-dir DIR settings file and key (default $XDG_CONFIG_HOME/kaven)\n"
           "  --resources DIR  static HTML resources (default HtmlResources beside the program)\n"
           "  --verbose        log every request to stderr\n"
           "  --open PATH      open the project (its entry file or its directory) at start\n"
           "  --sample-project DIR\n"
           "                   open the sample project in DIR, writing it there first when\n"
           "                   DIR holds no project\n"
           "  --news-url URL   the news feed's address (http or https; default: the settings\n"
           "                   file's, else one that never resolves)\n"
           "  --no-node-processing\n"
           "                   process scans inside the program, not with the worker noderunner\n";
}

fs::path defaultDataDir()
{
    // A variable that is set but empty counts as unset. With only HOME=/home/u the result is
    // /home/u/.local/share/kaven; with neither variable the folder lies below the current
    // directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return fs::path(xdg) / "kaven";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "kaven";
    return fs::current_path() / "kaven-data";
}

fs::path defaultConfigDir()
{
    // Same order of choices as defaultDataDir(): with only HOME=/home/u this gives
    // /home/u/.config/kaven.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return fs::path(xdg) / "kaven";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config" / "kaven";
    return fs::current_path() / "kaven-config";
}

fs::path programDir(const char* argv0)
{
    std::error_code ec;
    // The link names the running program itself. argv[0] is only the fallback, because a program
    // found through PATH is often started with a bare name, which would resolve against the
    // current directory.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = fs::absolute(argv0);
    return self.parent_path();
}

// Returns nothing after printing the reason, which main() turns into exit code 2; --help ends the
// process here with code 0. When an option is repeated, the last value wins, since each one simply
// overwrites its field.
std::optional<Options> parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own index, so the value is not read again as an option. The next
        // argument is taken whatever it looks like: "--app --verbose" names the application
        // "--verbose" and leaves logging off.
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= argc) {
                std::cerr << "kaven: " << name << " needs a value\n";
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (arg == "--port") {
            auto v = value("--port");
            if (!v)
                return std::nullopt;
            char* end = nullptr;
            const long port = std::strtol(v->c_str(), &end, 10);
            // The whole text must be a number: "80x" stops at the x and is refused, and an empty
            // text would otherwise read as 0. A number too big for long is clamped by strtol to
            // its largest value, so it fails the range check just as 70000 does. The check must
            // come before the cast, which would wrap 70000 to 4464.
            if (v->empty() || *end != '\0' || port < 0 || port > 65535) {
                std::cerr << "kaven: invalid port '" << *v << "'\n";
                return std::nullopt;
            }
            o.port = static_cast<uint16_t>(port);
        } else if (arg == "--app") {
            auto v = value("--app");
            if (!v)
                return std::nullopt;
            o.app = *v;
        } else if (arg == "--data-dir") {
            auto v = value("--data-dir");
            if (!v)
                return std::nullopt;
            o.dataDir = *v;
        } else if (arg == "--config-dir") {
            auto v = value("--config-dir");
            if (!v)
                return std::nullopt;
            o.configDir = *v;
        } else if (arg == "--resources") {
            auto v = value("--resources");
            if (!v)
                return std::nullopt;
            o.resources = *v;
        } else if (arg == "--open" || arg == "--sample-project") {
            auto v = value(arg.c_str());
            if (!v)
                return std::nullopt;
            // An empty path would look like an option that was never given and be ignored without
            // a word.
            if (v->empty()) {
                std::cerr << "kaven: " << arg << " needs a path\n";
                return std::nullopt;
            }
            (arg == "--open" ? o.open : o.sampleProject) = *v;
        } else if (arg == "--news-url") {
            auto v = value("--news-url");
            if (!v)
                return std::nullopt;
            if (v->rfind("http://", 0) != 0 && v->rfind("https://", 0) != 0) {
                std::cerr << "kaven: --news-url needs an http or https address\n";
                return std::nullopt;
            }
            o.newsUrl = *v;
        } else if (arg == "--no-node-processing") {
            o.noNodeProcessing = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            std::exit(0);
        } else {
            std::cerr << "kaven: unknown option '" << arg << "'\n";
            usage(std::cerr);
            return std::nullopt;
        }
    }
    // Tested after the loop, so that the order of the two options does not matter.
    if (!o.open.empty() && !o.sampleProject.empty()) {
        std::cerr << "kaven: --open and --sample-project exclude each other\n";
        return std::nullopt;
    }
    if (o.dataDir.empty())
        o.dataDir = defaultDataDir();
    if (o.configDir.empty())
        o.configDir = defaultConfigDir();
    // The folders the host derives from these (logs, projects) and checks
    // as settings must be absolute: a relative one is taken from here.
    for (fs::path* dir : {&o.dataDir, &o.configDir}) {
        std::error_code ec;
        // If the absolute path cannot be found, the folder stays as typed. Normalizing works on
        // the text alone: "../data" given in /home/u/work becomes /home/u/data.
        if (fs::path absolute = fs::absolute(*dir, ec); !ec)
            *dir = absolute.lexically_normal();
    }
    // Only the default is tied to the program's place; a folder given with --resources is kept as
    // typed.
    if (o.resources.empty())
        o.resources = programDir(argv[0]) / fs::path(Yx::IHttpService::HTML_RESOURCE_DIR_DEFAULT);
    return o;
}

std::string oneLine(const Json::Value& json)
{
    const std::vector<uint8_t> bytes = Yx::JsonToVector(json, false);
    return std::string(bytes.begin(), bytes.end());
}

// Opens the project at `path` (entry file or directory); prints why not.
bool openProject(Yx::HostRuntime& host, const fs::path& path)
{
    std::error_code ec;
    fs::path entry = path;
    if (!fs::exists(path, ec)) {
        std::cerr << "kaven: cannot open the project " << path << ": no such file or directory\n";
        return false;
    }
    // A directory is first resolved to the entry file inside it; any other existing path is taken
    // as the entry file itself.
    if (fs::is_directory(path, ec)) {
        auto file = Yx::ScanDataRepository::getProjectEntryFile(RV_1_1::Directory(path));
        if (!file) {
            std::cerr << "kaven: no project in " << path << "\n";
            return false;
        }
        entry = file->fsPath();
    }
    // The host answers 0 for success.
    if (host.app().openProject(RV_1_1::fromPath(entry)) == 0) {
        std::cout << "opened project " << entry.string() << std::endl;
        return true;
    }
    // Read it again to tell why it was refused.
    auto [error, repo] = Yx::ScanDataRepository::open(entry);
    // The second read may succeed where the host's open did not; then there is no error to show
    // and a general text stands in.
    std::cerr << "kaven: cannot open the project " << entry << ": "
              << (error ? oneLine(error->toJson()) : std::string("the open failed")) << "\n";
    return false;
}

// Writes the sample project into `dir` when it holds no project, then opens it.
bool openSampleProject(Yx::HostRuntime& host, const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An existing project is never overwritten, so a second start with the same folder opens what
    // the first one left there, edits included.
    if (!Yx::ScanDataRepository::repositoryExists(RV_1_1::Directory(dir))) {
        std::cout << "writing the sample project into " << dir.string() << std::endl;
        if (Yx::ErrorPtr error = Yx::SampleProject::write(dir)) {
            std::cerr << "kaven: cannot write the sample project: " << oneLine(error->toJson()) << "\n";
            return false;
        }
    }
    return openProject(host, dir);
}

} // namespace

// Exit codes: 2 for a bad command line, 1 when a start-up step fails, 0 after a stop signal. The
// steps build on each other: data folder, host, library, services, project, then the HTTP server,
// so that no request arrives before the rest is in place.
int main(int argc, char** argv)
{
    auto options = parse(argc, argv);
    if (!options)
        return 2;

    // Block the stop signals before any thread starts, so that only the
    // wait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of the thread that creates them. A signal that arrives during
    // start-up is not lost: it stays pending, and sigwait below takes it at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::error_code ec;
    // Creates the data folder along with "logs" in it. This comes before the host is built,
    // because the host is given a log file in that folder.
    fs::create_directories(options->dataDir / "logs", ec);
    if (ec) {
        std::cerr << "kaven: cannot create data directory " << options->dataDir << ": " << ec.message() << "\n";
        return 1;
    }

    Yx::HostRuntime::Options hostOptions;
    hostOptions.appName = options->app;
    hostOptions.dataDir = options->dataDir;
    hostOptions.configDir = options->configDir;
    hostOptions.logToStderr = options->verbose;
    hostOptions.logFile = (options->dataDir / "logs" / "kaven.log").string();
    Yx::HostRuntime host(hostOptions);
    // Set only when given on the command line; otherwise the attribute keeps the value the host
    // has for it.
    if (!options->newsUrl.empty())
        if (Yx::Attribute* url = host.app().ensureAttribute(Yx::APP_ATTR_NEWS_BASE_URL))
            url->setValue(RV_1_1::String::fromUTF8(options->newsUrl));
    // Scans are then processed inside the program instead of by the worker.
    if (options->noNodeProcessing)
        if (Yx::Attribute* nodes = host.app().ensureAttribute(Yx::APP_ATTR_MULTI_NODE_PROCESSING))
            nodes->setValue(false);
    // What the application is told (a job finished, ...) is posted to the
    // library's notification service, which keeps it and pushes it to clients.
    host.setNotificationPoster([](std::shared_ptr<const Yx::BaseNotification> notification) {
        // The service is looked up for each notification, not once here, because it is not
        // registered yet at this point. While there is none, the notification is dropped.
        if (auto notifications = Yx::ServiceLocator::getService<Yx::INotificationService>())
            notifications->sendNotification(std::move(notification));
    });

    // The library's load hook is called by hand, before its services are set up. Each later way
    // out of main() calls it again with DLL_PROCESS_DETACH.
    if (!DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr)) {
        std::cerr << "kaven: the servex library refused to load\n";
        return 1;
    }

    // The web-API server through which scanners reach the program is the
    // host's own service; the library only looks it up.
    Yx::ServiceLocator::registerService<Yx::IWebAPIService>(std::make_shared<Kaven::WebAPIService>());
    Yx::setupServexServices();
    Yx::setupServexRoutes();
    Yx::setupServexJobs();

    // The project is opened before the server starts, so the first request already finds it. At
    // most one of the two paths is set, as parse() ensures. On failure the jobs and services are
    // taken down again before the library is detached.
    if ((!options->open.empty() && !openProject(host, options->open))
        || (!options->sampleProject.empty() && !openSampleProject(host, options->sampleProject))) {
        Yx::unregisterServexJobs();
        Yx::unregisterServexServices();
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        Yx::ServiceLocator::clear();
        return 1;
    }

    // Looked up only after the set-up calls above. Both may be missing, which the start condition
    // below tests before using either.
    auto routing = Yx::ServiceLocator::getService<Yx::IKavenRoutingService>();
    auto http = Yx::ServiceLocator::getService<Yx::IHttpService>();
    // Pages rendered to PDF may load files of the resource folder only.
    Yx::HtmlToPdf::setResourceDirectory(options->resources);
    std::vector<std::wstring> archives;
    const fs::path archive = options->resources / "resources.dat";
    // The archive is optional: without a regular file of that name the list stays empty and the
    // server is given the folder alone.
    if (fs::is_regular_file(archive, ec))
        archives.push_back(RV_1_1::fromPath(archive).wstr());
    if (!routing || !http
        || !http->startHttpServer(routing->getRouter(), options->verbose, options->port,
                                  RV_1_1::fromPath(options->resources).wstr(), archives)) {
        std::cerr << "kaven: cannot serve on 127.0.0.1:" << options->port << "\n";
        Yx::unregisterServexJobs();
        Yx::unregisterServexServices();
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        return 1;
    }

    // The port is asked of the server, since with --port 0 the options still hold 0. std::endl
    // flushes, so a program reading this line through a pipe gets it at once.
    std::cout << "listening on http://127.0.0.1:" << http->getServer()->getPort() << std::endl;

    int received = 0;
    // Holds the main thread here for the program's whole working life. sigwait needs the signals
    // blocked, as done above; otherwise their default action would end the process without the
    // steps below.
    sigwait(&stopSignals, &received);
    std::cerr << "kaven: shutting down\n";
    // Running conversions would hold the server's stop until their deadline.
    Yx::HtmlToPdf::shutdown();

    // Jobs go first, then the services, then the server. The http pointer fetched earlier is used
    // for the stop because the services are already unregistered by then.
    Yx::unregisterServexJobs();
    Yx::unregisterServexServices();
    http->stopHttpServer();
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    // Services hold host objects; release them while the host still runs.
    Yx::ServiceLocator::clear();
    return 0;
}

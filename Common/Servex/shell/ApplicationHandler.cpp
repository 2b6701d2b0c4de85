/*
 * Answers a request with one JSON object that describes the running application: versions, server
 * port, plugins, apps, folder and optional features. get fills the object step by step and sends
 * it only at the end, so a required source that turns out to be null discards what was gathered
 * and yields an internal server error instead. The plugin and app lists are more lenient: without
 * their manager they are empty arrays, and incomplete entries are skipped.
 */
#include "Servex/shell/ApplicationHandler.h"

#include "Host/app/AppInterface.h"
#include "Host/app/AppManager.h"
#include "Host/app/OptionalFeatures.h"
#include "Host/app/PluginManager.h"
#include "Host/base/AppPaths.h"
#include "Host/base/VersionNum.h"
#include "Host/log/Log.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/HttpServer.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/HttpService.h"
#include "Zeduvo/ServiceLocator.h"

namespace {

// These strings are the member names clients read, so changing one changes the format of the
// reply.
const char* const KEY_APP_MAJOR_VERSION = "AppMajorVersion";
const char* const KEY_APP_MINOR_VERSION = "AppMinorVersion";
const char* const KEY_APP_PATCH_LEVEL = "AppPatchLevel";
const char* const KEY_APP_BUILD_NUMBER = "AppBuildNumber";
const char* const KEY_APP_PRETTY_VERSION = "AppPrettyVersion";
const char* const KEY_COMMIT_HASH = "CommitHash";
const char* const KEY_API_MAJOR_VERSION = "ApiMajorVersion";
const char* const KEY_API_MINOR_VERSION = "ApiMinorVersion";
const char* const KEY_API_PATCH_LEVEL = "ApiPatchLevel";
const char* const KEY_API_BUILD_NUMBER = "ApiBuildNumber";
const char* const KEY_IS_ISSUE_COLLECTOR_ACTIVE = "IsIssueCollectorActive";
const char* const KEY_IS_INITIALIZED = "IsInitialized";
const char* const KEY_APPLICATION_NAME = "ApplicationName";
const char* const KEY_APPLICATION_COPYRIGHT_YEAR = "ApplicationCopyrightYear";
const char* const KEY_HTTP_SERVER_PORT = "HttpServerPort";
const char* const KEY_PLUGINS = "Plugins";
const char* const KEY_APPS = "Apps";
const char* const KEY_APPLICATION_FOLDER = "ApplicationFolder";
const char* const KEY_OPTIONAL_FEATURES = "OptionalFeatures";
const char* const KEY_SESSION_ID = "SessionId";
// Name and Version are shared by the plugin and app entries; IsActive appears in app entries only.
const char* const KEY_NAME = "Name";
const char* const KEY_VERSION = "Version";
const char* const KEY_IS_ACTIVE = "IsActive";

// A fixed number: it does not follow the clock or the build date.
constexpr int kCopyrightYear = 2022;

// Each caller passes an identifier of its own, which tells from the error alone which check
// failed. This only sends the reply, so callers must return at once, or a second response would
// follow.
void fail(Yx::JsonRequestCallback& request, const char* siteId)
{
    request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError(siteId)));
}

// The member names are parameters because both versions go into the same flat object: a major
// number of 5 is stored as AppMajorVersion in one call and as ApiMajorVersion in the other.
void writeNumbers(Json::Value& object, const Yx::VersionNum& v, const char* major, const char* minor,
                  const char* patch, const char* build)
{
    object[major] = v.majorNumber;
    object[minor] = v.minorNumber;
    object[patch] = v.patchLevel;
    object[build] = v.buildNumber;
}

Json::Value plugins()
{
    Json::Value list(Json::arrayValue);
    Yx::PluginManager* manager = Yx::PluginManager::the();
    if (!manager)
        return list;
    const unsigned count = manager->getPluginCount();
    for (unsigned i = 0; i < count; ++i) {
        std::shared_ptr<const Yx::Plugin> plugin = manager->getPlugin(i);
        // The name comes from the module, so a plugin without one has nothing to show. The list
        // can thus be shorter than the count: three plugins, one without a module, give two
        // entries.
        if (!plugin || !plugin->getModule())
            continue;
        Json::Value entry(Json::objectValue);
        entry[KEY_NAME] = plugin->getModule()->getModuleName();
        // A major number of -1 leaves the Version member out altogether, so readers of the list
        // must cope with its absence.
        if (plugin->getVersion().majorNumber != -1)
            entry[KEY_VERSION] = plugin->getVersion().getReleaseNumbers().stringUTF8();
        list.append(entry);
    }
    return list;
}

Json::Value apps()
{
    Json::Value list(Json::arrayValue);
    Yx::AppManager* manager = Yx::AppManager::getInstance();
    if (!manager)
        return list;
    for (const RV_1_1::String& name : manager->getInstalledApps()) {
        RV_1_1::SmartPtr<Yx::AppPackage> package = manager->getAppPackage(name);
        // An installed name is listed only if it has both a package and a manifest, since the
        // activity flag comes from the first and the version from the second. Inactive apps are
        // listed too, with IsActive false.
        if (!package)
            continue;
        RV_1_1::SmartPtr<Yx::AppManifest> manifest = package->getManifest();
        if (!manifest)
            continue;
        Json::Value entry(Json::objectValue);
        entry[KEY_NAME] = name.stringUTF8();
        entry[KEY_IS_ACTIVE] = package->isActive();
        entry[KEY_VERSION] =
            readAttrValue<RV_1_1::String>(manifest->getAttribute(Yx::AppManifest::ATTR_VERSION)).stringUTF8();
        list.append(entry);
    }
    return list;
}

} // namespace

namespace ApplicationHandler {

void get(Yx::JsonRequestCallback& request)
{
    Json::Value object(Json::objectValue);

    const Yx::VersionNum* appVersion = Yx::version.getAppVersion();
    const Yx::VersionNum* apiVersion = Yx::version.getApiVersion();
    // Both pointers are checked together because writeNumbers takes references and each version is
    // dereferenced below.
    if (!appVersion || !apiVersion)
        return fail(request, "0b6f3c9e-5d2a-4e71-8c4b-a1f09d37e6b1");
    writeNumbers(object, *appVersion, KEY_APP_MAJOR_VERSION, KEY_APP_MINOR_VERSION, KEY_APP_PATCH_LEVEL,
                 KEY_APP_BUILD_NUMBER);
    object[KEY_APP_PRETTY_VERSION] = Yx::version.getPrettyVersion().stringUTF8();
    // The revision is a plain ASCII text (hexadecimal digits).
    object[KEY_COMMIT_HASH] = appVersion->getRevision();
    writeNumbers(object, *apiVersion, KEY_API_MAJOR_VERSION, KEY_API_MINOR_VERSION, KEY_API_PATCH_LEVEL,
                 KEY_API_BUILD_NUMBER);
    // Sent as a constant; no state is consulted for it.
    object[KEY_IS_ISSUE_COLLECTOR_ACTIVE] = false;

    // Also used for the logger near the end, so this one null check covers both uses.
    Yx::AppInterface* app = getModels()->appInterface();
    if (!app)
        return fail(request, "7e2d4a18-93c5-4b0f-a6e2-5c8d1f40b9a3");
    object[KEY_IS_INITIALIZED] = app->isAppInitialized();
    object[KEY_APPLICATION_NAME] = app->getApplicationName().stringUTF8();
    object[KEY_APPLICATION_COPYRIGHT_YEAR] = kCopyrightYear;

    // The service can be there without a server, so the two are checked apart and fail with
    // different identifiers.
    auto http = Yx::ServiceLocator::getService<Yx::IHttpService>();
    if (!http)
        return fail(request, "c41a9e07-2b6d-4f83-9e15-d7a02b8c6f4e");
    std::shared_ptr<Reqhub::HttpServer> server = http->getServer();
    if (!server)
        return fail(request, "9f58b2e3-6c1d-4a07-b4e9-3e7c0a91d2f5");
    object[KEY_HTTP_SERVER_PORT] = server->getPort();

    object[KEY_PLUGINS] = plugins();
    object[KEY_APPS] = apps();
    object[KEY_APPLICATION_FOLDER] = Yx::getDirectory(Yx::getApplicationFilePath()).stringUTF8();

    auto features = Yx::ServiceLocator::getService<Yx::IOptionalFeaturesService>();
    if (!features)
        return fail(request, "e6d03f7a-41b8-4c9d-8a2e-0f5b7c3d9e16");
    // Feature names become member names and the values are sent as text. With no features the
    // member is still there, as an empty object.
    Json::Value featureObject(Json::objectValue);
    for (const auto& [name, value] : features->getOptionalFeatures())
        featureObject[name.stringUTF8()] = value.stringUTF8();
    object[KEY_OPTIONAL_FEATURES] = featureObject;

    // The session identifier is optional: without a logger the member is left out and the reply is
    // still OK.
    if (std::shared_ptr<Yx::YxLogger> logger = app->logger())
        object[KEY_SESSION_ID] = logger->sessionId();

    request.sendResponse(Reqhub::StatusCode::OK, object);
}

} // namespace ApplicationHandler

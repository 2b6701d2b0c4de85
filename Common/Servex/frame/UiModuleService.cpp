/*
 * Keeps the table of web UI modules in step with the static folders mounted on the embedded
 * server. Registering checks the name and path, finds the server, mounts the folder and only then
 * stores the record with its mount id; unregistering uses that id to unmount before the record is
 * dropped. The GET handler turns a snapshot of the table into a JSON array. One mutex covers the
 * table together with the mount and unmount calls.
 */
#include "Servex/frame/UiModuleService.h"

#include <utility>

#include "Host/base/String.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/HttpServer.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/frame/HttpService.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

const std::string UiModuleService::JSON_ATTR_NAME = "Name";
const std::string UiModuleService::JSON_ATTR_MOUNT_POINT = "MountPoint";
const std::string UiModuleService::JSON_ATTR_CSS_PATHS = "CssPaths";
const std::string UiModuleService::JSON_ATTR_JS_PATHS = "JsPaths";

namespace {

// The name becomes one segment of the mount point; a separator, a dot
// segment or a control character would move the mount elsewhere on the
// server or make it unreachable.
bool isUsableModuleName(const std::string& name)
{
    // Two dots are refused anywhere in the name, not just as the whole segment: "a..b" fails while
    // "a.b" passes.
    if (name.empty() || name == "." || name.find("..") != std::string::npos)
        return false;
    // The bytes are read as unsigned so that non-ASCII UTF-8 passes: 0xC3 is 195 here, but as a
    // signed char it would be -61 and be caught by the test against 0x20.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

} // namespace

UiModuleService::UiModuleService() = default;

UiModuleService::~UiModuleService() = default;

// Returns copies, so the caller can read them without the lock while modules come and go. The
// internal mount ids are left out.
std::vector<IUiModuleService::IUiModule> UiModuleService::getModules() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<IUiModule> modules;
    modules.reserve(modules_.size());
    for (const auto& [name, entry] : modules_)
        modules.push_back(entry.module);
    return modules;
}

std::unique_ptr<IError> UiModuleService::registerModule(std::string name, std::wstring resourcePath,
                                                        std::vector<std::string> cssPaths,
                                                        std::vector<std::string> jsPaths)
{
    if (!isUsableModuleName(name))
        return makeInvalidValueError("name");
    if (resourcePath.empty())
        return makeInvalidValueError("resources");

    // The service and server are looked up before mutex_ is taken, so the lock is not held during
    // those calls.
    auto httpService = ServiceLocator::getService<IHttpService>();
    if (!httpService)
        return makeUnexpectedError("646F3872-BD3C-4469-A9CD-597FF0711A5F");
    std::shared_ptr<Reqhub::HttpServer> server = httpService->getServer();
    if (!server)
        return makeUnexpectedError("25550C74-7BDB-411F-A497-0995532DF0EC");

    // A module named "viewer" is mounted at "/viewer/static/". The server takes the path as a wide
    // string, while the record keeps the UTF-8 form.
    std::string mountPoint = "/" + name + "/static/";
    const std::wstring wideMountPoint = RV_1_1::String::fromUTF8(mountPoint).wstr();

    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before mounting, so a duplicate name leaves the first module's mount and record
    // untouched. Testing and inserting under one lock keeps two simultaneous registrations of a
    // name from both succeeding.
    if (modules_.count(name))
        return std::make_unique<DuplicateIdentifierError>(name);

    const uint16_t id = server->mountResources(resourcePath, wideMountPoint);
    // An id of 0 means the folder was not mounted. Nothing has been stored yet, so there is
    // nothing to undo, and the caller gets the same error as for an empty path.
    if (id == 0)
        return makeInvalidValueError("resources");

    Entry entry;
    // Copied rather than moved, because name is still needed as the map key below.
    entry.module.name = name;
    entry.module.mountPoint = std::move(mountPoint);
    entry.module.cssPaths = std::move(cssPaths);
    entry.module.jsPaths = std::move(jsPaths);
    entry.resourceId = id;
    modules_.emplace(std::move(name), std::move(entry));
    return nullptr;
}

std::unique_ptr<IError> UiModuleService::unregisterModule(const std::string& name)
{
    auto httpService = ServiceLocator::getService<IHttpService>();
    if (!httpService)
        return makeUnexpectedError("3B692E68-91B0-4ECC-AB5F-62A0B2362F79");
    std::shared_ptr<Reqhub::HttpServer> server = httpService->getServer();
    if (!server)
        return makeUnexpectedError("A8A78BBA-9730-4ED9-971C-EEA46F9CE30C");

    std::lock_guard<std::mutex> lock(mutex_);
    auto it = modules_.find(name);
    if (it == modules_.end())
        return std::make_unique<UnknownResourceError>(name);
    // If unmounting fails, the record and its id stay in the table, so the call can be repeated
    // and the name remains taken.
    if (!server->unmountResources(it->second.resourceId))
        return makeUnexpectedError("BCE0CE6C-59ED-4631-AD01-55C0148CE067");
    modules_.erase(it);
    return nullptr;
}

} // namespace Yx

namespace {

// Starting from an explicit array value makes an empty list come out as [] instead of null.
Json::Value toJsonArray(const std::vector<std::string>& texts)
{
    Json::Value array(Json::arrayValue);
    for (const std::string& text : texts)
        array.append(text);
    return array;
}

} // namespace

namespace UiModulesHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IUiModuleService>(request, "5B845C98-EF49-43D0-A13E-966B74431D3B");
    if (!service)
        return;

    // With no modules registered the reply is still an empty array, sent with status OK.
    Json::Value reply(Json::arrayValue);
    // The loop runs over the returned copies, so the service's mutex is already released while the
    // JSON is built and sent.
    for (const Yx::IUiModuleService::IUiModule& module : service->getModules()) {
        Json::Value item(Json::objectValue);
        item[Yx::UiModuleService::JSON_ATTR_NAME] = module.name;
        item[Yx::UiModuleService::JSON_ATTR_MOUNT_POINT] = module.mountPoint;
        item[Yx::UiModuleService::JSON_ATTR_CSS_PATHS] = toJsonArray(module.cssPaths);
        item[Yx::UiModuleService::JSON_ATTR_JS_PATHS] = toJsonArray(module.jsPaths);
        reply.append(std::move(item));
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace UiModulesHandler

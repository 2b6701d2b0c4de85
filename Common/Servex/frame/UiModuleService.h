#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Web UI modules added by the host or its plug-ins: each is a folder of
// static files mounted on the embedded server under "/<name>/static/",
// with the style sheets and scripts the pages load from it.
class IUiModuleService : public IStatefulService {
public:
    struct IUiModule {
        std::string name;
        std::string mountPoint; // "/" + name + "/static/"
        std::vector<std::string> cssPaths;
        std::vector<std::string> jsPaths;
    };

    ~IUiModuleService() override = default;

    // Copies of every record, ordered by the bytes of the names.
    virtual std::vector<IUiModule> getModules() const = 0;
    virtual std::unique_ptr<IError> registerModule(std::string name, std::wstring resourcePath,
                                                   std::vector<std::string> cssPaths,
                                                   std::vector<std::string> jsPaths) = 0;
    virtual std::unique_ptr<IError> unregisterModule(const std::string& name) = 0;
};

class UiModuleService : public IUiModuleService {
public:
    static const std::string JSON_ATTR_NAME;
    static const std::string JSON_ATTR_MOUNT_POINT;
    static const std::string JSON_ATTR_CSS_PATHS;
    static const std::string JSON_ATTR_JS_PATHS;

    UiModuleService();
    ~UiModuleService() override;

    std::vector<IUiModule> getModules() const override;
    // The name must be non-empty and usable as one path segment: no '/',
    // '\\', control characters, "." or "..".
    std::unique_ptr<IError> registerModule(std::string name, std::wstring resourcePath,
                                           std::vector<std::string> cssPaths,
                                           std::vector<std::string> jsPaths) override;
    std::unique_ptr<IError> unregisterModule(const std::string& name) override;

private:
    struct Entry {
        IUiModule module;
        uint16_t resourceId = 0;
    };

    // Held across the server's mount and unmount calls, so that a module's
    // mount and its record appear and go together.
    mutable std::mutex mutex_;
    std::map<std::string, Entry> modules_;
};

} // namespace Yx

// GET /kv/v1/modules: the registered modules in name order.
namespace UiModulesHandler {
void get(Yx::JsonRequestCallback& request);
}

#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Host/base/VersionNum.h"

namespace Yx {

// The library a plug-in was loaded from.
class PluginModule {
public:
    explicit PluginModule(std::string name) : name_(std::move(name)) {}
    const std::string& getModuleName() const { return name_; }

private:
    std::string name_;
};

// A loaded plug-in: its module (null when unknown) and its version.
class Plugin {
public:
    Plugin(std::shared_ptr<PluginModule> module, VersionNum version)
        : module_(std::move(module)), version_(std::move(version)) {}
    const PluginModule* getModule() const { return module_.get(); }
    const VersionNum& getVersion() const { return version_; }

private:
    std::shared_ptr<PluginModule> module_;
    VersionNum version_;
};

// The application's plug-ins as the library sees them: listed by index, and
// told when the settings were reset.
class PluginManager {
public:
    // The manager, or null when the application has none.
    static PluginManager* the();
    // Replaces the manager (fixture); null means none.
    static void setThe(PluginManager* manager);

    virtual ~PluginManager() = default;
    virtual void onSettingsReset() { resets_.fetch_add(1); }
    unsigned settingsResetCount() const { return resets_.load(); }

    unsigned getPluginCount() const;
    // Null past the end (and for an entry that was added as null).
    std::shared_ptr<const Plugin> getPlugin(unsigned index) const;
    // Adds a loaded plug-in (the host's loader and tests).
    void addPlugin(std::shared_ptr<const Plugin> plugin);

private:
    std::atomic<unsigned> resets_{0};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const Plugin>> plugins_;
};

} // namespace Yx

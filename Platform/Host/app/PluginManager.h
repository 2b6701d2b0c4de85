#pragma once

#include <atomic>

namespace Yx {

// The application's plug-ins as the library sees them: they are told when
// the settings were reset.
class PluginManager {
public:
    // The manager, or null when the application has none.
    static PluginManager* the();
    // Replaces the manager (fixture); null means none.
    static void setThe(PluginManager* manager);

    virtual ~PluginManager() = default;
    virtual void onSettingsReset() { resets_.fetch_add(1); }
    unsigned settingsResetCount() const { return resets_.load(); }

private:
    std::atomic<unsigned> resets_{0};
};

} // namespace Yx

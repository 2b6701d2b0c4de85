#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/model/Attributes.h"

namespace Yx {

// The manifest of an app package; attribute 1 holds the app's version text.
class AppManifest : public AttrContainer {
public:
    static constexpr uint32_t ATTR_VERSION = 1;
    AppManifest();
};

// One task an app offers: a command of the application shown as a tile.
struct AppTask {
    std::string command;  // the command's name
    std::string name;     // caption
    std::string tooltip;  // the caption when the manifest gives none
    std::filesystem::path icon; // empty: no icon
};

// An installed app: a folder under the program's "Apps" folder holding
// "manifest.json" and the images it names:
//   {"Name": "...", "Version": "1.2", "Active": true, "Icon": "icon.png",
//    "Tasks": [{"Command": "...", "Name": "...", "Tooltip": "...", "Icon": "task.png"}]}
// Image names are plain file names inside the package folder.
class AppPackage : public RV_1_1::RefCounted {
public:
    AppPackage(RV_1_1::String name, bool active, RV_1_1::SmartPtr<AppManifest> manifest, std::filesystem::path icon,
               std::vector<AppTask> tasks);

    const RV_1_1::String& getName() const { return name_; }
    bool isActive() const { return active_; }
    // May be null.
    RV_1_1::SmartPtr<AppManifest> getManifest() const { return manifest_; }
    // The package's icon image file; empty when it names none.
    const std::filesystem::path& getIcon() const { return icon_; }
    const std::vector<AppTask>& getTasks() const { return tasks_; }
    // The task of that command, or null.
    const AppTask* findTask(const std::string& command) const;

private:
    RV_1_1::String name_;
    bool active_;
    RV_1_1::SmartPtr<AppManifest> manifest_;
    std::filesystem::path icon_;
    std::vector<AppTask> tasks_;
};

// The application's installed apps, read from the package folders.
class AppManager {
public:
    // Reads every package folder under `appsDir` (a missing folder: no apps).
    explicit AppManager(std::filesystem::path appsDir);

    // The manager, or null when the application has none.
    static AppManager* getInstance();
    static void setInstance(AppManager* manager);

    std::set<RV_1_1::String> getInstalledApps() const;
    // Null for an unknown name.
    RV_1_1::SmartPtr<AppPackage> getAppPackage(const RV_1_1::String& name) const;
    // Reads the folders again. A folder without a readable manifest, or one
    // whose name an earlier folder (in name order) already took, is skipped
    // and logged.
    void reload();

    // Reads one package folder; null (with the reason) when it is no package.
    static RV_1_1::SmartPtr<AppPackage> readPackage(const std::filesystem::path& folder, std::string& reason);

private:
    std::filesystem::path appsDir_;
    mutable std::mutex mutex_;
    std::vector<RV_1_1::SmartPtr<AppPackage>> packages_;
};

} // namespace Yx

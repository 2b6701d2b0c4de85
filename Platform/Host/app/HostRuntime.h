#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Host/log/Log.h"
#include "Host/base/ProgressBar.h"

namespace Yx {

class AppInterface;
class AppObject;
class BaseNotification;
class SettingsStore;
class DelayedAppInterfaceOperations;
class Models;
class AppManager;
class OptionalFeaturesService;


// The host's running application for the program and for tests: the model
// singleton, the application interface with its UI thread, the log sinks and
// the global progress bar. One lives at a time; the destructor undoes what
// the constructor installed.
//
// Every event the application is handed (AppInterface::sendUiEvent: the
// library announces "JobFinished" and others that way) becomes a
// notification that the application posts through its notification poster.
class HostRuntime {
public:
    using NotificationPoster = std::function<void(std::shared_ptr<const BaseNotification>)>;

    struct Options {
        std::string appName = "KAVEN";
        std::filesystem::path dataDir;
        // The folder of the program and its resources ("HtmlResources",
        // "Languages", "Apps", "Help"); empty: the running executable's folder.
        std::filesystem::path programDir;
        // Where the settings file and the installation key live; empty keeps
        // the settings in memory only.
        std::filesystem::path configDir;
        bool logToStderr = false;
        std::string logFile;
        // The log file is rotated when it would pass this size; so many
        // earlier files are kept beside it.
        uint64_t logFileMaxBytes = StreamLogSink::DEFAULT_MAX_FILE_BYTES;
        size_t logFilesKept = StreamLogSink::DEFAULT_FILES_KEPT;
        // What the in-memory log may hold.
        size_t memoryLogEntries = MemoryLogSink::DEFAULT_CAPACITY;
        size_t memoryLogBytes = MemoryLogSink::DEFAULT_BYTE_BUDGET;
    };

    explicit HostRuntime(Options options);
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    Models& models();
    AppInterface& app();
    std::shared_ptr<MemoryLogSink> memoryLog();
    void setApplicationName(const std::string& name);
    // Where announced events go as notifications (the program hands them to
    // the library's notification service); none: they are only kept.
    void setNotificationPoster(NotificationPoster poster);

    const Options& options() const { return options_; }
    std::shared_ptr<DelayedAppInterfaceOperations> uiThread() const { return ui_; }
    ProgressBar::ProgressBarControl& progressBar() { return *bar_; }
    // The settings store (never null) and the application object.
    std::shared_ptr<SettingsStore> settingsStore() const { return settingsStore_; }
    AppObject& appObject() { return *appObject_; }
    // The installed apps (read from the program's "Apps" folder at start)
    // and the optional features, which the runtime registers in the
    // service locator.
    AppManager& appManager() { return *appManager_; }
    std::shared_ptr<OptionalFeaturesService> optionalFeatures() const { return optionalFeatures_; }
    // The living runtime, or null.
    static HostRuntime* current();

private:
    struct Posting;
    // Settings store, factory values and stored settings of the application
    // interface, the application object (HostSettings.cpp).
    void installSettings();
    void removeSettings();

    Options options_;
    // Shared with the application's event listener, which may still run on
    // another thread while the runtime goes.
    std::shared_ptr<Posting> posting_;
    Models* models_;
    std::unique_ptr<AppInterface> app_;
    std::shared_ptr<DelayedAppInterfaceOperations> ui_;
    std::shared_ptr<MemoryLogSink> memoryLog_;
    std::shared_ptr<StreamLogSink> streamLog_;
    std::shared_ptr<StreamLogSink> fileLog_;
    std::unique_ptr<ProgressBar::ProgressBarControl> bar_;
    std::shared_ptr<SettingsStore> settingsStore_;
    std::unique_ptr<AppObject> appObject_;
    std::unique_ptr<AppManager> appManager_;
    std::shared_ptr<OptionalFeaturesService> optionalFeatures_;
};

} // namespace Yx

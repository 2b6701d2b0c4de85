#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Host/log/Log.h"
#include "Host/ui/ProgressBar.h"

namespace Yx {

class AppInterface;
class AppObject;
class BaseNotification;
class DelayedAppInterfaceOperations;
class Models;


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
    AppObject& appObject();
    std::shared_ptr<MemoryLogSink> memoryLog();
    void setApplicationName(const std::string& name);
    // Where announced events go as notifications (the program hands them to
    // the library's notification service); none: they are only kept.
    void setNotificationPoster(NotificationPoster poster);

    const Options& options() const { return options_; }
    std::shared_ptr<DelayedAppInterfaceOperations> uiThread() const { return ui_; }
    ProgressBar::ProgressBarControl& progressBar() { return *bar_; }
    // The living runtime, or null.
    static HostRuntime* current();

private:
    struct Posting;

    Options options_;
    // Shared with the application's event listener, which may still run on
    // another thread while the runtime goes.
    std::shared_ptr<Posting> posting_;
    Models* models_;
    std::unique_ptr<AppInterface> app_;
    std::unique_ptr<AppObject> appObject_;
    std::shared_ptr<DelayedAppInterfaceOperations> ui_;
    std::shared_ptr<MemoryLogSink> memoryLog_;
    std::shared_ptr<StreamLogSink> streamLog_;
    std::shared_ptr<StreamLogSink> fileLog_;
    std::unique_ptr<ProgressBar::ProgressBarControl> bar_;
};

} // namespace Yx

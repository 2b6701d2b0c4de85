/*
 * Builds the running application in dependency order and takes it down again. The constructor
 * claims the single-instance slot, then sets up logging, the application interface, settings, the
 * UI queue, the progress bar and the apps, and publishes several of them through process-wide
 * pointers. Events travel from the application's listener through the shared Posting to whichever
 * poster is set at that moment. The destructor silences the poster first, closes viewers while
 * queue and application still exist, and frees the slot last.
 */
#include "Host/cloud/Logger.h"
#include "Host/app/HostRuntime.h"
#include "Host/app/NewsAttributes.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Host/app/AppInterface.h"
#include "Host/app/AppManager.h"
#include "Host/app/OptionalFeatures.h"
#include "Host/base/AppPaths.h"
#include "Host/base/FileSystem.h"
#include "Zeduvo/ServiceLocator.h"
#include "Host/app/Notification.h"
#include "Host/app/RecentFileList.h"
#include "Host/app/SettingsStore.h"
#include "Host/log/Log.h"
#include "Host/model/Models.h"
#include "Host/base/ProgressBar.h"
#include "Host/ui/UiThread.h"
#include "Host/view/ViewFixture.h"
#include "Host/view/Viewers.h"

namespace Yx {

namespace {
// Set by the constructor's compare-and-exchange and cleared at the end of the destructor, so of
// two threads that construct at once only one succeeds.
std::atomic<HostRuntime*> living{nullptr};
}

struct HostRuntime::Posting {
    std::mutex mutex;
    NotificationPoster poster;

    // The poster is copied under the lock and called outside it, so it may itself call
    // setNotificationPoster without deadlock. In return, a replaced poster can still be running
    // for an event that copied it earlier.
    void post(const UiEvent& event)
    {
        NotificationPoster current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = poster;
        }
        if (!current)
            return;
        current(std::make_shared<const BaseNotification>(RV_1_1::String::fromUTF8(event.name),
                                                         RV_1_1::String::fromUTF8(event.mimeType), event.data));
    }
};

HostRuntime::HostRuntime(Options options)
    : options_(std::move(options)), posting_(std::make_shared<Posting>()), models_(Models::getOrCreate())
{
    HostRuntime* expected = nullptr;
    if (!living.compare_exchange_strong(expected, this))
        throw std::logic_error("a HostRuntime is already running");

    memoryLog_ = std::make_shared<MemoryLogSink>(options_.memoryLogEntries, options_.memoryLogBytes);
    Log::instance().addSink(memoryLog_);
    if (options_.logToStderr) {
        streamLog_ = std::make_shared<StreamLogSink>();
        Log::instance().addSink(streamLog_);
    }
    if (!options_.logFile.empty()) {
        fileLog_ = std::make_shared<StreamLogSink>(options_.logFile, options_.logFileMaxBytes, options_.logFilesKept);
        Log::instance().addSink(fileLog_);
    }

    app_ = std::make_unique<AppInterface>(RV_1_1::String::fromUTF8(options_.appName));
    app_->setDataDirectory(options_.dataDir);
    // Operation logs (uploads and others) lie below the data directory.
    Logger::setBaseDirectory(options_.dataDir);
    // Captures the shared Posting and not `this`, so a late event still finds a valid mutex.
    app_->setUiEventListener([posting = posting_](const UiEvent& event) { posting->post(event); });
    installSettings();
    // Must follow installSettings, which loads the stored settings: an address found there is
    // kept.
    installNewsDefaults(*app_);
    ui_ = std::make_shared<DelayedAppInterfaceOperations>();
    app_->setDelayedOperations(ui_);
    bar_ = std::make_unique<ProgressBar::ProgressBarControl>();
    ProgressBar::ProgressBarControl::setTheBar(bar_.get());
    models_->setAppInterface(app_.get());

    // The file name only serves to be cut off again by parent_path below: "/opt/host" becomes
    // "/opt/host/kaven", and the apps are looked up in "/opt/host/Apps".
    if (!options_.programDir.empty())
        setApplicationFilePath(options_.programDir / "kaven");
    const std::filesystem::path programDir = RV_1_1::toPath(getApplicationFilePath()).parent_path();
    appManager_ = std::make_unique<AppManager>(programDir / "Apps");
    AppManager::setInstance(appManager_.get());
    optionalFeatures_ = std::make_shared<OptionalFeaturesService>();
    ServiceLocator::registerService<IOptionalFeaturesService>(optionalFeatures_);
    app_->setAppInitialized(true);
    // A closed project's views close with it.
    models_->setContextClosedHook([](ModelContext* context) { BaseViewer::closeViewersOfContext(context); });
    // The application's tree view exists from start-up.
    ui_->runAndWait([] { BaseViewer::registerViewer(std::make_unique<TreeViewer>(nullptr)); });
}

HostRuntime::~HostRuntime()
{
    // From here on new events are no longer posted, whatever the steps below announce.
    setNotificationPoster(nullptr);
    app_->setAppInitialized(false);
    // Global pointers are cleared only while they still point to this runtime's object, so a
    // replacement installed by someone else survives. The same holds for the application interface
    // and the progress bar below.
    if (AppManager::getInstance() == appManager_.get())
        AppManager::setInstance(nullptr);
    if (!options_.programDir.empty())
        setApplicationFilePath({});
    // The viewers close on the UI thread while the application is in place;
    // then the queue stops and refuses what is still queued.
    try {
        ui_->runAndWait([] { BaseViewer::closeAllViewers(); });
    } catch (const UiQueueStopped&) {
        // The queue was already stopped and runs nothing more, so the viewers are closed on this
        // thread.
        BaseViewer::closeAllViewers();
    }
    ui_->stop();
    ViewFixture::reset();
    // Removed before closeProject, as the viewers that the hook would close are gone already.
    models_->setContextClosedHook(nullptr);
    // The open project goes with the application that opened it.
    app_->closeProject();
    if (models_->appInterface() == app_.get())
        models_->setAppInterface(nullptr);
    if (ProgressBar::ProgressBarControl::theBar() == bar_.get())
        ProgressBar::ProgressBarControl::setTheBar(nullptr);
    // The application lets go of the queue before the runtime drops its own reference.
    app_->setDelayedOperations(nullptr);
    removeSettings();
    ui_.reset();
    // Destroyed before the sinks are removed, so what the application logs on its way out is still
    // recorded.
    app_.reset();
    Log::instance().removeSink(memoryLog_);
    if (streamLog_)
        Log::instance().removeSink(streamLog_);
    // The file sink flushes when its last owner (this runtime, or a writer
    // that took the sink list before the removal) lets it go.
    if (fileLog_)
        Log::instance().removeSink(fileLog_);
    living.store(nullptr);
}

HostRuntime* HostRuntime::current()
{
    return living.load();
}

Models& HostRuntime::models()
{
    return *models_;
}

AppInterface& HostRuntime::app()
{
    return *app_;
}


std::shared_ptr<MemoryLogSink> HostRuntime::memoryLog()
{
    return memoryLog_;
}

void HostRuntime::setApplicationName(const std::string& name)
{
    app_->setApplicationName(RV_1_1::String::fromUTF8(name));
}

// An empty poster turns posting off. The old one is swapped out under the lock but destroyed after
// it, because its captured objects may run code that comes back here.
void HostRuntime::setNotificationPoster(NotificationPoster poster)
{
    NotificationPoster previous;
    {
        std::lock_guard<std::mutex> lock(posting_->mutex);
        previous = std::exchange(posting_->poster, std::move(poster));
    }
    // Whatever the previous poster holds is released outside the lock.
}

} // namespace Yx

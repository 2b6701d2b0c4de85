/*
 * Keeps the application-wide state that is not a setting (name, start-up flag, logger, UI queue,
 * received events, data directory) behind one mutex and hands it out as copies. The mutex is not
 * recursive, so the event listener is called and a replaced queue is released only after it has
 * been let go. While statics are initialised, a function is also registered through which the
 * viewers find the current UI queue.
 */
#include "Host/app/AppInterface.h"

#include "Host/base/Uuid.h"
#include "Host/log/Log.h"
#include "Host/model/Models.h"
#include "Host/ui/UiThread.h"

namespace Yx {

namespace {
constexpr size_t kMaxKeptEvents = 1000;

// The viewers reach the running application's UI queue through this.
std::shared_ptr<DelayedAppInterfaceOperations> runningApplicationUiQueue()
{
    // Looked up anew on each call, so a queue replaced by setDelayedOperations is picked up; null
    // when the models have no interface or the interface has no queue.
    AppInterface* app = Models::getOrCreate()->appInterface();
    return app ? app->getDelayedOperations() : nullptr;
}

// The comma expression performs the registration during static initialisation; its value true only
// gives the constant something to hold.
[[maybe_unused]] const bool uiQueueSourceSet = (setApplicationUiQueueSource(&runningApplicationUiQueue), true);
} // namespace

// Host/app/ViewCreation.cpp
std::shared_ptr<ViewCreationState> makeViewCreationState();

// Made by the settings part of the interface (AppInterfaceSettings.cpp).
std::shared_ptr<AppInterface::SettingsState> makeSettingsState();

AppInterface::AppInterface(RV_1_1::String applicationName)
    : AttrContainer(0), settings_(makeSettingsState()), name_(std::move(applicationName)),
      views_(makeViewCreationState())
{
    // Application attributes live in the overflow store from number 0 on;
    // they exist once set (ensureAttribute / setOverflowAttribute).
    setOverflow(0, 0);
}

AppInterface::~AppInterface() = default;

RV_1_1::String AppInterface::getApplicationName() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void AppInterface::setApplicationName(const RV_1_1::String& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

bool AppInterface::isAppInitialized() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

void AppInterface::setAppInitialized(bool initialized)
{
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = initialized;
}

void AppInterface::setLogger(std::shared_ptr<YxLogger> logger)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Must be read before the move below empties `logger`. The flag lets logger() tell a
    // deliberate null from a logger not made yet.
    withoutLogger_ = !logger;
    logger_ = std::move(logger);
}

std::shared_ptr<DelayedAppInterfaceOperations> AppInterface::getDelayedOperations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return delayed_;
}

void AppInterface::setDelayedOperations(std::shared_ptr<DelayedAppInterfaceOperations> queue)
{
    std::shared_ptr<DelayedAppInterfaceOperations> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(delayed_);
        delayed_ = std::move(queue);
    }
    // A queue released here stops its thread outside the lock.
}

void AppInterface::sendUiEvent(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType)
{
    UiEvent event{name, data, mimeType};
    UiEventListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes room before the push: with 1000 events kept, 1000 - 1000 + 1 = 1 oldest event
        // goes, and the push brings the count back to 1000.
        if (events_.size() >= kMaxKeptEvents)
            events_.erase(events_.begin(), events_.begin() + static_cast<long>(events_.size() - kMaxKeptEvents + 1));
        events_.push_back(event);
        // Copied under the lock so that it can be called without it; a listener may then call
        // receivedUiEvents(), which already includes this event.
        listener = listener_;
    }
    if (listener)
        listener(event);
}

void AppInterface::setUiEventListener(UiEventListener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<UiEvent> AppInterface::receivedUiEvents() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::shared_ptr<YxLogger> AppInterface::logger() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Check and creation share one lock, so threads that ask first at the same time get the same
    // logger.
    if (!logger_ && !withoutLogger_)
        logger_ = std::make_shared<YxLogger>(Uuid::generate().str());
    return logger_;
}

std::filesystem::path AppInterface::getDataDirectory() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dataDirectory_;
}

void AppInterface::setDataDirectory(const std::filesystem::path& directory)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dataDirectory_ = directory;
}

} // namespace Yx

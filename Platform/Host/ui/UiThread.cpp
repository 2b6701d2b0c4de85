#include "Host/ui/UiThread.h"

#include <future>
#include <stdexcept>

#include "Host/log/Log.h"

namespace Yx {

std::thread::id MainThreadIdContainer::mainThreadID;

namespace {

void logDroppedFailure(const char* what)
{
    LogEntry entry;
    entry.level = static_cast<int>(YxLogLevel::Error);
    entry.text = std::string("UI queue: a queued operation failed: ") + what;
    entry.sourceFile = __FILE__;
    entry.line = __LINE__;
    entry.function = __func__;
    Log::instance().write(std::move(entry));
}

} // namespace

DelayedAppInterfaceOperations::DelayedAppInterfaceOperations()
{
    thread_ = std::thread([this] { run(); });
    // Callers may test for the main thread as soon as the queue exists.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
}

DelayedAppInterfaceOperations::~DelayedAppInterfaceOperations()
{
    stop();
}

bool DelayedAppInterfaceOperations::isUiThread() const
{
    return std::this_thread::get_id() == threadId_;
}

void DelayedAppInterfaceOperations::run()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadId_ = std::this_thread::get_id();
        MainThreadIdContainer::mainThreadID = threadId_;
        started_ = true;
    }
    cv_.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                break; // stopping, and everything queued has run
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void DelayedAppInterfaceOperations::delayOperation(std::shared_ptr<GenericFunctor> functor, bool wait,
                                                   ModelContext* /*context*/)
{
    if (!functor)
        return;
    const bool onUiThread = isUiThread();
    if (wait && onUiThread) {
        (*functor)();
        return;
    }
    if (!wait) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The UI thread itself may still queue work while it drains.
        if (stopping_ && !onUiThread)
            return;
        queue_.emplace_back([functor] {
            try {
                (*functor)();
            } catch (const std::exception& e) {
                logDroppedFailure(e.what());
            } catch (...) {
                logDroppedFailure("unknown exception");
            }
        });
        cv_.notify_all();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            throw std::runtime_error("the UI thread has stopped");
        queue_.emplace_back([functor, done] {
            try {
                (*functor)();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
    }
    cv_.notify_all();
    result.get(); // rethrows the functor's exception
}

void DelayedAppInterfaceOperations::runAndWait(std::function<void()> function)
{
    delayOperation(std::make_shared<FunctionPtrFunctor>(std::move(function)), true, nullptr);
}

void DelayedAppInterfaceOperations::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (!thread_.joinable())
        return;
    if (isUiThread()) {
        // Stopped from one of its own operations: the thread ends once the
        // queue is empty; it cannot wait for itself.
        thread_.detach();
        return;
    }
    thread_.join();
    if (MainThreadIdContainer::mainThreadID == threadId_)
        MainThreadIdContainer::mainThreadID = std::thread::id();
}

} // namespace Yx

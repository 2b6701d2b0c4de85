#include "Host/ui/UiThread.h"

#include <atomic>
#include <future>

#include "Host/log/Log.h"

namespace Yx {

std::thread::id MainThreadIdContainer::mainThreadID;

namespace {

void logFailure(const std::string& text, int line)
{
    LogEntry entry;
    entry.level = static_cast<int>(YxLogLevel::Error);
    entry.text = text;
    entry.sourceFile = __FILE__;
    entry.line = line;
    entry.function = "DelayedAppInterfaceOperations";
    Log::instance().write(std::move(entry));
}

// One queued operation: runs it, or refuses it (the waiting caller learns
// that it will never run).
struct QueuedOperation {
    std::shared_ptr<GenericFunctor> functor;
    std::shared_ptr<std::promise<void>> done; // null: nobody waits

    void run() const
    {
        try {
            (*functor)();
            if (done)
                done->set_value();
        } catch (const std::exception& e) {
            if (done)
                done->set_exception(std::current_exception());
            else
                logFailure(std::string("UI queue: a queued operation failed: ") + e.what(), __LINE__);
        } catch (...) {
            if (done)
                done->set_exception(std::current_exception());
            else
                logFailure("UI queue: a queued operation failed: unknown exception", __LINE__);
        }
    }

    void refuse() const
    {
        if (done)
            done->set_exception(std::make_exception_ptr(UiQueueStopped()));
    }
};

} // namespace

struct DelayedAppInterfaceOperations::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<QueuedOperation> queue;
    bool stopping = false;
    bool started = false;
    std::thread::id threadId;
};

DelayedAppInterfaceOperations::DelayedAppInterfaceOperations() : state_(std::make_shared<State>())
{
    thread_ = std::thread([state = state_] { run(state); });
    // Callers may test for the main thread as soon as the queue exists.
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->started; });
}

DelayedAppInterfaceOperations::~DelayedAppInterfaceOperations()
{
    stop();
}

bool DelayedAppInterfaceOperations::isUiThread() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::this_thread::get_id() == state_->threadId;
}

bool DelayedAppInterfaceOperations::isStopped() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stopping;
}

void DelayedAppInterfaceOperations::run(const std::shared_ptr<State>& state)
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->threadId = std::this_thread::get_id();
        MainThreadIdContainer::mainThreadID = state->threadId;
        state->started = true;
    }
    state->cv.notify_all();
    for (;;) {
        QueuedOperation operation;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                break; // what is still queued was refused by stop()
            operation = std::move(state->queue.front());
            state->queue.pop_front();
        }
        operation.run();
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    if (MainThreadIdContainer::mainThreadID == state->threadId)
        MainThreadIdContainer::mainThreadID = std::thread::id();
    // A thread made later may get this thread's id; it is no UI thread.
    state->threadId = std::thread::id();
}

void DelayedAppInterfaceOperations::delayOperation(std::shared_ptr<GenericFunctor> functor, bool wait,
                                                   ModelContext* /*context*/)
{
    if (!functor)
        return;
    if (wait && isUiThread()) {
        (*functor)();
        return;
    }
    QueuedOperation operation{std::move(functor), nullptr};
    std::future<void> result;
    if (wait) {
        operation.done = std::make_shared<std::promise<void>>();
        result = operation.done->get_future();
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) {
            if (wait)
                throw UiQueueStopped();
            return; // refused: the queue no longer runs anything
        }
        state_->queue.push_back(std::move(operation));
    }
    state_->cv.notify_all();
    if (wait)
        result.get(); // rethrows the functor's exception, or UiQueueStopped
}

void DelayedAppInterfaceOperations::runAndWait(std::function<void()> function)
{
    delayOperation(std::make_shared<FunctionPtrFunctor>(std::move(function)), true, nullptr);
}

void DelayedAppInterfaceOperations::stop()
{
    std::deque<QueuedOperation> refused;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        refused.swap(state_->queue);
    }
    state_->cv.notify_all();
    // Waiting callers learn at once, not after the running operation ends.
    for (const QueuedOperation& operation : refused)
        operation.refuse();
    if (!refused.empty())
        logFailure("UI queue stopped: " + std::to_string(refused.size()) + " queued operation(s) refused", __LINE__);
    if (!thread_.joinable())
        return;
    if (isUiThread()) {
        // Stopped from one of its own operations: the thread ends when that
        // operation returns; it cannot wait for itself. It holds the state.
        thread_.detach();
        return;
    }
    thread_.join();
}

namespace {
std::atomic<ApplicationUiQueueSource> uiQueueSource{nullptr};
} // namespace

void setApplicationUiQueueSource(ApplicationUiQueueSource source)
{
    uiQueueSource.store(source);
}

std::shared_ptr<DelayedAppInterfaceOperations> applicationUiQueue()
{
    const ApplicationUiQueueSource source = uiQueueSource.load();
    return source ? source() : nullptr;
}

} // namespace Yx

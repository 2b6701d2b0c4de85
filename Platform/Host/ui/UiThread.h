#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Yx {

class ModelContext;

// Work queued to the UI thread.
class GenericFunctor {
public:
    virtual ~GenericFunctor() = default;
    virtual void operator()() = 0;
};

// A functor that runs a function.
class FunctionPtrFunctor : public GenericFunctor {
public:
    explicit FunctionPtrFunctor(std::function<void()> function) : function_(std::move(function)) {}
    void operator()() override { if (function_) function_(); }

private:
    std::function<void()> function_;
};

// Thrown to a caller that waits for queued work the UI queue refused
// because it is stopping: the work did not run and never will.
class UiQueueStopped : public std::runtime_error {
public:
    UiQueueStopped() : std::runtime_error("the UI thread has stopped") {}
};

// Identity of the UI thread.
struct MainThreadIdContainer {
    static std::thread::id mainThreadID;
    static bool isMainThread() { return std::this_thread::get_id() == mainThreadID; }
};

// The UI thread's queue of delayed operations. The UI thread is a real
// thread that runs queued functors one at a time, in order.
class DelayedAppInterfaceOperations {
public:
    // Starts the UI thread and records it as the main thread.
    DelayedAppInterfaceOperations();
    // Runs what is queued, then stops the thread.
    ~DelayedAppInterfaceOperations();

    // Queues the functor to the UI thread. With `wait` the call returns
    // after it ran; an exception it threw is rethrown here. Called on the UI
    // thread with `wait`, it runs the functor at once. Queued work runs
    // before the waiting call returns, or never: once the queue stops, work
    // not yet started is refused and a waiting caller gets UiQueueStopped
    // (also when it queues after the stop).
    void delayOperation(std::shared_ptr<GenericFunctor> functor, bool wait, ModelContext* context);
    // Convenience: queues a function and waits for it.
    void runAndWait(std::function<void()> function);

    // Stops the queue: the operation running now finishes, work still
    // queued is refused (its waiting callers get UiQueueStopped at once),
    // later work is refused too; then the thread ends. Called from the UI
    // thread itself it does not wait for the thread.
    void stop();
    bool isStopped() const;
    // Whether the calling thread is this queue's UI thread.
    bool isUiThread() const;

    struct State;

private:
    static void run(const std::shared_ptr<State>& state);

    // Shared with the thread, which may outlive this object when the queue
    // is stopped or destroyed from one of its own operations.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The UI queue of the running application (that of the models' application
// interface); null when there is none. The application sets the source when
// the library loads (Host/app/AppInterface.cpp).
using ApplicationUiQueueSource = std::shared_ptr<DelayedAppInterfaceOperations> (*)();
void setApplicationUiQueueSource(ApplicationUiQueueSource source);
std::shared_ptr<DelayedAppInterfaceOperations> applicationUiQueue();

} // namespace Yx

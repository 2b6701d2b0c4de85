#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
    // thread with `wait`, it runs the functor at once.
    void delayOperation(std::shared_ptr<GenericFunctor> functor, bool wait, ModelContext* context);
    // Convenience: queues a function and waits for it.
    void runAndWait(std::function<void()> function);

    // Runs what is queued, then ends the thread; later calls with `wait`
    // from other threads throw std::runtime_error, later queued work is dropped.
    void stop();
    // Whether the calling thread is this queue's UI thread.
    bool isUiThread() const;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    bool started_ = false;
    std::thread::id threadId_;
    std::thread thread_;
};

} // namespace Yx

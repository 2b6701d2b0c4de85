#pragma once

// Host functor threads: work started on a thread of its own. A
// FunctorThreadSync scope, opened on a thread, collects the functor threads
// that thread starts while it is open; closing the scope waits until they
// have finished. Never close a scope while holding a lock the collected work
// needs (the model lock).

#include <memory>
#include <mutex>
#include <vector>

#include "Host/ui/UiThread.h"

namespace Yx {

class FunctorThread {
public:
    // `autoDelete`: the thread object may be dropped at once; its thread
    // runs on detached. Without it the destructor waits for the work.
    explicit FunctorThread(bool autoDelete);
    ~FunctorThread();
    FunctorThread(const FunctorThread&) = delete;
    FunctorThread& operator=(const FunctorThread&) = delete;
    // Starts the functor on a new thread (one functor per call). An
    // exception it throws is logged.
    void addFunctorToQueue(std::shared_ptr<GenericFunctor> functor);
    // Waits for the work started so far.
    void join();

    struct Work;

private:
    bool autoDelete_;
    std::vector<std::shared_ptr<Work>> work_;
};

class FunctorThreadSync {
public:
    // `waitForAll`: also wait for functor threads started by other threads
    // while the scope is open.
    explicit FunctorThreadSync(bool waitForAll);
    ~FunctorThreadSync();
    FunctorThreadSync(const FunctorThreadSync&) = delete;
    FunctorThreadSync& operator=(const FunctorThreadSync&) = delete;
    // Waits for the collected work and closes the scope (the destructor
    // does it when not done before).
    void close();

    // Number of scopes open on the calling thread.
    static int openScopes();

private:
    friend class FunctorThread;
    void collect(std::shared_ptr<FunctorThread::Work> work);
    bool waitForAll_;
    bool closed_ = false;
    std::mutex mutex_;
    std::vector<std::shared_ptr<FunctorThread::Work>> work_;
};

} // namespace Yx

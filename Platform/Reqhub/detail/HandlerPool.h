#pragma once

// The threads that run request handlers and WebSocket callbacks. Handlers may
// block for a long time, so the pool grows on demand up to its size instead of
// queueing work behind blocked threads. Most handlers are short, though, and a
// thread woken per task costs more than the task: a task is left queued for a
// thread that started its own task moments ago and will soon take the next,
// and a watch wakes or starts another thread once that task has run too long
// (kFreshTask). Private to reqhub.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Reqhub::detail {

class HandlerPool {
public:
    explicit HandlerPool(unsigned maxThreads);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Queues a task; false (and the task dropped) after shutdown.
    bool submit(std::function<void()> task);
    // Waits until no task is queued or running (the calling task, when called
    // from a pool thread, does not count).
    void waitIdle();
    // Runs what is queued, then ends the threads (a pool thread calling this
    // is detached instead of joined).
    void shutdown();
    // Whether the calling thread is one of this pool's.
    bool onPoolThread() const;

private:
    // A thread's own wake-up: an idle thread waits on its own condition, so
    // that a task wakes exactly one thread, the one that went idle last (its
    // stack and caches are still warm) and none of the others.
    struct Worker {
        std::condition_variable wake;
        bool woken = false;
        // Running a task, since when.
        bool busy = false;
        std::chrono::steady_clock::time_point since;
    };

    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::function<void()>> tasks;
        std::vector<std::thread> threads;
        // One per thread; never freed before the state, so that a wake-up
        // given outside the lock never meets a thread that has gone.
        std::deque<Worker> workers;
        // Threads blocked for work, the last one to block at the back.
        std::vector<Worker*> parked;
        unsigned maxThreads = 1;
        // Threads woken or started that have not looked at the queue yet.
        unsigned pending = 0;
        unsigned running = 0;
        unsigned idleWaiters = 0;
        bool stopping = false;
        // The watch: looks at the queue while tasks come, sleeps when they stop.
        std::thread watch;
        std::condition_variable watchWake;
        bool watchParked = false;
        uint64_t submitted = 0;
    };

    // Wakes or starts threads for the queued tasks that no thread about to
    // look at the queue will take; those to wake are added to `wake`.
    static void provide(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point now,
                        std::vector<Worker*>& wake);
    static void watchLoop(std::shared_ptr<State> state);
    static void workerLoop(std::shared_ptr<State> state, Worker* self);

    std::shared_ptr<State> state_;
};

// Runs the tasks given to it one after another on a pool, never two at once:
// the callbacks of one WebSocket connection.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(HandlerPool& pool) : pool_(pool) {}
    void post(std::function<void()> task);
    // Tasks queued and not finished yet.
    size_t pending() const;

private:
    void drain();

    HandlerPool& pool_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool active_ = false;
};

} // namespace Reqhub::detail

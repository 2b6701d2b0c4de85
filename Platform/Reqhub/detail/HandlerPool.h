#pragma once

// The threads that run request handlers and WebSocket callbacks. Handlers may
// block for a long time, so the pool grows on demand up to its size instead of
// queueing work behind blocked threads. Private to reqhub.

#include <atomic>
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
    struct State {
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable idle;
        std::deque<std::function<void()>> tasks;
        std::vector<std::thread> threads;
        unsigned maxThreads = 1;
        // Threads blocked on `work`, and threads that just finished a task and
        // look for the next one for a moment before they block.
        unsigned waiting = 0;
        unsigned spinning = 0;
        std::atomic<size_t> queued{0};
        unsigned running = 0;
        unsigned idleWaiters = 0;
        bool stopping = false;
    };

    static void workerLoop(std::shared_ptr<State> state);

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

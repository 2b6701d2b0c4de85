#include "Reqhub/detail/HandlerPool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace Reqhub::detail {

namespace {
thread_local const void* currentPool = nullptr;
}

HandlerPool::HandlerPool(unsigned maxThreads) : state_(std::make_shared<State>())
{
    state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
}

HandlerPool::~HandlerPool()
{
    shutdown();
}

namespace {
// A task a thread started this recently is taken to end soon: the thread
// takes the next queued task then, and nothing is woken for it. A task that
// runs longer may block; the watch then gives the queue another thread.
constexpr auto kFreshTask = std::chrono::milliseconds(2);
// Tasks left queued for each such thread.
constexpr size_t kTasksPerFreshThread = 1;
// How often the watch looks while tasks come, and after how many looks
// without a new task it sleeps until the next one.
constexpr auto kWatchPeriod = std::chrono::milliseconds(1);
constexpr unsigned kWatchIdleLooks = 100;
} // namespace

void HandlerPool::provide(const std::shared_ptr<State>& shared, std::chrono::steady_clock::time_point now,
                          std::vector<Worker*>& wake)
{
    State& state = *shared;
    size_t soon = state.pending;
    if (state.tasks.size() > soon && state.running > 0) {
        for (const Worker& worker : state.workers)
            if (worker.busy && now - worker.since < kFreshTask)
                soon += kTasksPerFreshThread;
    }
    while (state.tasks.size() > soon) {
        if (!state.parked.empty()) {
            Worker* worker = state.parked.back();
            state.parked.pop_back();
            worker->woken = true;
            wake.push_back(worker);
        } else if (state.threads.size() < state.maxThreads) {
            Worker* worker = &state.workers.emplace_back();
            state.threads.emplace_back(&HandlerPool::workerLoop, shared, worker);
        } else {
            break; // every thread is busy: the tasks wait for the first to finish
        }
        ++state.pending;
        ++soon;
    }
}

bool HandlerPool::submit(std::function<void()> task)
{
    std::vector<Worker*> wake;
    bool wakeWatch = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping)
            return false;
        state_->tasks.push_back(std::move(task));
        ++state_->submitted;
        provide(state_, std::chrono::steady_clock::now(), wake);
        if (!state_->watch.joinable())
            state_->watch = std::thread(&HandlerPool::watchLoop, state_);
        else if (state_->watchParked) {
            state_->watchParked = false;
            wakeWatch = true;
        }
    }
    // Waking outside the lock spares the woken thread a wait for it.
    for (Worker* worker : wake)
        worker->wake.notify_one();
    if (wakeWatch)
        state_->watchWake.notify_one();
    return true;
}

void HandlerPool::watchLoop(std::shared_ptr<State> state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    uint64_t seen = state->submitted;
    unsigned quiet = 0;
    std::vector<Worker*> wake;
    while (!state->stopping) {
        if (quiet >= kWatchIdleLooks) {
            state->watchParked = true;
            state->watchWake.wait(lock, [&] { return state->stopping || !state->watchParked; });
            quiet = 0;
            continue;
        }
        state->watchWake.wait_for(lock, kWatchPeriod, [&] { return state->stopping; });
        if (state->stopping)
            break;
        quiet = state->submitted == seen && state->tasks.empty() ? quiet + 1 : 0;
        seen = state->submitted;
        if (state->tasks.empty())
            continue;
        provide(state, std::chrono::steady_clock::now(), wake);
        lock.unlock();
        for (Worker* worker : wake)
            worker->wake.notify_one();
        wake.clear();
        lock.lock();
    }
}

void HandlerPool::workerLoop(std::shared_ptr<State> state, Worker* self)
{
    currentPool = state.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    --state->pending; // started for the queue
    while (true) {
        if (state->tasks.empty() && !state->stopping) {
            self->woken = false;
            state->parked.push_back(self);
            self->wake.wait(lock, [&] { return self->woken || state->stopping; });
            if (self->woken)
                --state->pending;
            else // stopping: still on the list
                state->parked.erase(std::find(state->parked.begin(), state->parked.end(), self));
            // Woken for a task another thread took meanwhile: block again.
            if (state->tasks.empty() && !state->stopping)
                continue;
        }
        if (state->tasks.empty())
            break; // stopping and nothing left
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        ++state->running;
        self->busy = true;
        self->since = std::chrono::steady_clock::now();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reqhub: task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "reqhub: task failed\n");
        }
        task = nullptr; // release what the task held before reporting idle
        lock.lock();
        self->busy = false;
        --state->running;
        if (state->idleWaiters > 0)
            state->idle.notify_all();
    }
    currentPool = nullptr;
}

void HandlerPool::waitIdle()
{
    const unsigned self = onPoolThread() ? 1 : 0;
    std::unique_lock<std::mutex> lock(state_->mutex);
    ++state_->idleWaiters;
    state_->idle.wait(lock, [&] { return state_->tasks.empty() && state_->running <= self; });
    --state_->idleWaiters;
}

void HandlerPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        threads.swap(state_->threads);
        if (state_->watch.joinable())
            threads.push_back(std::move(state_->watch));
        for (Worker* worker : state_->parked)
            worker->wake.notify_one();
        state_->watchWake.notify_one();
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

bool HandlerPool::onPoolThread() const
{
    return currentPool == state_.get();
}

void SerialQueue::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!active_) {
        active_ = true;
        pool_.submit([self = shared_from_this()] { self->drain(); });
    }
}

size_t SerialQueue::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size() + (active_ ? 1 : 0);
}

void SerialQueue::drain()
{
    // A bounded batch per turn keeps one busy connection from holding a
    // pool thread forever while others wait.
    for (int n = 0; n < 64; ++n) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                active_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reqhub: callback failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "reqhub: callback failed\n");
        }
    }
    pool_.submit([self = shared_from_this()] { self->drain(); });
}

} // namespace Reqhub::detail


#include "Reqhub/detail/HandlerPool.h"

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

bool HandlerPool::submit(std::function<void()> task)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping)
            return false;
        state_->tasks.push_back(std::move(task));
        if (state_->waiting < state_->tasks.size() && state_->threads.size() < state_->maxThreads)
            state_->threads.emplace_back(&HandlerPool::workerLoop, state_);
        else
            wake = state_->waiting > 0;
    }
    // Waking outside the lock spares the woken thread a wait for it.
    if (wake)
        state_->work.notify_one();
    return true;
}

void HandlerPool::workerLoop(std::shared_ptr<State> state)
{
    currentPool = state.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
        ++state->waiting;
        state->work.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        --state->waiting;
        if (state->tasks.empty())
            break; // stopping and nothing left
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        ++state->running;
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
        state_->work.notify_all();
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


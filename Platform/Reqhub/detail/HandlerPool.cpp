#include "Reqhub/detail/HandlerPool.h"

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

bool HandlerPool::submit(std::function<void()> task)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping)
            return false;
        state_->tasks.push_back(std::move(task));
        state_->queued.store(state_->tasks.size(), std::memory_order_relaxed);
        const size_t free = state_->waiting + state_->spinning;
        if (free < state_->tasks.size() && state_->threads.size() < state_->maxThreads)
            state_->threads.emplace_back(&HandlerPool::workerLoop, state_);
        else
            // A spinning thread takes the task without a wake-up; wake a
            // blocked one only for what the spinning ones leave.
            wake = state_->waiting > 0 && state_->tasks.size() > state_->spinning;
    }
    // Waking outside the lock spares the woken thread a wait for it.
    if (wake)
        state_->work.notify_one();
    return true;
}

namespace {
// How long a thread that finished a task looks for the next one before it
// blocks, and how many do so at a time: under load the next task comes
// within microseconds and a wake-up costs more than the look.
constexpr auto kSpinTime = std::chrono::microseconds(50);
constexpr unsigned kMaxSpinning = 2;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
} // namespace

void HandlerPool::workerLoop(std::shared_ptr<State> state)
{
    currentPool = state.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    bool mayspin = false;
    while (true) {
        if (state->tasks.empty() && !state->stopping && mayspin && state->spinning < kMaxSpinning) {
            ++state->spinning;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kSpinTime;
            for (unsigned n = 0; state->queued.load(std::memory_order_relaxed) == 0; ++n) {
                cpuRelax();
                if ((n & 63) == 63 && std::chrono::steady_clock::now() >= until)
                    break;
            }
            lock.lock();
            --state->spinning;
        }
        mayspin = false;
        if (state->tasks.empty()) {
            ++state->waiting;
            state->work.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            --state->waiting;
        }
        if (state->tasks.empty())
            break; // stopping and nothing left
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->queued.store(state->tasks.size(), std::memory_order_relaxed);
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
        mayspin = true;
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


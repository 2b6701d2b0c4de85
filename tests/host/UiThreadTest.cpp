/*
 * Runs operations through a queue that owns a UI thread and checks on which thread, in which order
 * and whether at all they run. A caller either waits for its operation, and then gets the
 * operation's exception, or queues it and goes on. Operations run one after another, so an empty
 * one that is waited for serves as a barrier for those queued before it. The later tests stop or
 * destroy the queue while work is running, queued or still to come, and use atomics and deadlines
 * so that a fault shows as a failure where possible and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Host/ui/UiThread.h"

using Yx::DelayedAppInterfaceOperations;
using Yx::FunctionPtrFunctor;

namespace {
// std::function copies its callable, so what the lambdas capture must be copyable; this is why
// shared pointers and references are used below.
std::shared_ptr<Yx::GenericFunctor> functor(std::function<void()> f)
{
    return std::make_shared<FunctionPtrFunctor>(std::move(f));
}
} // namespace

TEST(UiThreadTest, WaitRunsOnTheUiThreadAndRethrows)
{
    DelayedAppInterfaceOperations ui;
    // The queue exists by now, yet the creating thread does not count as the UI thread: the queue
    // runs a thread of its own.
    EXPECT_FALSE(Yx::MainThreadIdContainer::isMainThread());

    std::thread::id ranOn;
    // The second argument asks to wait. That makes capturing a local by reference sound: ranOn is
    // written before the call returns.
    ui.delayOperation(functor([&] { ranOn = std::this_thread::get_id(); }), true, nullptr);
    EXPECT_EQ(ranOn, Yx::MainThreadIdContainer::mainThreadID);
    EXPECT_NE(ranOn, std::this_thread::get_id());

    EXPECT_THROW(ui.runAndWait([] { throw std::invalid_argument("boom"); }), std::invalid_argument);
    // The thread survives a failing operation.
    int value = 0;
    ui.runAndWait([&] { value = 1; });
    EXPECT_EQ(value, 1);
}

TEST(UiThreadTest, WaitOnTheUiThreadRunsInline)
{
    DelayedAppInterfaceOperations ui;
    std::vector<int> order;
    ui.runAndWait([&] {
        EXPECT_TRUE(Yx::MainThreadIdContainer::isMainThread());
        // Queued behind the current operation; would deadlock if waited for.
        ui.delayOperation(functor([&] { order.push_back(3); }), false, nullptr);
        // A wait asked for on the UI thread runs at once inside the current operation, so 1 goes
        // in before 2. The 3 queued earlier has to wait until this operation ends, which gives 1,
        // 2, 3.
        ui.delayOperation(functor([&] { order.push_back(1); }), true, nullptr);
        order.push_back(2);
    });
    // Returns once the operation queued before it has run; without it the vector could be read
    // before 3 arrives.
    ui.runAndWait([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(UiThreadTest, QueuedWorkRunsInOrder)
{
    DelayedAppInterfaceOperations ui;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        ui.delayOperation(functor([&order, i] { order.push_back(i); }), false, nullptr);
    // Nobody waits for this one, so its exception has no caller to go to. The 5 that follows shows
    // that the thread kept running.
    ui.delayOperation(functor([] { throw std::runtime_error("logged, not fatal"); }), false, nullptr);
    ui.runAndWait([&order] { order.push_back(5); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// At shut-down work that has not started is refused: it never runs, and a
// caller waiting for it fails at once instead of hanging until the running
// operation ends (or running on a frame that is gone).
TEST(UiThreadTest, StopRefusesQueuedWorkAndWakesItsWaiters)
{
    auto ui = std::make_unique<DelayedAppInterfaceOperations>();
    std::atomic<bool> release{false};
    std::atomic<bool> busy{false};
    ui->delayOperation(functor([&] {
                           busy = true;
                           while (!release.load())
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }),
                       false, nullptr);
    // Once busy is set the UI thread is held inside the first operation, so whatever is queued
    // from here on cannot start before release is set.
    while (!busy.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<int> ran{0};
    ui->delayOperation(functor([&] { ++ran; }), false, nullptr);
    std::atomic<int> refused{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            try {
                ui->runAndWait([&] { ++ran; });
            } catch (const Yx::UiQueueStopped&) {
                ++refused;
            }
        });
    // A waiter that is late and comes after the stop is refused as well, so the expected count
    // does not hang on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the waiters have queued

    // The stop gets its own thread so that this one can count the refusals while the first
    // operation is still held.
    std::thread stopper([&] { ui->stop(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (refused.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(refused.load(), 3) << "waiters were not told while the running operation went on";
    // Set after the count has been checked: had the operation ended earlier, the waiters might
    // have been freed by its end and not by the stop.
    release = true;
    stopper.join();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(ran.load(), 0);
    ui.reset();
}

TEST(UiThreadTest, DestroyedFromItsOwnOperation)
{
    auto ui = std::make_shared<DelayedAppInterfaceOperations>();
    std::weak_ptr<DelayedAppInterfaceOperations> weak = ui;
    std::atomic<bool> done{false};
    // The last reference goes inside a UI operation: the thread must not
    // touch the destroyed queue afterwards.
    ui->delayOperation(functor([holder = ui, &done]() mutable {
                           holder.reset();
                           done = true;
                       }),
                       false, nullptr);
    ui.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done.load());
    // Leaves the UI thread time to return from the operation, which is where it could still reach
    // for the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

TEST(UiThreadTest, WaitAfterStopFailsInsteadOfHanging)
{
    DelayedAppInterfaceOperations ui;
    ui.stop();
    // A stopped queue answers in two ways: a waiting caller gets the exception, while one that
    // does not wait simply returns and its work is dropped.
    EXPECT_THROW(ui.runAndWait([] {}), Yx::UiQueueStopped);
    ui.delayOperation(functor([] {}), false, nullptr); // refused, returns
    EXPECT_NE(Yx::MainThreadIdContainer::mainThreadID, std::this_thread::get_id());
}

// Comparing ids alone would take the new thread for the UI thread and run its waiting operation
// inline. Both isUiThread and the refused operation show that the ended thread is told apart.
TEST(UiThreadTest, AThreadGivenTheEndedUiThreadsIdIsNoUiThread)
{
    DelayedAppInterfaceOperations ui;
    std::thread::id uiId;
    ui.runAndWait([&] { uiId = std::this_thread::get_id(); });
    ui.stop();
    // Thread ids are reused once a thread has ended; look for a thread that gets the old one.
    bool reused = false;
    for (int i = 0; i < 50 && !reused; ++i) {
        // Each thread is joined before the next starts, which frees its id for reuse and makes the
        // plain bool readable here without a lock.
        std::thread([&] {
            if (std::this_thread::get_id() != uiId)
                return;
            reused = true;
            EXPECT_FALSE(ui.isUiThread());
            bool ran = false;
            EXPECT_THROW(ui.delayOperation(functor([&] { ran = true; }), true, nullptr), Yx::UiQueueStopped);
            EXPECT_FALSE(ran);
        }).join();
    }
    // Whether an id comes round again is up to the platform, so a run without reuse is skipped and
    // not failed.
    if (!reused)
        GTEST_SKIP() << "no thread got the ended UI thread's id";
}

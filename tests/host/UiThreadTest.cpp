#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "Host/ui/UiThread.h"

using Yx::DelayedAppInterfaceOperations;
using Yx::FunctionPtrFunctor;

namespace {
std::shared_ptr<Yx::GenericFunctor> functor(std::function<void()> f)
{
    return std::make_shared<FunctionPtrFunctor>(std::move(f));
}
} // namespace

TEST(UiThreadTest, WaitRunsOnTheUiThreadAndRethrows)
{
    DelayedAppInterfaceOperations ui;
    EXPECT_FALSE(Yx::MainThreadIdContainer::isMainThread());

    std::thread::id ranOn;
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
        ui.delayOperation(functor([&] { order.push_back(1); }), true, nullptr);
        order.push_back(2);
    });
    ui.runAndWait([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(UiThreadTest, QueuedWorkRunsInOrderAndIsDrainedOnDestruction)
{
    std::vector<int> order;
    std::atomic<bool> release{false};
    {
        DelayedAppInterfaceOperations ui;
        ui.delayOperation(functor([&] {
                              while (!release.load())
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          }),
                          false, nullptr);
        for (int i = 0; i < 5; ++i)
            ui.delayOperation(functor([&order, i] { order.push_back(i); }), false, nullptr);
        ui.delayOperation(functor([] { throw std::runtime_error("logged, not fatal"); }), false, nullptr);
        ui.delayOperation(functor([&order] { order.push_back(5); }), false, nullptr);
        EXPECT_TRUE(order.empty());
        release = true;
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(UiThreadTest, WaitAfterStopFailsInsteadOfHanging)
{
    DelayedAppInterfaceOperations ui;
    ui.stop();
    EXPECT_THROW(ui.runAndWait([] {}), std::runtime_error);
    ui.delayOperation(functor([] {}), false, nullptr); // dropped, returns
    EXPECT_NE(Yx::MainThreadIdContainer::mainThreadID, std::this_thread::get_id());
}

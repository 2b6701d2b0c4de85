/*
 * Starts a HostRuntime for each test and checks what it sets up around the Models singleton: the
 * application interface, contexts with their object trees, the memory log, model locks, UI events
 * and the UI queue. The singleton outlives the runtime, so state left in it would pass from one
 * test to the next. Only one runtime may exist at a time; a test that ends the fixture's runtime
 * has to start a new one. Blocking is observed from a second thread, because the locks let their
 * own thread in again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/log/Log.h"
#include "Host/model/Models.h"
#include "Host/ui/ProgressBar.h"
#include "Host/ui/UiThread.h"

using RV_1_1::SmartPtr;
using Yx::Models;
using Yx::Object;

namespace {

class HostRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = std::make_unique<Yx::HostRuntime>(Yx::HostRuntime::Options{}); }
    // Contexts belong to the singleton that stays after the runtime, so they are closed first,
    // newest to oldest. This uses runtime_, which therefore must not be null when a test ends.
    void TearDown() override
    {
        while (runtime_->models().context(Models::CURRENT))
            runtime_->models().closeCurrentContext();
        runtime_.reset();
    }
    std::unique_ptr<Yx::HostRuntime> runtime_;
};

} // namespace

TEST_F(HostRuntimeTest, InstallsAndRemovesTheApplication)
{
    Models* models = Models::list.load();
    ASSERT_EQ(models, &runtime_->models());
    EXPECT_EQ(models->appInterface(), &runtime_->app());
    EXPECT_EQ(runtime_->app().getApplicationName(), RV_1_1::String(L"KAVEN"));
    runtime_->setApplicationName("KAVEN Brisk");
    EXPECT_EQ(runtime_->app().getApplicationName(), RV_1_1::String(L"KAVEN Brisk"));
    ASSERT_NE(runtime_->app().getDelayedOperations(), nullptr);
    EXPECT_NE(Yx::ProgressBar::ProgressBarControl::theBar(), nullptr);
    // The fixture's runtime is still installed, so a second one is refused.
    EXPECT_THROW(Yx::HostRuntime(Yx::HostRuntime::Options{}), std::logic_error);

    runtime_.reset();
    EXPECT_EQ(Models::list.load(), models); // the singleton stays
    EXPECT_EQ(models->appInterface(), nullptr);
    EXPECT_EQ(Yx::ProgressBar::ProgressBarControl::theBar(), nullptr);
    // After the first runtime is gone a new one can be installed, and it takes up the same
    // singleton.
    runtime_ = std::make_unique<Yx::HostRuntime>(Yx::HostRuntime::Options{});
    EXPECT_EQ(&runtime_->models(), models);
}

TEST_F(HostRuntimeTest, ContextsAndObjectTree)
{
    Models& models = runtime_->models();
    EXPECT_EQ(models.context(Models::CURRENT), nullptr);
    EXPECT_FALSE(Models::theRoot(Models::CURRENT));

    Yx::ModelContext* first = models.openContext();
    Yx::ModelContext* second = models.openContext();
    // The context opened last is the current one, while a number counts from the first one opened.
    // A number with no context gives null.
    EXPECT_EQ(models.context(Models::CURRENT), second);
    EXPECT_EQ(models.context(0), first);
    EXPECT_EQ(models.context(7), nullptr);
    EXPECT_EQ(Models::theRoot(Models::CURRENT), second->root());

    SmartPtr<Object> folder(new Object(L"folder"));
    SmartPtr<Object> leaf(new Object(L"leaf"));
    second->root()->addChild(folder);
    folder->addChild(leaf);
    // The leaf is two levels below the root, so the search goes down the whole tree. The same id
    // is not found from the first context, which has a tree of its own.
    EXPECT_EQ(second->findObject(leaf->getUuid()), leaf);
    EXPECT_EQ(leaf->getParent(), folder.get());
    EXPECT_FALSE(first->findObject(leaf->getUuid()));
    EXPECT_FALSE(second->findObject(Yx::Uuid::generate()));

    leaf->addChild(folder); // a cycle is refused
    EXPECT_TRUE(leaf->getChildren().empty());
    second->root()->addChild(leaf); // moves
    EXPECT_EQ(leaf->getParent(), second->root().get());
    EXPECT_TRUE(folder->getChildren().empty());

    models.closeCurrentContext();
    EXPECT_EQ(models.context(Models::CURRENT), first);
    models.closeCurrentContext();
    EXPECT_EQ(models.context(Models::CURRENT), nullptr);
    models.closeCurrentContext(); // nothing open: no effect
}

TEST_F(HostRuntimeTest, LogCallsReachTheMemorySink)
{
    Models& models = runtime_->models();
    models.appendLogMsgExt(L"plain \u00E4", 5, "file.cpp", 12, "fn");
    Jotlog::Message fields = Jotlog::Message::map();
    fields.set("Count", 3);
    fields.set("Name", "x");
    Models::logCustomizedMsgOnline(1, "structured", fields, "f2.cpp", "g", 7);
    // The limit is inclusive: an entry of level 5 would still pass, the one of level 8 is dropped.
    // The Log instance is shared by the process, so the limit is raised again below; otherwise
    // later tests would lose entries.
    Yx::Log::instance().setMaxLevel(5);
    models.appendLogMsgExt(L"dropped", 8, "", 0, "");
    Yx::Log::instance().setMaxLevel(9);

    const auto entries = runtime_->memoryLog()->entries();
    ASSERT_EQ(entries.size(), 2u);
    // The wide string is stored as UTF-8: U+00E4 becomes C3 A4.
    EXPECT_EQ(entries[0].text, "plain \xC3\xA4");
    EXPECT_EQ(entries[0].level, 5);
    EXPECT_EQ(entries[0].line, 12);
    EXPECT_FALSE(entries[0].record.has_value());
    ASSERT_TRUE(entries[1].record.has_value());
    EXPECT_EQ(entries[1].record->toJson()["Count"], 3);
    EXPECT_EQ(entries[1].function, "g");
}

TEST_F(HostRuntimeTest, ModelLocksExcludeOtherThreads)
{
    Models& models = runtime_->models();
    Yx::ModelContext* ctx = models.openContext();
    models.openContext();

    std::atomic<bool> entered{false};
    // Tries the lock from another thread and sets entered once it has it. The destructor of a
    // future from std::async waits for its thread, so the lock must be released before the future
    // goes out of scope, or the test would hang.
    auto tryLock = [&] {
        return std::async(std::launch::async, [&] {
            Yx::AllocMain lock(true, ctx);
            entered = true;
        });
    };
    {
        Yx::AllocMainAll all;
        all.acquireLocks();
        Yx::AllocMain nested(true, ctx); // re-entrant on the holding thread
        auto other = tryLock();
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        EXPECT_FALSE(entered.load());
        // The nested lock goes first; the other thread still has to wait for the outer one, which
        // covers the same context.
        nested.release();
        all.releaseLocks();
        other.get();
        EXPECT_TRUE(entered.load());
    }
    {
        entered = false;
        Yx::AllocMain held(true, ctx);
        auto other = tryLock();
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        held.release();
        other.get();
        EXPECT_TRUE(entered.load());
    }
}

TEST_F(HostRuntimeTest, UiEventsReachTheListenerAndAreKept)
{
    Yx::AppInterface& app = runtime_->app();
    std::vector<std::string> seen;
    app.setUiEventListener([&](const Yx::UiEvent& e) {
        // The listener may call back into the application.
        seen.push_back(e.name + ":" + app.getApplicationName().stringUTF8());
    });
    app.sendUiEvent("JobFinished", {'{', '}'}, "application/json");
    EXPECT_EQ(seen, (std::vector<std::string>{"JobFinished:KAVEN"}));
    for (int i = 0; i < 1005; ++i)
        app.sendUiEvent("e" + std::to_string(i), {}, "text/plain");
    const auto events = app.receivedUiEvents();
    // 1 + 1005 events were sent and the last 1000 are kept, so six are gone: JobFinished and e0 to
    // e4.
    ASSERT_EQ(events.size(), 1000u);
    EXPECT_EQ(events.front().name, "e5");
    EXPECT_EQ(events.back().name, "e1004");
}

TEST_F(HostRuntimeTest, ShutdownDrainsTheUiQueue)
{
    // Held beyond the end of the runtime, to see that the queue then refuses work instead of
    // letting the caller wait for it.
    auto ui = runtime_->app().getDelayedOperations();
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
        ui->delayOperation(std::make_shared<Yx::FunctionPtrFunctor>([&] { ++ran; }), false, nullptr);
    runtime_.reset();
    // None of the operations was waited for, so ending the runtime must have run those still
    // queued.
    EXPECT_EQ(ran.load(), 10);
    EXPECT_THROW(ui->runAndWait([] {}), std::runtime_error);
    // TearDown needs a runtime.
    runtime_ = std::make_unique<Yx::HostRuntime>(Yx::HostRuntime::Options{});
}

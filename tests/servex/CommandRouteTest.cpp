// End to end: POST /kv/v1/command with the host's commands and a scripted one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "Host/app/AppInterface.h"
#include "Host/ui/Commands.h"
#include "Host/ui/ProgressBar.h"
#include "Zeduvo/Progress.h"
#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

// A command whose availability, progress steps and end the test decides.
class ScriptedCommand : public Yx::CommandInterf {
public:
    // The test writes these three settings without taking mutex_, so they must be set before a
    // request starts the command and left alone until it has ended.
    Accessibility accessibility = Available;
    std::vector<double> steps; // percent, one every 40 ms
    bool holdUntilReleased = false;

    // The lock is needed because the request may evaluate the command on another thread than the
    // one on which the test calls arguments(). Each evaluation replaces the arguments stored by
    // the one before.
    Evaluation evaluate(Yx::StateContext& state) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        arguments_ = state.getStringMapInfos();
        return {accessibility, Checked};
    }

    RV_1_1::SmartPtr<Yx::Object> executeBlocking(Yx::StateContext& /*state*/) override
    {
        // report() is called on the class and does not name this bar, so the bar is kept in scope
        // until after the loop. Six steps at 40 ms each make a run last about 240 ms.
        Yx::ProgressBar bar(std::make_shared<Progress>(nullptr));
        for (double step : steps) {
            Yx::ProgressBar::report(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Without holdUntilReleased the predicate is true at once and nothing blocks. While it
        // does wait, the mutex is free, so release() and waitRuns() can get in. released_ is not
        // set back, so a later held run of the same object would pass straight through.
        cv_.wait(lock, [this] { return !holdUntilReleased || released_; });
        ++runs_;
        // One condition variable serves both the release and the run count. Waking all waiters
        // lets each one recheck its own predicate.
        cv_.notify_all();
        // An empty result still counts as success: the tests expect "Executed" to be true after
        // this return.
        return {};
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Counts finished runs since the object was made, not since the call. It returns false after
    // five seconds, so a stuck command fails the test instead of hanging it.
    bool waitRuns(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return runs_ >= n; });
    }
    Yx::StringMap arguments()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return arguments_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    int runs_ = 0;
    Yx::StringMap arguments_;
};

// Gives each test its own ScriptedCommand under the name "Scripted". Registration goes through a
// static call, so TearDown replaces the entry with null before the base fixture is torn down.
class CommandRouteTest : public ObjectRoutesTest {
protected:
    void SetUp() override
    {
        ObjectRoutesTest::SetUp();
        scripted_ = std::make_shared<ScriptedCommand>();
        Yx::UIDispatcher::registerCommand(L"Scripted", scripted_);
    }
    void TearDown() override
    {
        Yx::UIDispatcher::registerCommand(L"Scripted", nullptr);
        ObjectRoutesTest::TearDown();
    }

    // Runs a command with progress; the progress values and the final reply line.
    std::pair<std::vector<double>, Json::Value> executeWithProgress(const std::string& name)
    {
        Json::Value body;
        body["Command"] = name;
        body["Method"] = "Execute";
        auto r = call("POST", "/kv/v1/command", body, {"X-Progress: 1"});
        std::vector<double> progress;
        Json::Value last;
        std::istringstream lines(r.body);
        // The reply holds one JSON value per line. Lines that do not parse are skipped, and the
        // last one that is not "Progress" is returned as the reply; with no such line, last stays
        // a null value.
        for (std::string line; std::getline(lines, line);) {
            Json::Value v;
            if (!Yx::StringToJson(line, v))
                continue;
            if (v["Type"] == "Progress")
                progress.push_back(v["Body"].asDouble());
            else
                last = v;
        }
        return {progress, last};
    }

    std::shared_ptr<ScriptedCommand> scripted_;
};

Json::Value parse(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Yx::StringToJson(text, v)) << text;
    return v;
}

} // namespace

TEST_F(CommandRouteTest, RequestsAreCheckedInOrder)
{
    struct Case {
        std::string body;
        int status;
        std::string type, name;
    };
    // Some rows carry two errors to pin the order. "NoSuchCommand" with a bogus method must blame
    // Command, and a bogus method with an array payload must blame Payload, so the method's value
    // is judged last. A null payload is accepted, but a null inside it is not.
    const std::vector<Case> cases = {
        {R"({"Method": "Evaluate"})", 400, "MissingElementError", "Command"},
        {R"({"Command": 1, "Method": "Evaluate"})", 400, "InvalidValueError", "Command"},
        {R"({"Command": "SelectAll"})", 400, "MissingElementError", "Method"},
        {R"({"Command": "NoSuchCommand", "Method": "bogus"})", 400, "InvalidValueError", "Command"},
        {R"({"Command": "SelectAll", "Method": "evaluate"})", 400, "InvalidValueError", "Method"},
        {R"({"Command": "SelectAll", "Method": "bogus", "Payload": []})", 400, "InvalidValueError", "Payload"},
        {R"({"Command": "SelectAll", "Method": "Evaluate", "Payload": {"a": [1]}})", 400, "InvalidValueError",
         "Payload"},
        {R"({"Command": "SelectAll", "Method": "Evaluate", "Payload": {"a": null}})", 400, "InvalidValueError",
         "Payload"},
        {R"({"Command": "SelectAll", "Method": "Evaluate", "Payload": null})", 200, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = call("POST", "/kv/v1/command", parse(c.body));
        EXPECT_EQ(r.status, c.status);
        // An empty type marks a row that must succeed and so has no "Cause" to compare.
        if (!c.type.empty()) {
            EXPECT_EQ(r.json()["Cause"]["Type"], c.type);
            EXPECT_EQ(r.json()["Cause"]["Name"], c.name);
        }
    }

    // Arguments: names that differ in case are one, first spelling, last value.
    const Json::Value reply =
        command("Scripted", "Evaluate", parse(R"({"Name": "a", "name": "b", "flag": true, "n": 2.5, "i": 3})"));
    EXPECT_EQ(reply["Accessibility"], "Available");
    EXPECT_EQ(reply["Switchability"], "Checked");
    const Yx::StringMap args = scripted_->arguments();
    ASSERT_EQ(args.size(), 4u);
    // Shows that the map's order ignores case too: by plain byte order "Name" would come before
    // "flag".
    EXPECT_EQ(args.begin()->first.stringUTF8(), "flag");
    EXPECT_EQ(args.at(L"NAME").stringUTF8(), "b");
    EXPECT_EQ(args.find(L"name")->first.stringUTF8(), "Name");
    EXPECT_EQ(args.at(L"n").stringUTF8(), "2.5");
    EXPECT_EQ(args.at(L"i").stringUTF8(), "3");
    EXPECT_EQ(args.at(L"flag").stringUTF8(), "true");
}

TEST_F(CommandRouteTest, HostCommandsWorkOnTheRealState)
{
    EXPECT_EQ(command("DeleteSelection", "Evaluate")["Accessibility"], "Disabled");
    EXPECT_EQ(command("DeleteSelection", "Execute"), parse(R"({"Executed": false})"));
    EXPECT_EQ(command("SelectAll", "Evaluate")["Accessibility"], "Available");
    EXPECT_EQ(command("SelectAll", "Execute")["Executed"], true);
    // SelectAll leaves out one of the objects that the list route returns.
    EXPECT_EQ(root()->getSelectionList()->getSize(), list().size() - 1);

    // The selection is cleared over its route; then there is nothing to delete.
    EXPECT_EQ(call("POST", "/kv/v1/selections/clear").json(), object());
    EXPECT_EQ(root()->getSelectionList()->getSize(), 0u);
    EXPECT_EQ(command("DeleteSelection", "Evaluate")["Accessibility"], "Disabled");

    root()->getSelectionList()->add(context()->findObject([&] {
        Yx::Uuid id;
        id.fromStr(uuidOf("Picture"));
        return id;
    }()));
    EXPECT_EQ(command("DeleteSelection", "Execute")["Executed"], true);
    EXPECT_EQ(list("?class=Picture").size(), 0u);
    EXPECT_TRUE(context()->isModified());

    // The long command reads every scan's points.
    for (const auto& scan : Yx::collectScans(*root()))
        scan->unload();
    auto [progress, last] = executeWithProgress("LoadAllScans");
    EXPECT_EQ(last["Body"]["Executed"], true);
    for (const auto& o : list("?class=PtSetObject")) {
        EXPECT_TRUE(o["IsLoaded"].asBool());
    }

    // Without a project every command is unknown.
    startHost(false);
    // A registered command without a project gets a normal reply with "Unknown" states, unlike an
    // unregistered name, which is refused with status 400.
    EXPECT_EQ(command("SaveProject", "Execute"),
              parse(R"({"Accessibility": "Unknown", "Switchability": "Unknown", "Executed": false})"));
    EXPECT_EQ(call("POST", "/kv/v1/selections/clear").json(), object());
}

TEST_F(CommandRouteTest, ExecutionForwardsProgressThatMoved)
{
    // Steps are percent, but progress arrives as a fraction. 0.05 becomes 0.0005 and 25.05 lies
    // 0.0005 above 25.0, both under the 0.001 threshold checked below. The checks look at gaps and
    // the final value, so a skipped middle step does not fail the test.
    scripted_->steps = {0.0, 0.05, 25.0, 25.05, 60.0, 100.0};
    auto [progress, last] = executeWithProgress("Scripted");
    EXPECT_EQ(last["Status"], 200);
    EXPECT_EQ(last["Body"]["Executed"], true);
    ASSERT_FALSE(progress.empty());
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_GT(progress[i], 0.001); // never the unmoved 0
        if (i > 0) {
            EXPECT_GT(std::abs(progress[i] - progress[i - 1]), 0.001);
        }
    }
    EXPECT_EQ(progress.back(), 1.0);

    scripted_->steps = {0.0, 0.0};
    auto still = executeWithProgress("Scripted");
    EXPECT_TRUE(still.first.empty());

    scripted_->accessibility = Yx::CommandInterf::Disabled;
    auto disabled = executeWithProgress("Scripted");
    EXPECT_TRUE(disabled.first.empty());
    EXPECT_EQ(disabled.second["Body"]["Executed"], false);
}

TEST_F(CommandRouteTest, ExecutionStopsWaitingWhenTheClientHasGone)
{
    scripted_->holdUntilReleased = true;
    Json::Value body;
    body["Command"] = "Scripted";
    body["Method"] = "Execute";
    auto r = testsupport::httpRequest("POST", host_->url("/kv/v1/command"), body.toStyledString(),
                                      {"Content-Type: application/json"}, 300);
    EXPECT_EQ(r.status, 0); // the client gave up
    // Polls the log for about three seconds. The command is still held all this time, so the
    // message has to be logged while it runs, not after it ends.
    bool noticed = false;
    for (int i = 0; i < 300 && !noticed; ++i) {
        for (const auto& entry : host_->runtime().memoryLog()->entries())
            noticed = noticed || entry.text.find("client of a command has gone") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A failed EXPECT lets the test go on to release(), so the command is not left blocked.
    EXPECT_TRUE(noticed);
    // The command itself is the host's: it runs to its end.
    scripted_->release();
    EXPECT_TRUE(scripted_->waitRuns(1));
}

TEST_F(CommandRouteTest, EvaluationWithoutAUiQueueFailsAtOnce)
{
    host_->runtime().app().setDelayedOperations(nullptr);
    auto r = call("POST", "/kv/v1/command", parse(R"({"Command": "SelectAll", "Method": "Evaluate"})"));
    // The queue is put back before the results are checked, so the host has it again for teardown.
    host_->runtime().app().setDelayedOperations(host_->runtime().uiThread());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["Cause"]["Type"], "UnexpectedError");
    EXPECT_EQ(r.json()["Cause"]["Id"], "7C1E5B3A-9D24-4F6E-8A0B-3E5D2C7F9A61");
}

} // namespace objecttests

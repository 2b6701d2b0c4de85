/*
 * Exercises the job service without HTTP: registration, admission against a resource budget,
 * progress, cancellation, start delays, clean-up and shutdown. Job bodies run on their own threads
 * and are steered by scripts found by name: a test waits on a script's started latch, acts, then
 * opens its release latch. Results are seen through polled job details, the host's JobFinished
 * events and the count of auto-save blockers. Reading a finished job's details marks it as
 * reported, so even a status poll affects clean-up. The service must be destroyed before the host
 * runtime that receives its events.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/engines/ComputeResources.h"
#include "Host/log/Log.h"
#include "JobTestKinds.h"
#include "Servex/frame/JobService.h"

namespace {

using namespace std::chrono_literals;
using jobtest::Clock;
using jobtest::Latch;
using jobtest::params;
using jobtest::ScriptedKinds;
using jobtest::waitUntil;

// Id of the UnexpectedError given to a job whose body threw.
const char* const BODY_THREW_SITE = "8168e0f0-6dba-4a3e-8f8e-2972f1548bec";
// Id of the UnexpectedError given to a job whose thread could not be started.
const char* const THREAD_FAILED_SITE = "e0e69c99-59b0-4af1-9fae-4c6eaa7840b1";

std::string errorType(const std::unique_ptr<Yx::IError>& error)
{
    return error ? error->toJson()["Type"].asString() : std::string("<none>");
}

// The exact payload of a JobFinished event, with its three-space indent and final newline. Events
// are matched to jobs by comparing this text byte for byte, so a change in how the JSON is written
// breaks the matching.
std::string finishedEventText(const Yx::Uuid& id)
{
    return "{\n   \"JobUuid\" : \"" + id.str() + "\"\n}\n";
}

// Gives each test a fresh host and a service with a budget of 10. The helpers take an optional
// service, for tests that build their own, and fall back to the fixture's when it is null.
class JobServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = std::make_unique<Yx::HostRuntime>(Yx::HostRuntime::Options{});
        // Taken before any job exists, as the baseline that blockerHeld() compares with.
        blockersBefore_ = Yx::AutoSaveBlocker::activeBlockers();
        service_ = std::make_unique<Yx::JobService>(10);
        kinds_.registerWith(*service_);
    }

    // The order matters. Scripts are released first so that no body keeps waiting, then the
    // service goes, which waits for its job threads, and the host goes last because those threads
    // still announce to it.
    void TearDown() override
    {
        kinds_.releaseAll();
        service_.reset();
        runtime_.reset();
    }

    // Records an unexpected error without stopping the test. In that case the returned id names no
    // job.
    Yx::Uuid create(const char* type, const Json::Value& parameters, Yx::JobService* service = nullptr)
    {
        Yx::Uuid id;
        Json::Value job;
        std::unique_ptr<Yx::IError> error = (service ? service : service_.get())->createJob(type, parameters, id, job);
        EXPECT_EQ(error, nullptr) << errorType(error);
        return id;
    }

    // On a finished job this has a side effect: the job now counts as reported and may be dropped
    // by clean-up.
    Json::Value details(const Yx::Uuid& id, Yx::JobService* service = nullptr)
    {
        Json::Value job;
        std::unique_ptr<Yx::IError> error = (service ? service : service_.get())->getJobDetails(id, job);
        EXPECT_EQ(error, nullptr) << errorType(error);
        return job;
    }

    std::string status(const Yx::Uuid& id, Yx::JobService* service = nullptr)
    {
        return details(id, service)["Status"].asString();
    }

    // Polls through details(), so success also marks the job as reported. Tests that need an
    // unfetched job wait for its event instead.
    bool waitFinished(const Yx::Uuid& id, Yx::JobService* service = nullptr)
    {
        return waitUntil([&] { return status(id, service) == "Finished"; });
    }

    // With a null id it counts the JobFinished events of every job, otherwise just those whose
    // payload names the given one.
    size_t finishedEventCount(const Yx::Uuid* id = nullptr)
    {
        size_t n = 0;
        for (const Yx::UiEvent& event : runtime_->app().receivedUiEvents())
            if (event.name == "JobFinished" &&
                (!id || std::string(event.data.begin(), event.data.end()) == finishedEventText(*id)))
                ++n;
        return n;
    }

    // Waits for exactly one event, so a job that was already announced twice does not pass. The
    // job's details are not read.
    bool waitFinishedEvent(const Yx::Uuid& id)
    {
        return waitUntil([&] { return finishedEventCount(&id) == 1; });
    }

    // The count is not tied to one service, so it is compared with the starting value and not with
    // zero.
    bool blockerHeld() const { return Yx::AutoSaveBlocker::activeBlockers() > blockersBefore_; }

    bool contains(const std::vector<Yx::Uuid>& ids, const Yx::Uuid& id)
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    // Members are destroyed in reverse order, so the service would go before the runtime, and both
    // before the scripts, even without TearDown().
    ScriptedKinds kinds_;
    std::unique_ptr<Yx::HostRuntime> runtime_;
    std::unique_ptr<Yx::JobService> service_;
    int blockersBefore_ = 0;
};

TEST_F(JobServiceTest, RegistrationAndLookupErrors)
{
    // A service of its own, with no kinds registered yet, so the names used here cannot clash with
    // the fixture's.
    Yx::JobService service(10);
    EXPECT_EQ(errorType(service.registerJob("", kinds_.perform(), nullptr, nullptr)), "InvalidValueError");
    EXPECT_EQ(service.registerJob("K", kinds_.perform(), nullptr, nullptr), nullptr);
    EXPECT_EQ(errorType(service.registerJob("K", kinds_.perform(), nullptr, nullptr)), "DuplicateIdentifierError");
    // The function that performs the job is required, while the two arguments after it may be
    // null, as the accepted "K" shows.
    EXPECT_EQ(errorType(service.registerJob("L", nullptr, nullptr, nullptr)), "InvalidValueError");

    // Both outputs get known values first, to prove that a refused creation writes to neither of
    // them.
    const Yx::Uuid unknown = Yx::Uuid::generate();
    Yx::Uuid id = unknown;
    Json::Value job = "untouched";
    EXPECT_EQ(errorType(service.createJob("L", Json::Value(), id, job)), "InvalidValueError");
    EXPECT_EQ(id, unknown);
    EXPECT_EQ(job, "untouched");
    EXPECT_TRUE(service.getJobs().empty());

    // The two lookups fail with the same error type but a different Name: cancelJob() gives the
    // identifier itself, getJobDetails() the word "uuid".
    Json::Value cancelError = service.cancelJob(unknown)->toJson();
    EXPECT_EQ(cancelError["Type"], "InvalidElementError");
    EXPECT_EQ(cancelError["Name"], unknown.str());
    Json::Value detailsError = service.getJobDetails(unknown, job)->toJson();
    EXPECT_EQ(detailsError["Type"], "InvalidElementError");
    EXPECT_EQ(detailsError["Name"], "uuid");

    // The earlier attempt to register "L" was refused, so it is as unknown here as a name never
    // used.
    EXPECT_EQ(errorType(service.unregisterJob("L")), "InvalidValueError");
    EXPECT_EQ(service.unregisterJob("K"), nullptr);
    // Unregistering frees the name, so this is not a duplicate.
    EXPECT_EQ(service.registerJob("K", kinds_.perform(), nullptr, nullptr), nullptr);
}

TEST_F(JobServiceTest, LifecycleReportsProgressStepResultAndAnnouncesTheEnd)
{
    // A second gate after the script's own release latch. It holds the body between reaching 100
    // percent and returning, so that state can be observed.
    auto stage2 = std::make_shared<Latch>();
    auto script = kinds_.script("a");
    script->run = [stage2](IProgress& progress, const Yx::ICancelInfo&, Json::Value& result, jobtest::Script& s) {
        // 37.5 percent is read back as 0.375. It is set before the step text, so a poll that sees
        // "Step A" can rely on it.
        progress.setProgress(37.5);
        progress.setStepText("Step A");
        s.release->wait();
        progress.setProgress(100);
        stage2->wait();
        result["Answer"] = 42;
        return std::unique_ptr<Yx::IError>();
    };

    Yx::Uuid id;
    Json::Value reply;
    const Json::Value parameters = params("a", 3);
    // Called directly and not through create(), because the reply itself is checked.
    ASSERT_EQ(service_->createJob(ScriptedKinds::TEST_JOB, parameters, id, reply), nullptr);
    EXPECT_EQ(reply["Status"], "Queued") << "the creation reply is formed before the job is admitted";
    EXPECT_EQ(reply["Uuid"], id.str());
    EXPECT_EQ(reply["Parameters"], parameters);

    ASSERT_TRUE(script->started.wait());
    ASSERT_TRUE(waitUntil([&] { return details(id)["Progress"]["Step"] == "Step A"; }));
    Json::Value running = details(id);
    EXPECT_EQ(running["Status"], "Running");
    EXPECT_NEAR(running["Progress"]["Value"].asDouble(), 0.375, 1e-9);
    EXPECT_EQ(running["Uuid"], id.str());
    EXPECT_TRUE(blockerHeld()) << "automatic saving is blocked while a job runs";

    script->release->open();
    // The body is still held at stage2 here, so the value of 1.0 comes from its own
    // setProgress(100) and not from finishing.
    ASSERT_TRUE(waitUntil([&] { return details(id)["Progress"]["Value"].asDouble() == 1.0; }));
    EXPECT_EQ(status(id), "Running") << "100 percent is not the end of the job";

    stage2->open();
    ASSERT_TRUE(waitFinished(id));
    Json::Value done = details(id);
    EXPECT_EQ(done["Progress"]["Value"].asDouble(), 1.0);
    EXPECT_EQ(done["Result"]["Answer"], 42);
    EXPECT_TRUE(done["Error"].isNull());
    EXPECT_EQ(done["Parameters"], parameters);

    // The event follows the change to Finished, so seeing that status is not enough and the event
    // is waited for separately.
    ASSERT_TRUE(waitFinishedEvent(id));
    for (const Yx::UiEvent& event : runtime_->app().receivedUiEvents()) {
        if (event.name == "JobFinished") {
            EXPECT_EQ(event.mimeType, "application/json");
        }
    }
    EXPECT_FALSE(blockerHeld());

    // The log holds other entries too, so the creation entry is searched for by its text, and the
    // flag catches the case where none matched.
    bool logged = false;
    for (const Yx::LogEntry& entry : runtime_->memoryLog()->entries()) {
        if (entry.text != "Started new job of type TestJob")
            continue;
        logged = true;
        EXPECT_EQ(entry.level, 2);
        EXPECT_EQ(entry.function, "Yx::JobService::createJob");
        ASSERT_TRUE(entry.record.has_value());
        Json::Value expected(Json::objectValue);
        expected["action"] = "job";
        expected["jobType"] = "TestJob";
        EXPECT_EQ(entry.record->toJson(), expected);
    }
    EXPECT_TRUE(logged);
}

TEST_F(JobServiceTest, FailingBodyFinishesWithItsErrorAndPartialResult)
{
    // An error does not discard what the body wrote to its result, and finishing moves the
    // progress from 20 percent to 1.0 even though the job failed.
    kinds_.script("f")->run = [](IProgress& progress, const Yx::ICancelInfo&, Json::Value& result, jobtest::Script&) {
        progress.setProgress(20);
        result["Partial"] = 1;
        return std::unique_ptr<Yx::IError>(std::make_unique<Yx::ReadError>("scan.fls"));
    };
    const Yx::Uuid id = create(ScriptedKinds::PLAIN_JOB, params("f"));
    ASSERT_TRUE(waitFinished(id));
    Json::Value done = details(id);
    EXPECT_EQ(done["Error"], Yx::ReadError("scan.fls").toJson());
    EXPECT_EQ(done["Result"]["Partial"], 1);
    EXPECT_EQ(done["Progress"]["Value"].asDouble(), 1.0);
}

TEST_F(JobServiceTest, ThrowingBodyFinishesWithUnexpectedErrorAndFreesItsResources)
{
    // One standard exception and one plain int: the service has to catch what is not derived from
    // std::exception too, since an exception leaving a thread's function would end the process.
    const std::vector<std::function<void()>> throwers = {
        [] { throw std::runtime_error("broken"); },
        [] { throw 42; },
    };
    for (size_t i = 0; i < throwers.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string thrower = "t" + std::to_string(i), waiter = "w" + std::to_string(i);
        auto throwing = kinds_.script(thrower);
        // The list is captured by reference, which holds because each round waits for the job to
        // finish before the list can go out of scope.
        throwing->run = [&throwers, i](IProgress&, const Yx::ICancelInfo& cancel, Json::Value& result,
                                       jobtest::Script& s) -> std::unique_ptr<Yx::IError> {
            // Written before the throw and expected in the finished job, so the partial result
            // must survive an exception as well.
            result["Before"] = true;
            s.waitForRelease(cancel);
            throwers[i]();
            return nullptr;
        };
        // Takes all 10 units, so the waiter can start only if the throwing job gives its
        // allocation back.
        const Yx::Uuid t = create(ScriptedKinds::TEST_JOB, params(thrower, 10));
        ASSERT_TRUE(throwing->started.wait());
        const Yx::Uuid w = create(ScriptedKinds::TEST_JOB, params(waiter, 10));
        EXPECT_EQ(status(w), "Queued") << "the whole budget is taken";

        throwing->release->open();
        ASSERT_TRUE(waitFinished(t));
        Json::Value done = details(t);
        EXPECT_EQ(done["Error"]["Type"], "UnexpectedError");
        EXPECT_EQ(done["Error"]["Id"], BODY_THREW_SITE);
        EXPECT_EQ(done["Result"]["Before"], true);
        EXPECT_TRUE(waitFinishedEvent(t));

        // The allocation was released and the admission pass ran.
        ASSERT_TRUE(kinds_.script(waiter)->started.wait());
        kinds_.script(waiter)->release->open();
        ASSERT_TRUE(waitFinished(w));
        EXPECT_FALSE(blockerHeld());
    }
}

TEST_F(JobServiceTest, RefusedJobStaysQueuedWhileALaterJobStartsFirst)
{
    // With 8 of 10 units taken, b's 5 do not fit but c's 2 do, exactly. A refused job therefore
    // does not block the smaller ones behind it.
    const Yx::Uuid a = create(ScriptedKinds::TEST_JOB, params("a", 8));
    ASSERT_TRUE(kinds_.script("a")->started.wait());
    const Yx::Uuid b = create(ScriptedKinds::TEST_JOB, params("b", 5));
    const Yx::Uuid c = create(ScriptedKinds::TEST_JOB, params("c", 2));
    ASSERT_TRUE(kinds_.script("c")->started.wait());
    EXPECT_EQ(status(b), "Queued");
    EXPECT_EQ(status(c), "Running");

    kinds_.script("a")->release->open();
    // Once a is gone, c's 2 and b's 5 make 7 units, so b fits even if c still runs.
    ASSERT_TRUE(kinds_.script("b")->started.wait()) << "a finished job makes room for the refused one";
    kinds_.releaseAll();
    for (const Yx::Uuid& id : {a, b, c})
        ASSERT_TRUE(waitFinished(id));
    EXPECT_FALSE(blockerHeld());
}

TEST_F(JobServiceTest, CancelQueuedAndRunningJobs)
{
    const Yx::Uuid a = create(ScriptedKinds::TEST_JOB, params("a", 10));
    ASSERT_TRUE(kinds_.script("a")->started.wait());
    const Yx::Uuid b = create(ScriptedKinds::TEST_JOB, params("b", 5));

    // The queued job is canceled first. After a ends, b could be admitted and start before its own
    // cancel arrived.
    EXPECT_EQ(service_->cancelJob(b), nullptr);
    EXPECT_EQ(status(b), "Queued") << "cancelling does not dequeue";
    EXPECT_EQ(service_->cancelJob(a), nullptr);

    ASSERT_TRUE(waitFinished(a));
    EXPECT_TRUE(kinds_.script("a")->sawCancel);
    EXPECT_EQ(details(a)["Error"]["Type"], "CancellationError");

    // Admitted once the running job is gone, it runs with its flag already set.
    ASSERT_TRUE(waitFinished(b));
    // Unlike a job ended by abort(), this one does enter its body, which then sees the
    // cancellation.
    EXPECT_TRUE(kinds_.script("b")->started.isOpen());
    EXPECT_TRUE(kinds_.script("b")->sawCancel);
    EXPECT_EQ(details(b)["Error"]["Type"], "CancellationError");
}

TEST_F(JobServiceTest, AbortCancelsRunningJobsAndFinishesQueuedOnesWithoutRunningThem)
{
    // 4 and 8 units make 12, over the budget of 10, so the second job cannot start beside the
    // first.
    const Yx::Uuid running = create(ScriptedKinds::TEST_JOB, params("r", 4));
    ASSERT_TRUE(kinds_.script("r")->started.wait());
    // Refused while the first job runs.
    const Yx::Uuid queued = create(ScriptedKinds::TEST_JOB, params("q", 8));
    EXPECT_EQ(status(queued), "Queued");

    // Run on another thread so that the wait can be given a limit.
    auto aborted = std::async(std::launch::async, [this] { service_->abort(); });
    ASSERT_EQ(aborted.wait_for(5s), std::future_status::ready) << "abort must not wait for ever";

    // Read once, without polling: when abort() returns, the running job must already have
    // finished.
    EXPECT_EQ(status(running), "Finished");
    EXPECT_TRUE(kinds_.script("r")->sawCancel);
    Json::Value queuedJob = details(queued);
    EXPECT_EQ(queuedJob["Status"], "Finished");
    EXPECT_EQ(queuedJob["Error"]["Type"], "CancellationError");
    EXPECT_FALSE(kinds_.script("q")->started.isOpen()) << "it never ran";
    // A job that never ran is announced like the others, so clients waiting for its event are not
    // left hanging.
    EXPECT_TRUE(waitFinishedEvent(queued));
    EXPECT_FALSE(blockerHeld());
}

TEST_F(JobServiceTest, JobWhoseEstimateExceedsTheWholeBudgetRunsAloneOnceNothingElseRuns)
{
    const Yx::Uuid small = create(ScriptedKinds::TEST_JOB, params("s", 2));
    ASSERT_TRUE(kinds_.script("s")->started.wait());
    // 11 units are more than the whole budget of 10, so this job can be admitted only when nothing
    // else runs.
    const Yx::Uuid huge = create(ScriptedKinds::TEST_JOB, params("h", 11));
    EXPECT_EQ(status(huge), "Queued") << "another job runs";
    // 2 and 1 make 3 units, so this one starts although it was created after the refused job.
    const Yx::Uuid after = create(ScriptedKinds::TEST_JOB, params("a", 1));
    ASSERT_TRUE(kinds_.script("a")->started.wait()) << "jobs that fit still start meanwhile";

    // Both small jobs have to end. While either one runs, the large job stays queued.
    kinds_.script("s")->release->open();
    kinds_.script("a")->release->open();
    ASSERT_TRUE(kinds_.script("h")->started.wait()) << "alone, it runs";
    // It holds the whole budget while it runs: nothing else starts.
    const Yx::Uuid blocked = create(ScriptedKinds::TEST_JOB, params("b", 1));
    // Even a single unit is refused, because the large job counts as using the full budget.
    EXPECT_EQ(status(blocked), "Queued");
    kinds_.script("h")->release->open();
    ASSERT_TRUE(waitFinished(huge));
    EXPECT_TRUE(details(huge)["Error"].isNull());
    ASSERT_TRUE(kinds_.script("b")->started.wait());
    kinds_.script("b")->release->open();
    ASSERT_TRUE(waitFinished(blocked));
    ASSERT_TRUE(waitFinished(small));
    ASSERT_TRUE(waitFinished(after));
}

TEST_F(JobServiceTest, DestructorWaitsForCanceledJobs)
{
    // Keeps the script at hand for the checks made after the service is gone.
    std::shared_ptr<jobtest::Script> script = kinds_.script("d");
    {
        Yx::JobService service(10);
        kinds_.registerWith(service);
        // Its release latch is never opened here, so only the cancellation from the destructor can
        // end the body.
        create(ScriptedKinds::PLAIN_JOB, params("d"), &service);
        ASSERT_TRUE(script->started.wait());
    }
    // Checked right after the scope without waiting: the destructor may not return while the body
    // is still running.
    EXPECT_TRUE(script->ended.isOpen());
    EXPECT_TRUE(script->sawCancel);
}

TEST_F(JobServiceTest, UnregisterWaitsForRunningJobsAndRemovesTheKindsJobs)
{
    // Both kinds look up their script by name, so jobs of either kind named "quick" return at
    // once.
    kinds_.script("quick")->run = [](IProgress&, const Yx::ICancelInfo&, Json::Value&, jobtest::Script&) {
        return std::unique_ptr<Yx::IError>();
    };
    const Yx::Uuid other = create(ScriptedKinds::TEST_JOB, params("quick"));
    const Yx::Uuid done = create(ScriptedKinds::PLAIN_JOB, params("quick"));
    ASSERT_TRUE(waitFinished(other));
    ASSERT_TRUE(waitFinished(done));
    create(ScriptedKinds::PLAIN_JOB, params("slow"));
    ASSERT_TRUE(kinds_.script("slow")->started.wait());

    // The call blocks until the kind's running jobs have ended, so it needs its own thread while
    // this one opens the latch.
    auto unregistered = std::async(std::launch::async, [this] { return service_->unregisterJob(ScriptedKinds::PLAIN_JOB); });
    // This also shows that the running job is not canceled: a body waiting for release ends on a
    // cancel, and the call would then have returned.
    EXPECT_EQ(unregistered.wait_for(300ms), std::future_status::timeout) << "a job of the kind still runs";
    kinds_.script("slow")->release->open();
    ASSERT_EQ(unregistered.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(unregistered.get(), nullptr);
    EXPECT_TRUE(kinds_.script("slow")->ended.isOpen());

    const std::vector<Yx::Uuid> ids = service_->getJobs();
    // The finished and the slow job of the removed kind are both gone from the list, while the
    // other kind's finished job stays.
    EXPECT_EQ(ids, std::vector<Yx::Uuid>{other});
    Yx::Uuid id;
    Json::Value job;
    EXPECT_EQ(errorType(service_->createJob(ScriptedKinds::PLAIN_JOB, Json::Value(), id, job)), "InvalidValueError");
}

TEST_F(JobServiceTest, UnregisterCancelsTheKindsQueuedJobsAndLeavesOtherKinds)
{
    // The first job takes all 10 units, so the two jobs of 5 created next both wait, one of the
    // kind to be removed and one of another.
    const Yx::Uuid running = create(ScriptedKinds::TEST_JOB, params("r", 10));
    ASSERT_TRUE(kinds_.script("r")->started.wait());
    // Both refused while the first job takes the whole budget; neither is canceled.
    const Yx::Uuid queued = create(ScriptedKinds::TEST_JOB, params("q", 5));
    const Yx::Uuid otherKind = create(ScriptedKinds::DELAYED_JOB, params("o", 5));
    ASSERT_EQ(status(queued), "Queued");

    auto unregistered = std::async(std::launch::async, [this] { return service_->unregisterJob(ScriptedKinds::TEST_JOB); });
    ASSERT_TRUE(waitFinishedEvent(queued)) << "the queued job is finished while the running one still runs";
    // The record can still be read here. It is removed only after the running job of the kind has
    // ended and the call completes.
    EXPECT_EQ(details(queued)["Error"]["Type"], "CancellationError");
    EXPECT_EQ(unregistered.wait_for(100ms), std::future_status::timeout) << "the running job is waited for";
    EXPECT_EQ(status(otherKind), "Queued");

    kinds_.script("r")->release->open();
    ASSERT_EQ(unregistered.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(unregistered.get(), nullptr);
    EXPECT_FALSE(kinds_.script("q")->started.isOpen()) << "it never ran";
    EXPECT_EQ(service_->getJobs(), std::vector<Yx::Uuid>{otherKind});
    Json::Value job;
    // The job that was running when the call began is removed too, although it finished normally.
    EXPECT_EQ(errorType(service_->getJobDetails(running, job)), "InvalidElementError");

    // The other kind's job was not touched and starts once there is room.
    ASSERT_TRUE(kinds_.script("o")->started.wait());
    kinds_.script("o")->release->open();
    ASSERT_TRUE(waitFinished(otherKind));
    EXPECT_TRUE(details(otherKind)["Error"].isNull());
}

TEST_F(JobServiceTest, UnregisterDoesNotWaitForACanceledJobThatCannotBeAdmitted)
{
    // Another kind's job takes the whole budget for the whole test.
    const Yx::Uuid other = create(ScriptedKinds::DELAYED_JOB, params("o", 10));
    ASSERT_TRUE(kinds_.script("o")->started.wait());
    // 5 units cannot be admitted while the other job holds all 10, and that job is not released
    // here.
    const Yx::Uuid refused = create(ScriptedKinds::TEST_JOB, params("h", 5));
    EXPECT_EQ(status(refused), "Queued");
    // Canceling only marks the job and leaves it queued. Unregistering must finish it by itself,
    // because waiting for its admission would last as long as the other job.
    EXPECT_EQ(service_->cancelJob(refused), nullptr);
    auto unregistered = std::async(std::launch::async, [this] { return service_->unregisterJob(ScriptedKinds::TEST_JOB); });
    ASSERT_EQ(unregistered.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(unregistered.get(), nullptr);
    EXPECT_EQ(service_->getJobs(), std::vector<Yx::Uuid>{other});
    EXPECT_FALSE(kinds_.script("h")->started.isOpen());
}

TEST_F(JobServiceTest, StartDelaysAreSpacedAndDoNotHoldUpOtherOperations)
{
    // The third argument is a delay in hundredths of a second, so 30 means 0.3 s. It holds back
    // the next delayed job and not the one that carries it.
    const Yx::Uuid a = create(ScriptedKinds::DELAYED_JOB, params("a", 0, 30));
    ASSERT_TRUE(kinds_.script("a")->started.wait(1s)) << "the first delayed job waits for nothing";

    // b is admitted at once and waits out a's delay of 0.3 s on its own
    // thread: its creation does not wait.
    Yx::Uuid b;
    auto createB = std::async(std::launch::async, [&] { b = create(ScriptedKinds::DELAYED_JOB, params("b", 0, 50)); });
    ASSERT_EQ(createB.wait_for(100ms), std::future_status::ready) << "a creation never waits out a start delay";
    std::vector<Yx::Uuid> ids;
    // The job is found through the list and compared with b only later, once the creating thread
    // is known to be done with that variable.
    ASSERT_TRUE(waitUntil([&] {
        ids = service_->getJobs();
        return ids.size() == 2;
    }));
    // Picks the entry that is not a, so no order of the list is assumed.
    const Yx::Uuid pendingB = ids[0] == a ? ids[1] : ids[0];
    ASSERT_FALSE(kinds_.script("b")->started.isOpen());

    // Meanwhile the rest of the service answers at once.
    auto timed = [](const std::function<void()>& operation) {
        const auto start = Clock::now();
        operation();
        return Clock::now() - start;
    };
    // The limits of 100 ms are well below a's delay of 0.3 s, so an operation that had to wait out
    // that delay would tend to exceed them.
    EXPECT_LT(timed([&] { service_->getJobs(); }), 100ms);
    EXPECT_LT(timed([&] { details(pendingB); }), 100ms);
    // This also ends a, whose release latch is not opened in this test.
    EXPECT_LT(timed([&] { EXPECT_EQ(service_->cancelJob(a), nullptr); }), 100ms);
    EXPECT_LT(timed([&] { create(ScriptedKinds::PLAIN_JOB, params("p")); }), 100ms);
    EXPECT_TRUE(kinds_.script("p")->started.wait(200ms)) << "a kind without a delay is never held back";
    EXPECT_FALSE(kinds_.script("b")->started.isOpen());
    ASSERT_TRUE(waitFinished(a));

    ASSERT_EQ(createB.wait_for(3s), std::future_status::ready);
    ASSERT_TRUE(kinds_.script("b")->started.wait());
    EXPECT_EQ(b, pendingB);
    Yx::Uuid c;
    // The 0.5 s that c may have to wait come from b. The 0.3 s given here are c's own and would
    // hold back only a later delayed job.
    auto createC = std::async(std::launch::async, [&] { c = create(ScriptedKinds::DELAYED_JOB, params("c", 0, 30)); });
    ASSERT_TRUE(kinds_.script("c")->started.wait(3s));
    createC.wait();

    // The script stores its start as a plain count of clock ticks, which is turned back into a
    // duration here.
    auto startOf = [&](const char* name) { return Clock::duration(kinds_.script(name)->startedAt.load()); };
    const auto ab = startOf("b") - startOf("a");
    const auto bc = startOf("c") - startOf("b");
    // The lower bounds lie 10 ms under the delays of 300 and 500 ms to allow for timing jitter.
    // The upper bounds are wide, so that a slow machine does not fail the test.
    EXPECT_GE(ab, 290ms) << "b starts a's delay after a";
    EXPECT_LT(ab, 1500ms);
    EXPECT_GE(bc, 490ms) << "c starts b's delay after b";
    EXPECT_LT(bc, 2000ms);
}

TEST_F(JobServiceTest, CleanUpDropsTheOldestReportedJobsBeyondTheLimit)
{
    kinds_.script("quick")->run = [](IProgress&, const Yx::ICancelInfo&, Json::Value&, jobtest::Script&) {
        return std::unique_ptr<Yx::IError>();
    };
    // Finished first and never fetched; then the oldest fetched one.
    const Yx::Uuid unfetched = create(ScriptedKinds::PLAIN_JOB, params("quick"));
    // Waits for the event and not for the status, since a status poll would mark the job as
    // reported and spoil the case.
    ASSERT_TRUE(waitFinishedEvent(unfetched));
    const Yx::Uuid oldest = create(ScriptedKinds::PLAIN_JOB, params("quick"));
    ASSERT_TRUE(waitFinishedEvent(oldest));
    std::vector<Yx::Uuid> rest;
    for (int i = 0; i < 500; ++i)
        rest.push_back(create(ScriptedKinds::PLAIN_JOB, params("quick")));
    // 502 is the unfetched job, the oldest one and the 500 others. With all of them finished, the
    // finishing times that decide what is dropped no longer change.
    ASSERT_TRUE(waitUntil([&] { return finishedEventCount() == 502; }, 15s));

    // Fetching these makes 501 reported jobs, one over the limit of 500. One is dropped, so 501 of
    // the 502 jobs remain, the unfetched one among them.
    details(oldest);
    for (const Yx::Uuid& id : rest)
        EXPECT_EQ(details(id)["Status"], "Finished");
    std::vector<Yx::Uuid> ids = service_->getJobs();
    EXPECT_EQ(ids.size(), 501u);
    EXPECT_FALSE(contains(ids, oldest)) << "501 reported jobs: the one that finished first goes";
    EXPECT_TRUE(contains(ids, unfetched)) << "a job no client has fetched is kept";

    // This brings the reported jobs back to 501. The job just fetched goes although it was fetched
    // last, because the time of finishing decides and not the time of fetching.
    details(unfetched);
    ids = service_->getJobs();
    EXPECT_EQ(ids.size(), 500u);
    EXPECT_FALSE(contains(ids, unfetched));
    EXPECT_EQ(Yx::JobService::NUM_FINISHED_JOBS_TO_KEEP, 500u);
}

TEST_F(JobServiceTest, NoAutoSaveBlockerRemainsWhenTwoJobsFinishTogether)
{
    // Many rounds, because the two endings overlap only by chance.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        // One latch for both jobs, so that a single open() lets them finish at nearly the same
        // moment. It is put in place before the jobs are created, as their bodies wait on it.
        auto release = std::make_shared<Latch>();
        const std::string x = "x" + std::to_string(i), y = "y" + std::to_string(i);
        kinds_.script(x)->release = release;
        kinds_.script(y)->release = release;
        const Yx::Uuid jx = create(ScriptedKinds::PLAIN_JOB, params(x));
        const Yx::Uuid jy = create(ScriptedKinds::PLAIN_JOB, params(y));
        ASSERT_TRUE(kinds_.script(x)->started.wait());
        ASSERT_TRUE(kinds_.script(y)->started.wait());
        ASSERT_TRUE(blockerHeld());
        release->open();
        ASSERT_TRUE(waitFinished(jx));
        ASSERT_TRUE(waitFinished(jy));
        // Checked without polling, so the blocker has to be gone by the time the last job is seen
        // as Finished.
        ASSERT_FALSE(blockerHeld()) << "no job runs, so automatic saving must be allowed again";
    }
}

// A service whose first thread launch fails and whose later ones work normally, to reach the error
// path without exhausting the system's threads.
class FailingLaunchService : public Yx::JobService {
public:
    using Yx::JobService::JobService;
    std::atomic<int> failures{1};

protected:
    void launchThread(std::function<void()> body) override
    {
        // The old value is tested: 1 gives a throw and leaves 0, and from then on the launch goes
        // through. The exception has the type that std::thread uses when no thread can be started.
        if (failures-- > 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        Yx::JobService::launchThread(std::move(body));
    }
};

TEST_F(JobServiceTest, JobWhoseThreadCannotStartFinishesWithAnError)
{
    FailingLaunchService service(10);
    kinds_.registerWith(service);
    const Yx::Uuid failed = create(ScriptedKinds::TEST_JOB, params("f", 10), &service);
    // No polling is needed: the failed launch is dealt with before the creation returns. The
    // creation itself still succeeds, and the error is found in the job.
    Json::Value job = details(failed, &service);
    EXPECT_EQ(job["Status"], "Finished");
    EXPECT_EQ(job["Error"]["Type"], "UnexpectedError");
    EXPECT_EQ(job["Error"]["Id"], THREAD_FAILED_SITE);
    EXPECT_FALSE(kinds_.script("f")->started.isOpen());
    EXPECT_TRUE(waitFinishedEvent(failed));
    EXPECT_FALSE(blockerHeld()) << "it no longer counts as running";

    // Its allocation was released: a job needing the whole budget starts.
    const Yx::Uuid next = create(ScriptedKinds::TEST_JOB, params("n", 10), &service);
    // Needs all 10 units, so it would stay queued if the failed job had kept its own.
    ASSERT_TRUE(kinds_.script("n")->started.wait());
    kinds_.script("n")->release->open();
    ASSERT_TRUE(waitFinished(next, &service));
    EXPECT_FALSE(blockerHeld());
}

} // namespace

// A job thread announces its job after finishing it; the service's end waits
// for that, so no announcement reaches a host that is already gone.
TEST_F(JobServiceTest, DestructionWaitsForTheLastAnnouncement)
{
    // Set by the announcing thread and read by this one, hence atomic.
    std::atomic<bool> announcing{false};
    std::atomic<bool> announced{false};
    // The pause between the two flags gives a window of 300 ms in which the announcement has begun
    // but not ended.
    runtime_->setNotificationPoster([&](std::shared_ptr<const Yx::BaseNotification>) {
        announcing = true;
        std::this_thread::sleep_for(300ms);
        announced = true;
    });
    const Yx::Uuid a = create(ScriptedKinds::TEST_JOB, params("a", 1));
    ASSERT_TRUE(kinds_.script("a")->started.wait());
    kinds_.script("a")->release->open();
    ASSERT_TRUE(waitFinished(a));
    // Finished is visible before the announcement is made, so the test also waits until the poster
    // has been entered. The service is then destroyed in the middle of it.
    ASSERT_TRUE(waitUntil([&] { return announcing.load(); }));
    service_.reset();
    // Holds only if the destructor waited for the poster to return and not merely for the job to
    // be finished.
    EXPECT_TRUE(announced);
    // The poster refers to local variables, while the runtime lives on until TearDown(), so it is
    // removed before they go out of scope.
    runtime_->setNotificationPoster(nullptr);
}

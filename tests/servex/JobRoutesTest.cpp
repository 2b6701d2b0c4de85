/*
 * Drives the job routes over real HTTP: jobs are posted, polled, listed and canceled, and the
 * replies' status codes and error JSON are checked. The fixture supplies the server and a job
 * service with a budget of 10, and scripts looked up by the job's "Name" parameter decide what
 * each job body does and when it may end. A test therefore sets a script before posting its job,
 * waits for a sign that the body has started, and opens the release latch to let it finish. The
 * last test also calls two handlers directly, for a case that the route table cannot produce.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JobNotificationRoutesFixture.h"
#include "Servex/frame/JsonRequestCallback.h"

namespace {

using jobtest::JobNotificationRoutesFixture;
using jobtest::RecordingRequest;
using jobtest::waitUntil;

class JobRoutesTest : public JobNotificationRoutesFixture {
protected:
    // A wrong status is recorded as a failure but does not stop the test, so the parsed body is
    // returned in either case.
    Json::Value get(const std::string& path, long expectedStatus = 200)
    {
        testsupport::HttpResponse reply = request("GET", path);
        EXPECT_EQ(reply.status, expectedStatus) << path << ": " << reply.body;
        return reply.json();
    }

    // Polls the job's details until its status is `status`.
    bool waitStatus(const std::string& uuid, const std::string& status)
    {
        // Each poll is a full GET that also expects 200, so a job that has vanished shows up as
        // failures and not just as a timeout.
        return waitUntil([&] { return get("/kv/v1/jobs/" + uuid)["Status"] == status; });
    }
};

TEST_F(JobRoutesTest, PostAnswers202AndTheJobIsPolledToItsEnd)
{
    EXPECT_EQ(get("/kv/v1/jobs"), Json::Value(Json::arrayValue)) << "no jobs yet";

    // The script is in place before the POST, since the job may start as soon as it is created.
    kinds_.script("h")->run = [](IProgress& progress, const Yx::ICancelInfo& cancel, Json::Value& result,
                                 jobtest::Script& s) -> std::unique_ptr<Yx::IError> {
        // Progress is set before the step text, so a client that sees "Half" can rely on the 50
        // being stored too. 50 percent is reported as 0.5.
        progress.setProgress(50);
        progress.setStepText("Half");
        // Holds the job in Running until the test has looked at its details and at the list.
        s.waitForRelease(cancel);
        result["Done"] = true;
        return nullptr;
    };
    testsupport::HttpResponse created =
        request("POST", "/kv/v1/jobs", R"({"JobType": "TestJob", "Parameters": {"Name": "h", "Amount": 1}})");
    ASSERT_EQ(created.status, 202) << created.body;
    const Json::Value job = created.json();
    EXPECT_EQ(job["Class"], "Job");
    EXPECT_EQ(job["JobType"], "TestJob");
    EXPECT_EQ(job["Status"], "Queued");
    EXPECT_EQ(job["Parameters"]["Name"], "h");
    const std::string uuid = job["Uuid"].asString();
    Yx::Uuid parsed;
    // The identifier must parse as a uuid, because the details and cancel routes answer 400 to one
    // that does not.
    ASSERT_TRUE(parsed.fromStr(uuid));

    ASSERT_TRUE(waitUntil([&] { return get("/kv/v1/jobs/" + uuid)["Progress"]["Step"] == "Half"; }));
    Json::Value running = get("/kv/v1/jobs/" + uuid);
    EXPECT_EQ(running["Status"], "Running");
    EXPECT_DOUBLE_EQ(running["Progress"]["Value"].asDouble(), 0.5);
    EXPECT_EQ(running["Uuid"], uuid);

    Json::Value list = get("/kv/v1/jobs");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["Uuid"], uuid);
    EXPECT_EQ(list[0]["JobType"], "TestJob");

    kinds_.script("h")->release->open();
    ASSERT_TRUE(waitStatus(uuid, "Finished"));
    Json::Value done = get("/kv/v1/jobs/" + uuid);
    EXPECT_EQ(done["Progress"]["Value"].asDouble(), 1.0);
    EXPECT_EQ(done["Result"]["Done"], true);
    EXPECT_TRUE(done["Error"].isNull());
}

TEST_F(JobRoutesTest, AJobBeyondTheWholeBudgetRunsWhenNothingElseDoes)
{
    // The budget is 10, so an amount of 5000 could never fit by the sum alone; the job is admitted
    // because no other job is running.
    testsupport::HttpResponse created =
        request("POST", "/kv/v1/jobs", R"({"JobType": "TestJob", "Parameters": {"Name": "big", "Amount": 5000}})");
    ASSERT_EQ(created.status, 202) << created.body;
    EXPECT_EQ(created.json()["Status"], "Queued") << "the reply is formed before admission";
    ASSERT_TRUE(kinds_.script("big")->started.wait());
    kinds_.script("big")->release->open();
    const std::string uuid = created.json()["Uuid"].asString();
    ASSERT_TRUE(waitStatus(uuid, "Finished"));
    EXPECT_TRUE(get("/kv/v1/jobs/" + uuid)["Error"].isNull());
}

TEST_F(JobRoutesTest, PostRejectsBodiesThatNameNoUsableJob)
{
    // One refused body with the type and name expected in the error's cause. A missing member
    // gives MissingElementError and one of the wrong kind InvalidValueError. The last row is well
    // formed and fails only because no such job type is registered.
    struct Case {
        const char* body;
        const char* causeType;
        const char* causeName;
    };
    const std::vector<Case> cases = {
        {"", "MissingElementError", "JobType"},
        {"[]", "MissingElementError", "JobType"},
        {R"({"Parameters": {}})", "MissingElementError", "JobType"},
        {R"({"JobType": 5, "Parameters": {}})", "InvalidValueError", "JobType"},
        {R"({"JobType": "TestJob"})", "MissingElementError", "Parameters"},
        {R"({"JobType": "TestJob", "Parameters": [1]})", "InvalidValueError", "Parameters"},
        {R"({"JobType": "TestJob", "Parameters": "x"})", "InvalidValueError", "Parameters"},
        {R"({"JobType": "NoSuchJob", "Parameters": {}})", "InvalidValueError", "JobType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testsupport::HttpResponse reply = request("POST", "/kv/v1/jobs", c.body);
        ASSERT_EQ(reply.status, 400) << reply.body;
        const Json::Value error = reply.json();
        EXPECT_EQ(error["Type"], "BadRequestError");
        EXPECT_EQ(error["Cause"]["Type"], c.causeType);
        EXPECT_EQ(error["Cause"]["Name"], c.causeName);
        EXPECT_FALSE(error["Cause"].isMember("Cause")) << "the service's own error is not passed on";
    }
    // None of the refused posts may leave a job behind.
    EXPECT_EQ(get("/kv/v1/jobs").size(), 0u);

    // Null parameters count as an object.
    testsupport::HttpResponse created = request("POST", "/kv/v1/jobs", R"({"JobType": "PlainJob", "Parameters": null})");
    ASSERT_EQ(created.status, 202) << created.body;
    // The reply shows the null as it was sent, not an empty object put in its place.
    EXPECT_TRUE(created.json()["Parameters"].isNull());
}

// JSON body routes are held to the server's JSON caps (32 MiB, a million
// values); a raw route takes a body over them.
TEST_F(JobRoutesTest, JsonBodiesAreBoundedByTheJsonCaps)
{
    // 33,554,433 spaces, one byte over the cap of 33,554,432.
    const std::string overCap(32u * 1024u * 1024u + 1u, ' ');
    EXPECT_EQ(request("POST", "/kv/v1/jobs", overCap).status, 413);
    // One leading 0 and a million more make 1,000,001 numbers in about 2 MB of text. That is far
    // below the byte cap, so the refusal can only come from the count of values.
    std::string values = "[0";
    for (int i = 0; i < 1000000; ++i)
        values += ",0";
    values += ']';
    auto refused = request("POST", "/kv/v1/jobs", values);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json()["Type"], "PayloadTooLargeError");
    // The same oversized body passes here, which shows that the cap belongs to the JSON routes and
    // not to the server as a whole.
    EXPECT_EQ(request("POST", "/kv/v1/echo", overCap).status, 200);
}

TEST_F(JobRoutesTest, DetailsAndCancelOfUnparsableAndUnknownIdentifiers)
{
    // Both methods must tell a malformed identifier (400, with a cause naming the parameter) from
    // a well-formed one that names no job (404, with no cause).
    for (const char* method : {"GET", "DELETE"}) {
        SCOPED_TRACE(method);
        testsupport::HttpResponse bad = request(method, "/kv/v1/jobs/not-a-uuid");
        ASSERT_EQ(bad.status, 400) << bad.body;
        EXPECT_EQ(bad.json()["Cause"]["Type"], "InvalidValueError");
        EXPECT_EQ(bad.json()["Cause"]["Name"], "uuid");

        testsupport::HttpResponse unknown = request(method, "/kv/v1/jobs/" + Yx::Uuid::generate().str());
        ASSERT_EQ(unknown.status, 404) << unknown.body;
        EXPECT_EQ(unknown.json()["Type"], "NotFoundError");
        EXPECT_FALSE(unknown.json().isMember("Cause"));
    }
}

TEST_F(JobRoutesTest, DeleteCancelsQueuedAndRunningJobs)
{
    // Job a takes all 10 units, so b with its 5 has to stay queued until a ends.
    testsupport::HttpResponse a =
        request("POST", "/kv/v1/jobs", R"({"JobType": "TestJob", "Parameters": {"Name": "a", "Amount": 10}})");
    ASSERT_EQ(a.status, 202);
    // Once a has started it surely holds the budget, and b cannot be admitted first.
    ASSERT_TRUE(kinds_.script("a")->started.wait());
    testsupport::HttpResponse b =
        request("POST", "/kv/v1/jobs", R"({"JobType": "TestJob", "Parameters": {"Name": "b", "Amount": 5}})");
    ASSERT_EQ(b.status, 202);
    const std::string ua = a.json()["Uuid"].asString(), ub = b.json()["Uuid"].asString();

    testsupport::HttpResponse cancelB = request("DELETE", "/kv/v1/jobs/" + ub);
    EXPECT_EQ(cancelB.status, 200);
    EXPECT_EQ(cancelB.json(), Json::Value(Json::objectValue));
    // Stays false if b is missing from the list as well as if its status has changed, so one flag
    // covers both.
    bool listedQueued = false;
    for (const Json::Value& job : get("/kv/v1/jobs"))
        if (job["Uuid"] == ub)
            listedQueued = job["Status"] == "Queued";
    EXPECT_TRUE(listedQueued) << "a canceled queued job stays listed, still queued";

    // Canceling a frees the budget. Only then can b be admitted, and it ends with the cancellation
    // that was requested while it was queued.
    EXPECT_EQ(request("DELETE", "/kv/v1/jobs/" + ua).status, 200);
    ASSERT_TRUE(waitStatus(ua, "Finished"));
    ASSERT_TRUE(waitStatus(ub, "Finished"));
    EXPECT_EQ(get("/kv/v1/jobs/" + ua)["Error"]["Type"], "CancellationError");
    EXPECT_EQ(get("/kv/v1/jobs/" + ub)["Error"]["Type"], "CancellationError");
    EXPECT_TRUE(kinds_.script("a")->sawCancel);
}

TEST_F(JobRoutesTest, MissingServiceAndMissingRouteParameterAnswer500WithTheHandlersSite)
{
    // Only the registration goes away. The fixture's jobs_ still owns the service, which lets the
    // test register the same one again below.
    Yx::ServiceLocator::unregisterService<Yx::IJobService>();
    // A parsable uuid, so that a 400 for a bad identifier cannot stand in for the expected 500.
    const std::string someJob = "/kv/v1/jobs/" + Yx::Uuid::generate().str();
    // The site is the Id expected in the cause. It differs for each route and method, so a match
    // also proves which handler answered.
    struct Case {
        const char* method;
        std::string path;
        const char* body;
        const char* site;
    };
    const std::vector<Case> cases = {
        {"GET", "/kv/v1/jobs", "", "c6b2f6d9-5adf-47d1-9527-c6be8891ea3e"},
        {"POST", "/kv/v1/jobs", R"({"JobType": "TestJob", "Parameters": {}})", "1FF9F27E-9182-412C-BF69-8CE002355EF4"},
        {"GET", someJob, "", "292626d0-2e06-409b-8bdb-843b51afcb8b"},
        {"DELETE", someJob, "", "740DA869-D35C-44DC-9E55-9001896426DB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        testsupport::HttpResponse reply = request(c.method, c.path, c.body);
        ASSERT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(reply.json()["Type"], "InternalServerError");
        EXPECT_EQ(reply.json()["Cause"]["Type"], "UnexpectedError");
        EXPECT_EQ(reply.json()["Cause"]["Id"], c.site);
    }
    // With the service back, the missing route parameter is the only reason left for the 500s
    // below.
    Yx::ServiceLocator::registerService<Yx::IJobService>(jobs_);

    // A route without the "uuid" parameter (the route table never makes one).
    const std::vector<std::pair<void (*)(Yx::JsonRequestCallback&), const char*>> handlers = {
        {JobDetailsHandler::get, "7e2d49eb-f36f-4884-b5cb-846436b3396a"},
        {JobDetailsHandler::del, "CA88606B-CBC0-4B6B-9397-95B0C27CE071"},
    };
    for (const auto& [handler, site] : handlers) {
        // Built without route parameters, which is the condition under test.
        RecordingRequest raw;
        Yx::JsonRequestCallback callback(raw);
        handler(callback);
        // Exactly one reply: the handler must return after reporting the error and not answer
        // again.
        EXPECT_EQ(raw.replies, 1);
        EXPECT_EQ(raw.status, 500);
        EXPECT_EQ(raw.json()["Cause"]["Id"], site);
    }
}

} // namespace

/*
 * Checks a job record by itself, with no service around it: each test builds one, changes it
 * through its public fields and setters, and reads it back through toJson(). The order of calls
 * matters, because toJson() is not a pure read: on a finished record it also sets the reported
 * flag, which setFinished() clears again.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Servex/frame/JobInfo.h"

namespace {

using Yx::JobInfo;

TEST(JobInfoTest, NewRecordFormIsQueuedWithEveryMember)
{
    Json::Value parameters(Json::objectValue);
    parameters["Scan"] = "abc";
    JobInfo job("ProcessingHttpJob", parameters);
    const Json::Value form = job.toJson();

    // The seven are Class, JobType, Status, Parameters, Progress, Result and Error. Result and
    // Error are present as null from the start, and the record does not know its own Uuid.
    EXPECT_EQ(form.size(), 7u);
    EXPECT_EQ(form["Class"], "Job");
    EXPECT_EQ(form["JobType"], "ProcessingHttpJob");
    EXPECT_EQ(form["Status"], "Queued");
    EXPECT_EQ(form["Parameters"], parameters);
    ASSERT_TRUE(form["Progress"].isObject());
    EXPECT_TRUE(form["Progress"]["Value"].isDouble());
    EXPECT_EQ(form["Progress"]["Value"].asDouble(), 0.0);
    EXPECT_EQ(form["Progress"]["Step"], "");
    EXPECT_TRUE(form.isMember("Result") && form["Result"].isNull());
    EXPECT_TRUE(form.isMember("Error") && form["Error"].isNull());
    EXPECT_FALSE(job.reported);
    EXPECT_FALSE(form.isMember("Uuid"));
}

TEST(JobInfoTest, ProgressStepAndFinishedOutcome)
{
    JobInfo job("K", Json::Value());
    const auto created = job.getFinishedTime();
    EXPECT_NE(created.time_since_epoch().count(), 0);

    job.status = JobInfo::Running;
    // Progress is kept in thousandths, so 500 comes out as 0.5.
    job.progress = 500;
    job.setProgressStep("Reading");
    Json::Value form = job.toJson();
    EXPECT_EQ(form["Status"], "Running");
    EXPECT_DOUBLE_EQ(form["Progress"]["Value"].asDouble(), 0.5);
    EXPECT_EQ(form["Progress"]["Step"], "Reading");
    EXPECT_FALSE(job.reported) << "a running job's form does not mark it reported";
    EXPECT_EQ(job.getFinishedTime(), created) << "until it finishes, the time is the creation time";

    Json::Value result(Json::objectValue);
    result["Partial"] = true;
    Json::Value error(Json::objectValue);
    error["Type"] = "ReadError";
    // Adding three seconds makes the finish time differ from the creation time without sleeping.
    const auto finished = created + std::chrono::seconds(3);
    job.setFinished(result, error, finished);
    // This has to be checked before the next toJson(), which sets the flag.
    EXPECT_FALSE(job.reported);
    form = job.toJson();
    EXPECT_EQ(form["Status"], "Finished");
    EXPECT_EQ(form["Progress"]["Value"].asDouble(), 1.0);
    EXPECT_EQ(form["Result"], result);
    EXPECT_EQ(form["Error"], error);
    EXPECT_TRUE(job.reported);
    EXPECT_EQ(job.getFinishedTime(), finished);

    job.setFinished(result, Json::Value(), finished);
    EXPECT_FALSE(job.reported) << "finishing again clears reported";
}

TEST(JobInfoTest, StatusTextsAndDefaultRecord)
{
    EXPECT_EQ(JobInfo::jobStatusToString(JobInfo::Queued), "Queued");
    EXPECT_EQ(JobInfo::jobStatusToString(JobInfo::Running), "Running");
    EXPECT_EQ(JobInfo::jobStatusToString(JobInfo::Finished), "Finished");
    // A value outside the enum gives an empty text instead of failing.
    EXPECT_EQ(JobInfo::jobStatusToString(static_cast<JobInfo::JobStatus>(7)), "");

    JobInfo empty;
    EXPECT_EQ(empty.getType(), "");
    EXPECT_EQ(empty.getFinishedTime().time_since_epoch().count(), 0);
    EXPECT_TRUE(empty.toJson()["Parameters"].isNull());
}

} // namespace

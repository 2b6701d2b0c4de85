/*
 * Keeps the state of one job and forms its JSON under one lock, so that a reader never gets a
 * half-stored outcome. The job's thread reports steps as it runs, setFinished stores the outcome,
 * and requests read it all through toJson.
 */
#include "Servex/frame/JobInfo.h"

namespace Yx {

const std::string JobInfo::JSON_ATTR_JOB_CLASS = "Class";
const std::string JobInfo::JSON_ATTR_JOB_TYPE = "JobType";
const std::string JobInfo::JSON_ATTR_JOB_STATUS = "Status";
const std::string JobInfo::JSON_ATTR_JOB_PARAMETERS = "Parameters";
const std::string JobInfo::JSON_ATTR_JOB_PROGRESS = "Progress";
const std::string JobInfo::JSON_ATTR_JOB_PROGRESS_VALUE = "Value";
const std::string JobInfo::JSON_ATTR_JOB_PROGRESS_STEP = "Step";
const std::string JobInfo::JSON_ATTR_JOB_RESULT = "Result";
const std::string JobInfo::JSON_ATTR_JOB_ERROR = "Error";

// Leaves the time at the clock's epoch, not at the present.
JobInfo::JobInfo() : time_() {}

JobInfo::JobInfo(const std::string& type, const Json::Value& parameters)
    : type_(type), parameters_(parameters), time_(std::chrono::steady_clock::now())
{
}

JobInfo::~JobInfo() = default;

std::string JobInfo::getType() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return type_;
}

std::chrono::steady_clock::time_point JobInfo::getFinishedTime() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return time_;
}

void JobInfo::setProgressStep(const std::string& step)
{
    std::lock_guard<std::mutex> lock(lock_);
    step_ = step;
}

void JobInfo::setFinished(const Json::Value& result, const Json::Value& error,
                          const std::chrono::steady_clock::time_point& finishTime)
{
    std::lock_guard<std::mutex> lock(lock_);
    result_ = result;
    error_ = error;
    time_ = finishTime;
    reported = false;
    progress = 1000;
    // Set last, because the job service reads the status without this lock: whoever sees Finished
    // finds reported already cleared, so the clean-up cannot drop a job whose outcome nobody has
    // fetched.
    status = Finished;
}

Json::Value JobInfo::toJson()
{
    std::lock_guard<std::mutex> lock(lock_);
    // Read once, since the service sets Running without this lock and a second read could differ.
    const JobStatus current = status.load();
    Json::Value json(Json::objectValue);
    json[JSON_ATTR_JOB_CLASS] = "Job";
    json[JSON_ATTR_JOB_TYPE] = type_;
    json[JSON_ATTR_JOB_STATUS] = jobStatusToString(current);
    json[JSON_ATTR_JOB_PARAMETERS] = parameters_;
    Json::Value progressJson(Json::objectValue);
    // Per mille becomes a fraction: 250 gives 0.25, and 1000 gives 1.
    progressJson[JSON_ATTR_JOB_PROGRESS_VALUE] = static_cast<double>(progress.load()) * 0.001;
    progressJson[JSON_ATTR_JOB_PROGRESS_STEP] = step_;
    json[JSON_ATTR_JOB_PROGRESS] = progressJson;
    json[JSON_ATTR_JOB_RESULT] = result_;
    json[JSON_ATTR_JOB_ERROR] = error_;
    reported = (current == Finished);
    return json;
}

std::string JobInfo::jobStatusToString(JobStatus status)
{
    switch (status) {
    case Queued:
        return "Queued";
    case Running:
        return "Running";
    case Finished:
        return "Finished";
    }
    // Reached only by a value outside the enumeration.
    return std::string();
}

} // namespace Yx

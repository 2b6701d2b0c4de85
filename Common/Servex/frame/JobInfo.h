#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <json/value.h>

namespace Yx {

// The record of one job: type, parameters, status, progress and step, result
// or error, and the time it finished. Shared between the job table and the
// job's thread. Progress, cancel flag, status and reported flag are atomic and
// read without the lock; everything else is only touched under the lock.
class JobInfo {
public:
    enum JobStatus : uint8_t {
        Queued = 0,
        Running = 1,
        Finished = 2,
    };

    static const std::string JSON_ATTR_JOB_CLASS;
    static const std::string JSON_ATTR_JOB_TYPE;
    static const std::string JSON_ATTR_JOB_STATUS;
    static const std::string JSON_ATTR_JOB_PARAMETERS;
    static const std::string JSON_ATTR_JOB_PROGRESS;
    static const std::string JSON_ATTR_JOB_PROGRESS_VALUE;
    static const std::string JSON_ATTR_JOB_PROGRESS_STEP;
    static const std::string JSON_ATTR_JOB_RESULT;
    static const std::string JSON_ATTR_JOB_ERROR;

    JobInfo();
    JobInfo(const std::string& type, const Json::Value& parameters);
    ~JobInfo();
    JobInfo(const JobInfo&) = delete;
    JobInfo& operator=(const JobInfo&) = delete;

    std::string getType() const;
    // The finish time; the creation time while the job has not finished.
    std::chrono::steady_clock::time_point getFinishedTime() const;
    void setProgressStep(const std::string& step);
    // Stores the outcome; clears reported, sets progress 1000 and status finished.
    void setFinished(const Json::Value& result, const Json::Value& error,
                     const std::chrono::steady_clock::time_point& finishTime);
    // The job's JSON form (without "Uuid"); marks a finished job reported.
    Json::Value toJson();

    static std::string jobStatusToString(JobStatus status);

    // Progress in per mille, 0 to 1000.
    std::atomic<int32_t> progress{0};

private:
    std::string step_;

public:
    std::atomic<bool> cancelRequested{false};
    std::atomic<JobStatus> status{Queued};
    // True once the finished job's JSON form has been produced.
    std::atomic<bool> reported{false};

private:
    mutable std::mutex lock_;
    std::string type_;
    Json::Value parameters_;
    Json::Value result_;
    Json::Value error_;
    std::chrono::steady_clock::time_point time_;
};

} // namespace Yx

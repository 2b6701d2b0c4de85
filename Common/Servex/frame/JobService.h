#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "Host/base/Uuid.h"
#include "Host/engines/ComputeResources.h"
#include "Servex/frame/JobInfo.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"
#include "Zeduvo/Progress.h"

namespace Yx {

// Runs long operations as jobs on threads of their own.
class IJobService : public IStatefulService {
public:
    using PerformFunction = std::function<std::unique_ptr<IError>(
        std::shared_ptr<IProgress> progress, std::shared_ptr<ICancelInfo> cancel, const Json::Value& parameters,
        Json::Value& result)>;
    using ResourceEstimateFunction = std::function<std::unique_ptr<IError>(const Json::Value& parameters, int& amount)>;
    using StartupDelayFunction = std::function<std::unique_ptr<IError>(const Json::Value& parameters, int& delay)>;

    // The registered functions of one job kind. The body reports progress in
    // percent; the start delay is in hundredths of a second.
    struct JobFunctions {
        PerformFunction perform;
        ResourceEstimateFunction resourceEstimate;
        StartupDelayFunction startupDelay;
    };

    ~IJobService() override = default;

    // Asks every job to cancel, finishes the queued ones as canceled and
    // waits until every job has finished.
    virtual void abort() = 0;
    virtual std::unique_ptr<IError> registerJob(const std::string& name, PerformFunction perform,
                                                ResourceEstimateFunction resourceEstimate,
                                                StartupDelayFunction startupDelay) = 0;
    // Finishes the kind's queued jobs as canceled, waits until none of its
    // jobs runs, then removes its jobs and the kind.
    virtual std::unique_ptr<IError> unregisterJob(const std::string& name) = 0;
    virtual std::unique_ptr<IError> createJob(const std::string& type, const Json::Value& parameters, Uuid& uuid,
                                              Json::Value& job) = 0;
    virtual std::unique_ptr<IError> cancelJob(const Uuid& uuid) = 0;
    virtual std::unique_ptr<IError> getJobDetails(const Uuid& uuid, Json::Value& job) = 0;
    // Removes old reported jobs, then lists the identifiers of the others.
    virtual std::vector<Uuid> getJobs() = 0;
};

class JobService : public IJobService {
public:
    // Finished and reported jobs kept by the clean-up.
    static const uint64_t NUM_FINISHED_JOBS_TO_KEEP;
    static const std::string JSON_ATTR_JOB_UUID;

    JobService();
    // A service whose resource manager has the given budget.
    explicit JobService(int resourceBudget);
    ~JobService() override;
    JobService(const JobService&) = delete;
    JobService& operator=(const JobService&) = delete;

    void abort() override;
    std::unique_ptr<IError> registerJob(const std::string& name, PerformFunction perform,
                                        ResourceEstimateFunction resourceEstimate,
                                        StartupDelayFunction startupDelay) override;
    std::unique_ptr<IError> unregisterJob(const std::string& name) override;
    std::unique_ptr<IError> createJob(const std::string& type, const Json::Value& parameters, Uuid& uuid,
                                      Json::Value& job) override;
    std::unique_ptr<IError> cancelJob(const Uuid& uuid) override;
    std::unique_ptr<IError> getJobDetails(const Uuid& uuid, Json::Value& job) override;
    std::vector<Uuid> getJobs() override;

protected:
    // Starts `body` on a detached thread; throws std::system_error when no
    // thread can be made.
    virtual void launchThread(std::function<void()> body);

private:
    using JobTable = std::unordered_map<Uuid, std::shared_ptr<JobInfo>, UuidHash>;
    // Jobs finished without running; announced once lock_ is released.
    using FinishedJobs = std::vector<Uuid>;

    void checkForNewJobsToStart();
    // Caller holds lock_. Admits the first queued job that the resource
    // manager accepts (status running, counted as running) and returns it;
    // null when none. A job whose estimate exceeds the whole budget is
    // admitted only while no other job runs. Queued jobs that are to cancel
    // and are refused are finished on the spot and added to `finished`.
    std::shared_ptr<JobInfo> getJobToStart(Uuid& uuid, Json::Value& parameters, JobFunctions& functions,
                                           FinishedJobs& finished);
    // Caller holds lock_. Asks the queued jobs (of `type`, or all) to cancel
    // and finishes them with a cancellation error; adds them to `finished`.
    void cancelQueuedJobs(const std::string* type, FinishedJobs& finished);
    // When an admitted job may start: its kind's delay spaces the starts of
    // delayed jobs. Decided under delayLock_; the job's thread waits.
    std::chrono::steady_clock::time_point planJobStartup(const StartupDelayFunction& startupDelay,
                                                         const Json::Value& parameters);
    void createJobThread(const JobFunctions& functions, const Json::Value& parameters, const Uuid& uuid,
                         std::shared_ptr<JobInfo> job, std::chrono::steady_clock::time_point startAt);
    void runJob(const JobFunctions& functions, const Json::Value& parameters, const Uuid& uuid,
                const std::shared_ptr<JobInfo>& job);
    // Caller holds lock_.
    void cleanUpJobs(uint64_t numToKeep);
    // Caller holds lock_.
    bool anyUnfinished(const std::string* type) const;

    // Guards both tables, the running count and the auto-save blocker.
    std::mutex lock_;
    ComputeResourcesManager resourceManager_;
    // Guards the two delay fields (the planned start of the last delayed
    // job and its delay); never taken while lock_ is held, never held while waiting.
    std::mutex delayLock_;
    std::chrono::steady_clock::time_point lastDelayedStart_;
    double previousDelay_ = 0.0;
    // Jobs admitted whose body has not yet returned.
    uint64_t runningJobs_ = 0;
    std::unique_ptr<AutoSaveBlocker> autoSaveBlocker_;
    // Job threads that have not yet ended. A job thread still announces its
    // job after finishing it, so abort waits for these too; the count
    // outlives the service (the threads hold it).
    struct ThreadCount {
        std::mutex mutex;
        std::condition_variable ended;
        int live = 0;
    };
    std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
    JobTable jobs_;
    std::unordered_map<std::string, JobFunctions> jobTypes_;
};

} // namespace Yx

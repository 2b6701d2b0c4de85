#include "Servex/frame/JobService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "Host/app/AppInterface.h"
#include "Host/base/Json.h"
#include "Host/log/Jotlog.h"
#include "Host/model/Models.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

const uint64_t JobService::NUM_FINISHED_JOBS_TO_KEEP = 500;
const std::string JobService::JSON_ATTR_JOB_UUID = "Uuid";

namespace {

// A job body that threw instead of returning.
const char* const SITE_JOB_BODY_THREW = "8168e0f0-6dba-4a3e-8f8e-2972f1548bec";
// A job whose thread could not be started.
const char* const SITE_JOB_THREAD_FAILED = "e0e69c99-59b0-4af1-9fae-4c6eaa7840b1";

constexpr std::chrono::milliseconds WAIT_POLL_INTERVAL(100);

// Percent from the body to per mille in the record, truncated; values that do
// not fit an int are clamped, NaN leaves the progress as it was.
void storeProgress(JobInfo& job, double percent)
{
    const double perMille = percent * 10.0;
    if (std::isnan(perMille))
        return;
    const double lo = static_cast<double>(std::numeric_limits<int32_t>::min());
    const double hi = static_cast<double>(std::numeric_limits<int32_t>::max());
    job.progress = static_cast<int32_t>(std::clamp(perMille, lo, hi));
}

// Set on the threads that run jobs.
thread_local bool onJobThread = false;

// Tells the host application that a job has finished.
void announceJobFinished(const Uuid& uuid)
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return;
    Json::Value event(Json::objectValue);
    event["JobUuid"] = uuid.str();
    const std::string text = JsonToStyledString(event);
    app->sendUiEvent("JobFinished", std::vector<uint8_t>(text.begin(), text.end()), "application/json");
}

void finishJob(JobInfo& job, const Uuid& uuid, const Json::Value& result, const Json::Value& error)
{
    job.setFinished(result, error, std::chrono::steady_clock::now());
    announceJobFinished(uuid);
}

} // namespace

JobService::JobService()
    : lastDelayedStart_(std::chrono::steady_clock::now() - std::chrono::seconds(86400))
{
}

JobService::JobService(int resourceBudget)
    : resourceManager_(resourceBudget),
      lastDelayedStart_(std::chrono::steady_clock::now() - std::chrono::seconds(86400))
{
}

JobService::~JobService()
{
    abort();
}

void JobService::launchThread(std::function<void()> body)
{
    std::thread(std::move(body)).detach();
}

std::unique_ptr<IError> JobService::registerJob(const std::string& name, PerformFunction perform,
                                                ResourceEstimateFunction resourceEstimate,
                                                StartupDelayFunction startupDelay)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (name.empty())
        return std::make_unique<InvalidValueError>("name");
    if (jobTypes_.count(name))
        return std::make_unique<DuplicateIdentifierError>(name);
    if (!perform)
        return std::make_unique<InvalidValueError>("perform");
    jobTypes_.emplace(name, JobFunctions{std::move(perform), std::move(resourceEstimate), std::move(startupDelay)});
    return nullptr;
}

bool JobService::anyUnfinished(const std::string* type) const
{
    for (const auto& entry : jobs_) {
        const JobInfo& job = *entry.second;
        if (job.status.load() != JobInfo::Finished && (!type || job.getType() == *type))
            return true;
    }
    return false;
}

std::unique_ptr<IError> JobService::unregisterJob(const std::string& name)
{
    for (;;) {
        FinishedJobs finished;
        bool removed = false;
        {
            // Checking and removing in one step: a job of this kind created
            // meanwhile is either canceled, waited for or removed, never lost
            // half-way.
            std::lock_guard<std::mutex> lock(lock_);
            auto kind = jobTypes_.find(name);
            if (kind == jobTypes_.end())
                return std::make_unique<InvalidValueError>(name);
            // Queued jobs of the kind would only start to be removed: they
            // are canceled, so that nothing waits for an admission that may
            // never come. Running ones are waited for.
            cancelQueuedJobs(&name, finished);
            if (!anyUnfinished(&name)) {
                std::erase_if(jobs_, [&name](const auto& entry) { return entry.second->getType() == name; });
                jobTypes_.erase(kind);
                removed = true;
            }
        }
        for (const Uuid& id : finished)
            announceJobFinished(id);
        if (removed)
            return nullptr;
        std::this_thread::sleep_for(WAIT_POLL_INTERVAL);
    }
}

std::unique_ptr<IError> JobService::createJob(const std::string& type, const Json::Value& parameters, Uuid& uuid,
                                              Json::Value& job)
{
    auto record = std::make_shared<JobInfo>(type, parameters);
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!jobTypes_.count(type))
            return std::make_unique<InvalidValueError>(type);
        uuid = Uuid::generate();
        jobs_[uuid] = record;
        // Formed before the admission pass can see the job: always "Queued".
        job = record->toJson();
        job[JSON_ATTR_JOB_UUID] = uuid.str();
    }

    checkForNewJobsToStart();

    Jotlog::Message fields = Jotlog::Message::map();
    fields.set("action", "job");
    fields.set("jobType", type);
    Models::logCustomizedMsgOnline(2, "Started new job of type " + type, fields, __FILE__,
                                   "Yx::JobService::createJob", __LINE__);
    return nullptr;
}

std::unique_ptr<IError> JobService::cancelJob(const Uuid& uuid)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = jobs_.find(uuid);
    if (it == jobs_.end())
        return std::make_unique<InvalidElementError>(uuid.str());
    it->second->cancelRequested = true;
    return nullptr;
}

std::unique_ptr<IError> JobService::getJobDetails(const Uuid& uuid, Json::Value& job)
{
    std::shared_ptr<JobInfo> record;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = jobs_.find(uuid);
        if (it == jobs_.end())
            return std::make_unique<InvalidElementError>("uuid");
        record = it->second;
    }
    job = record->toJson();
    job[JSON_ATTR_JOB_UUID] = uuid.str();
    return nullptr;
}

std::vector<Uuid> JobService::getJobs()
{
    std::lock_guard<std::mutex> lock(lock_);
    cleanUpJobs(NUM_FINISHED_JOBS_TO_KEEP);
    std::vector<Uuid> ids;
    ids.reserve(jobs_.size());
    for (const auto& entry : jobs_)
        ids.push_back(entry.first);
    return ids;
}

void JobService::abort()
{
    for (;;) {
        FinishedJobs finished;
        bool done = false;
        {
            // Repeated on every round, so that a job created meanwhile is
            // canceled too.
            std::lock_guard<std::mutex> lock(lock_);
            for (auto& entry : jobs_)
                entry.second->cancelRequested = true;
            cancelQueuedJobs(nullptr, finished);
            done = !anyUnfinished(nullptr);
        }
        for (const Uuid& id : finished)
            announceJobFinished(id);
        if (done)
            break;
        std::this_thread::sleep_for(WAIT_POLL_INTERVAL);
    }
    // Every job is finished; their threads only announce them now. Wait for
    // that (bounded), so nothing announces into a host that is going away.
    // A job thread that aborts the service does not wait for itself.
    std::unique_lock<std::mutex> lock(threads_->mutex);
    const int own = onJobThread ? 1 : 0;
    threads_->ended.wait_for(lock, std::chrono::seconds(10), [&] { return threads_->live <= own; });
}

void JobService::cancelQueuedJobs(const std::string* type, FinishedJobs& finished)
{
    for (const auto& [id, job] : jobs_) {
        if (job->status.load() != JobInfo::Queued || (type && job->getType() != *type))
            continue;
        job->cancelRequested = true;
        job->setFinished(Json::Value(), CancellationError().toJson(), std::chrono::steady_clock::now());
        finished.push_back(id);
    }
}

void JobService::cleanUpJobs(uint64_t numToKeep)
{
    std::vector<std::pair<std::chrono::steady_clock::time_point, Uuid>> done;
    for (const auto& entry : jobs_) {
        const JobInfo& job = *entry.second;
        if (job.status.load() == JobInfo::Finished && job.reported.load())
            done.emplace_back(job.getFinishedTime(), entry.first);
    }
    if (done.size() <= numToKeep)
        return;
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = static_cast<size_t>(numToKeep); i < done.size(); ++i)
        jobs_.erase(done[i].second);
}

std::shared_ptr<JobInfo> JobService::getJobToStart(Uuid& uuid, Json::Value& parameters, JobFunctions& functions,
                                                   FinishedJobs& finished)
{
    for (const auto& [id, job] : jobs_) {
        if (job->status.load() != JobInfo::Queued)
            continue;
        auto kind = jobTypes_.find(job->getType());
        if (kind == jobTypes_.end())
            continue;
        Json::Value jobParameters = job->toJson()[JobInfo::JSON_ATTR_JOB_PARAMETERS];
        int amount = 0;
        if (kind->second.resourceEstimate) {
            // Failures of the estimate are discarded; the amount stays as left.
            try {
                kind->second.resourceEstimate(jobParameters, amount);
            } catch (...) {
            }
        }
        const int budget = resourceManager_.getBudget();
        // More than the whole budget: the job runs alone, once nothing else
        // runs, and holds the whole budget meanwhile.
        const bool admitted = amount > budget ? runningJobs_ == 0 && resourceManager_.trackAllocation(id, budget)
                                              : resourceManager_.trackAllocation(id, amount);
        if (admitted) {
            job->status = JobInfo::Running;
            ++runningJobs_;
            uuid = id;
            parameters = std::move(jobParameters);
            functions = kind->second;
            return job;
        }
        // A job that is to cancel would only stop at once: it does not wait
        // for resources.
        if (job->cancelRequested.load()) {
            job->setFinished(Json::Value(), CancellationError().toJson(), std::chrono::steady_clock::now());
            finished.push_back(id);
        }
    }
    return nullptr;
}

void JobService::checkForNewJobsToStart()
{
    for (;;) {
        Uuid uuid;
        Json::Value parameters;
        JobFunctions functions;
        FinishedJobs finished;
        std::shared_ptr<JobInfo> job;
        {
            std::lock_guard<std::mutex> lock(lock_);
            job = getJobToStart(uuid, parameters, functions, finished);
            // The blocker follows the count of running jobs, which every
            // admission and every job end changes under this lock.
            if (runningJobs_ == 0)
                autoSaveBlocker_.reset();
            else if (!autoSaveBlocker_)
                autoSaveBlocker_ = std::make_unique<AutoSaveBlocker>();
        }
        for (const Uuid& id : finished)
            announceJobFinished(id);
        if (!job)
            return;
        const auto startAt = planJobStartup(functions.startupDelay, parameters);
        createJobThread(functions, parameters, uuid, std::move(job), startAt);
    }
}

std::chrono::steady_clock::time_point JobService::planJobStartup(const StartupDelayFunction& startupDelay,
                                                                const Json::Value& parameters)
{
    const auto now = std::chrono::steady_clock::now();
    if (!startupDelay)
        return now;
    int hundredths = 0;
    // Failures of the delay function are discarded; the delay stays as left.
    try {
        startupDelay(parameters, hundredths);
    } catch (...) {
    }
    const double delay = hundredths >= 1 ? hundredths * 0.01 : 0.0;

    // Only the start time is decided here, under the delay lock; the job's
    // own thread waits for it, so no request and no lock waits out a delay.
    std::lock_guard<std::mutex> lock(delayLock_);
    auto startAt = now;
    const auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(previousDelay_));
    if (delay > 0.0 && now < lastDelayedStart_ + spacing)
        startAt = lastDelayedStart_ + spacing;
    lastDelayedStart_ = startAt;
    previousDelay_ = delay;
    return startAt;
}

void JobService::createJobThread(const JobFunctions& functions, const Json::Value& parameters, const Uuid& uuid,
                                 std::shared_ptr<JobInfo> job, std::chrono::steady_clock::time_point startAt)
{
    auto release = [this, &uuid] {
        resourceManager_.untrackAllocation(uuid);
        std::lock_guard<std::mutex> lock(lock_);
        --runningJobs_;
    };
    if (!job) {
        release();
        return;
    }
    std::shared_ptr<ThreadCount> threads = threads_;
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        ++threads->live;
    }
    auto ended = [threads] {
        std::lock_guard<std::mutex> lock(threads->mutex);
        --threads->live;
        threads->ended.notify_all();
    };
    try {
        launchThread([this, functions, parameters, uuid, job, ended, startAt] {
            onJobThread = true;
            // The start delay, waited out here; a cancel ends the wait (the
            // body then sees it at once).
            while (std::chrono::steady_clock::now() < startAt && !job->cancelRequested.load())
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    startAt - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
            runJob(functions, parameters, uuid, job);
            ended();
        });
    } catch (...) {
        ended();
        // No thread: the job ends here with an error instead of staying
        // "Running" with its allocation held.
        release();
        finishJob(*job, uuid, Json::Value(), UnexpectedError(SITE_JOB_THREAD_FAILED).toJson());
    }
}

void JobService::runJob(const JobFunctions& functions, const Json::Value& parameters, const Uuid& uuid,
                        const std::shared_ptr<JobInfo>& job)
{
    auto progress = std::make_shared<Progress>([job](double percent) { storeProgress(*job, percent); },
                                               [job](const std::string& step) { job->setProgressStep(step); });
    auto cancel = std::make_shared<CancelInfo>(std::function<bool()>([job] { return job->cancelRequested.load(); }));

    Json::Value result;
    std::unique_ptr<IError> error;
    try {
        error = functions.perform(progress, cancel, parameters, result);
    } catch (...) {
        error = std::make_unique<UnexpectedError>(SITE_JOB_BODY_THREW);
    }

    resourceManager_.untrackAllocation(uuid);
    {
        std::lock_guard<std::mutex> lock(lock_);
        --runningJobs_;
    }
    try {
        checkForNewJobsToStart();
    } catch (...) {
        // Nothing may keep this job from finishing.
    }

    // From here on the service is not touched: once the job is finished the
    // service may be destroyed.
    finishJob(*job, uuid, result, error ? error->toJson() : Json::Value());
}

} // namespace Yx

#pragma once

// Job kinds whose bodies a test controls. A job finds its script by the
// "Name" member of its parameters; "Amount" is its resource estimate and, for
// the delayed kind, "Delay" its start delay in hundredths of a second.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "Servex/frame/JobService.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/JsonTypes.h"

namespace jobtest {

using Clock = std::chrono::steady_clock;

// A one-shot gate with bounded waits.
class Latch {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool isOpen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return open_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What one job does. Without `run` the body waits for `release` (or the
// cancel flag, answering a CancellationError) and succeeds.
struct Script {
    Latch started;
    Latch ended;
    std::shared_ptr<Latch> release = std::make_shared<Latch>();
    std::atomic<Clock::rep> startedAt{0};
    std::atomic<bool> sawCancel{false};
    std::function<std::unique_ptr<Yx::IError>(IProgress&, const Yx::ICancelInfo&, Json::Value& result, Script&)> run;

    // Waits for the release latch; false when the job was canceled first
    // (or nothing happened for 10 seconds).
    bool waitForRelease(const Yx::ICancelInfo& cancel)
    {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (release->wait(std::chrono::milliseconds(2)))
                return true;
            if (cancel.isCanceled()) {
                sawCancel = true;
                return false;
            }
        }
        return false;
    }
};

class ScriptedKinds {
public:
    static constexpr const char* TEST_JOB = "TestJob";       // body, estimate
    static constexpr const char* DELAYED_JOB = "DelayedJob"; // body, estimate, start delay
    static constexpr const char* PLAIN_JOB = "PlainJob";     // body only

    std::shared_ptr<Script> script(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& entry = scripts_[name];
        if (!entry)
            entry = std::make_shared<Script>();
        return entry;
    }

    // Opens every release latch (so no body keeps a test waiting).
    void releaseAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : scripts_)
            entry.second->release->open();
    }

    Yx::IJobService::PerformFunction perform()
    {
        return [this](std::shared_ptr<IProgress> progress, std::shared_ptr<Yx::ICancelInfo> cancel,
                      const Json::Value& parameters, Json::Value& result) -> std::unique_ptr<Yx::IError> {
            std::shared_ptr<Script> s = script(Yx::JsonTypes::member(parameters, "Name").asString());
            struct Ended {
                Script& s;
                ~Ended() { s.ended.open(); }
            } ended{*s};
            s->startedAt = Clock::now().time_since_epoch().count();
            s->started.open();
            if (s->run)
                return s->run(*progress, *cancel, result, *s);
            if (!s->waitForRelease(*cancel))
                return std::make_unique<Yx::CancellationError>();
            return nullptr;
        };
    }

    static Yx::IJobService::ResourceEstimateFunction estimate()
    {
        return [](const Json::Value& parameters, int& amount) -> std::unique_ptr<Yx::IError> {
            const Json::Value& value = Yx::JsonTypes::member(parameters, "Amount");
            if (value.isNull())
                return std::make_unique<Yx::MissingElementError>("Amount");
            amount = value.asInt();
            return nullptr;
        };
    }

    static Yx::IJobService::StartupDelayFunction delay()
    {
        return [](const Json::Value& parameters, int& hundredths) -> std::unique_ptr<Yx::IError> {
            hundredths = Yx::JsonTypes::member(parameters, "Delay").asInt();
            return nullptr;
        };
    }

    void registerWith(Yx::IJobService& service)
    {
        service.registerJob(TEST_JOB, perform(), estimate(), nullptr);
        service.registerJob(DELAYED_JOB, perform(), estimate(), delay());
        service.registerJob(PLAIN_JOB, perform(), nullptr, nullptr);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Script>> scripts_;
};

inline Json::Value params(const std::string& name, int amount = 0, int delay = 0)
{
    Json::Value p(Json::objectValue);
    p["Name"] = name;
    p["Amount"] = amount;
    if (delay)
        p["Delay"] = delay;
    return p;
}

// Polls `done` every 2 ms until it holds or the time is up.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace jobtest

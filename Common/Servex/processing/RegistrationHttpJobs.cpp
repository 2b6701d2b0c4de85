/*
 * Runs cluster and pair registrations as background jobs. Each perform refuses a job already
 * cancelled, finds the registration service, reads its parameters, and then lets watch run the
 * service call on a worker thread while the job thread looks out for a cancel. Afterwards the
 * outcome is judged in a fixed order: cancel, error, missing cluster, and at last the cluster's
 * JSON as result. The jobs share the host's global skip flag with other operations, so watch takes
 * back just the request it made itself.
 */
#include "Servex/processing/RegistrationHttpJobs.h"

#include <chrono>
#include <future>

#include "Host/app/AppInterface.h"
#include "Host/app/SettingsObjects.h"
#include "Host/base/ProgressBar.h"
#include "Host/log/Log.h"
#include "Host/model/ProjectObjects.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/processing/RegistrationService.h"
#include "Zeduvo/JsonTypes.h"
#include "Zeduvo/ServiceLocator.h"

using namespace Yx::JsonTypes;

namespace {

const char* const KEY_CLUSTER = "Cluster";
const char* const KEY_PAIR = "Pair";
const char* const KEY_SETTINGS = "RegistrationSettings";
const char* const KEY_PROFILE = "ProfileSelected";
const char* const PROFILE_DEFAULT = "REGISTRATION_C2C_PROFILE_DEFAULT";
const char* const PROFILE_CUSTOM = "REGISTRATION_C2C_PROFILE_CUSTOM";

// The type is tested first, so a number or null fails here and is never converted to text.
bool parseUuid(const Json::Value& value, Yx::Uuid& out)
{
    return value.isString() && out.fromStr(value.asString());
}

// Runs `work` on a worker of its own while the job thread watches the
// job's cancel. A cancel sets the host's global skip request (for host
// operations without a cancel of their own); the registration itself stops
// on the job's cancel object, which it is handed. Returns the worker's
// error; `cancelled` tells whether the job was cancelled meanwhile.
std::unique_ptr<Yx::IError> watch(const std::shared_ptr<Yx::ICancelInfo>& cancel,
                                  std::function<std::unique_ptr<Yx::IError>()> work, bool& cancelled,
                                  const char* threwSite)
{
    cancelled = false;
    // Kept apart from `cancelled`: this one records that the global flag was set here. If another
    // job's skip request already stands, the loop below is passed over; a cancel then makes
    // `cancelled` true while this stays false, and the other job's request is left alone.
    bool setSkip = false;
    std::future<std::unique_ptr<Yx::IError>> worker = std::async(std::launch::async, std::move(work));
    if (!Yx::ProgressBar::isOperationSkipped()) {
        // wait_for returns as soon as the worker is done, so the 10 ms delay the notice of a
        // cancel but not the result. Without launch::async the task could be deferred and never
        // become ready.
        while (worker.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            if (cancel && cancel->isCanceled()) {
                cancelled = true;
                setSkip = true;
                Yx::ProgressBar::setSkipGlobal(true);
            }
            // Polling ends once a skip request stands, whether set just above or by another job.
            // That doesn't end the work: get() below still waits for the worker.
            if (Yx::ProgressBar::isOperationSkipped())
                break;
        }
    }
    std::unique_ptr<Yx::IError> error;
    try {
        // Blocks until the worker has finished. The callers' lambdas capture local variables by
        // reference, so watch must not return before this.
        error = worker.get();
    } catch (...) {
        // Nothing thrown by the host's registration leaves the job.
        error = makeUnexpectedError(threwSite);
    }
    // A cancel that came while another job's skip request stood, or after
    // the watch ended, still counts.
    if (cancel && cancel->isCanceled())
        cancelled = true;
    // Withdrawn only after the worker has ended, so that its host operations could see the
    // request, and before later operations would be skipped by it.
    if (setSkip)
        Yx::ProgressBar::setSkipGlobal(false);
    return error;
}

// Needs `result` already filled by the cluster's toJson, as the success flag is read from it. A
// flag that is missing or no bool is logged as false.
void logProfile(const Json::Value& parameters, const Yx::RegSettings& settings, const Json::Value& result)
{
    const Json::Value& profileValue = member(parameters, KEY_PROFILE);
    const std::string profile = profileValue.isString() ? profileValue.asString() : std::string();
    const Json::Value& successful = member(result, "IsRegistrationSuccessful");
    Jotlog::Message record = Jotlog::Message::map(
        {{"Profile", Jotlog::Message(profile)},
         {"SubsamplingC2C", Jotlog::Message(settings.getSubsamplingC2C())},
         {"MaxSearchRadiusC2C", Jotlog::Message(settings.getMaxSearchRadiusC2C())},
         {"MaxIterationsC2C", Jotlog::Message(static_cast<int64_t>(settings.getMaxIterationsC2C()))},
         {"CalcTargetStatisticsC2C", Jotlog::Message(settings.getCalcTargetStatisticsC2C())},
         {"RegistrationSuccessful", Jotlog::Message(successful.isBool() && successful.asBool())}});
    Yx::Models::logCustomizedMsgOnline(2, "Profile registration information",
                                       Jotlog::Message::map({{"RegSettings", std::move(record)}}),
                                       "RegistrationHttpJobs", "ClusterRegistrationHttpJob::perform", __LINE__);
    // A profile that isn't a string was turned into empty text above. It matches neither name and
    // is therefore counted here like any other profile.
    if (profile != PROFILE_DEFAULT && profile != PROFILE_CUSTOM) {
        if (Yx::AppInterface* app = getModels()->appInterface())
            if (auto logger = app->logger())
                logger->featureUsed(0);
    }
}

} // namespace

std::unique_ptr<Yx::IError> readRegistrationSettings(const Json::Value& parameters,
                                                     RV_1_1::SmartPtr<Yx::RegSettings>& settings)
{
    // A null value passes this check and is handed to createFromJson as null; a number, text or
    // array is refused.
    if (hasMember(parameters, KEY_SETTINGS) && !isObjectOrNull(member(parameters, KEY_SETTINGS)))
        return makeInvalidValueError(KEY_SETTINGS);
    // Settings that are absent are replaced by an empty object, so createFromJson runs in that
    // case as well.
    const Json::Value copy =
        hasMember(parameters, KEY_SETTINGS) ? member(parameters, KEY_SETTINGS) : Json::Value(Json::objectValue);
    return Yx::RegSettings::createFromJson(copy, settings);
}

// The order decides which error the client sees: a missing Cluster comes first, then faulty
// settings, then a malformed Cluster. If both settings and Cluster are malformed, the settings are
// reported.
std::unique_ptr<Yx::IError> readClusterParameters(const Json::Value& parameters,
                                                  RV_1_1::SmartPtr<Yx::RegSettings>& settings, Yx::Uuid& cluster)
{
    if (!hasMember(parameters, KEY_CLUSTER))
        return makeMissingElementError(KEY_CLUSTER);
    if (auto error = readRegistrationSettings(parameters, settings))
        return error;
    if (!parseUuid(member(parameters, KEY_CLUSTER), cluster))
        return makeInvalidValueError(KEY_CLUSTER);
    return nullptr;
}

std::unique_ptr<Yx::IError> readPairParameters(const Json::Value& parameters,
                                               RV_1_1::SmartPtr<Yx::RegSettings>& settings, Yx::Uuid& first,
                                               Yx::Uuid& second)
{
    if (!hasMember(parameters, KEY_PAIR))
        return makeMissingElementError(KEY_PAIR);
    if (auto error = readRegistrationSettings(parameters, settings))
        return error;
    const Json::Value& pair = member(parameters, KEY_PAIR);
    // The size is tested before the elements are read: one or three entries are refused, not cut
    // or filled up. `first` may already be set when the second entry fails, so the outputs count
    // on success alone.
    if (!pair.isArray() || pair.size() != 2 || !parseUuid(pair[0u], first) || !parseUuid(pair[1u], second))
        return makeInvalidValueError(KEY_PAIR);
    return nullptr;
}

namespace ClusterRegistrationHttpJob {

std::unique_ptr<Yx::IError> perform(std::shared_ptr<IProgress> progress, std::shared_ptr<Yx::ICancelInfo> cancel,
                                    const Json::Value& parameters, Json::Value& result)
{
    // A job cancelled while it was still waiting ends here, before its parameters are read or a
    // worker is started.
    if (cancel && cancel->isCanceled())
        return std::make_unique<Yx::CancellationError>();
    auto service = Yx::ServiceLocator::getService<Yx::IRegistrationService>();
    if (!service)
        return makeUnexpectedError("7e2b9c41-3f6d-4a85-b0c7-1d9e4f2a6b38");
    RV_1_1::SmartPtr<Yx::RegSettings> settings;
    Yx::Uuid folder;
    if (auto error = readClusterParameters(parameters, settings, folder))
        return error;
    // Gives the service a progress object even when the job has none; values are then dropped. The
    // job's progress is captured by value, which keeps it alive as long as the service holds the
    // wrapper.
    auto forward = std::make_shared<Progress>([progress](double value) {
        if (progress)
            progress->setProgress(value);
    });
    RV_1_1::SmartPtr<Yx::ScanManager> cluster;
    bool cancelled = false;
    // The worker writes `cluster` through the reference capture. Reading it below is in order
    // because watch returns only after get(), when the worker has finished.
    std::unique_ptr<Yx::IError> error = watch(
        cancel, [&] { return service->registerCluster(folder, settings, cluster, forward, cancel); }, cancelled,
        "a6d0f3e8-9b21-4c7a-8f54-3e1b7d9c2a06");
    // Cancel goes before error, since a cancelled registration may also report a failure. A cancel
    // seen after the registration succeeded still ends the job this way, with `result` untouched.
    if (cancelled)
        return std::make_unique<Yx::CancellationError>();
    if (error)
        return error;
    // Success without a cluster would leave nothing to report, so it is treated as an error and
    // not dereferenced.
    if (!cluster)
        return makeUnexpectedError("4f8a2d6c-1e97-4b30-a5d8-c6e0b3f71925");
    cluster->toJson(result);
    const int type = settings->getRegistrationType();
    // The profile is logged for registration types 2 and 3 alone, and after toJson because
    // logProfile reads the result.
    if (type == 2 || type == 3)
        logProfile(parameters, *settings, result);
    return nullptr;
}

} // namespace ClusterRegistrationHttpJob

namespace PairwiseRegistrationHttpJob {

// Follows the same steps as the cluster job, but takes two identifiers, reports no progress (the
// service receives an empty pointer) and logs no profile.
std::unique_ptr<Yx::IError> perform(std::shared_ptr<IProgress>, std::shared_ptr<Yx::ICancelInfo> cancel,
                                    const Json::Value& parameters, Json::Value& result)
{
    if (cancel && cancel->isCanceled())
        return std::make_unique<Yx::CancellationError>();
    auto service = Yx::ServiceLocator::getService<Yx::IRegistrationService>();
    if (!service)
        return makeUnexpectedError("b9e4c7a2-6d15-4f83-9a0e-2c5f8b1d3e74");
    RV_1_1::SmartPtr<Yx::RegSettings> settings;
    Yx::Uuid first, second;
    if (auto error = readPairParameters(parameters, settings, first, second))
        return error;
    RV_1_1::SmartPtr<Yx::ScanManager> cluster;
    bool cancelled = false;
    std::unique_ptr<Yx::IError> error = watch(
        cancel, [&] { return service->registerPair(first, second, settings, cluster, {}, cancel); }, cancelled,
        "e37c1b05-8a4f-4d92-b6e1-0f9a2c5d7b48");
    // As in the cluster job, a cancel outranks both an error and a finished registration.
    if (cancelled)
        return std::make_unique<Yx::CancellationError>();
    if (error)
        return error;
    if (!cluster)
        return makeUnexpectedError("5d2f9e7b-c318-4a06-8b5c-9e4a1f0d6c23");
    cluster->toJson(result);
    return nullptr;
}

} // namespace PairwiseRegistrationHttpJob

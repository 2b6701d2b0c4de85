/*
 * Pre-processes one scan as a job: it checks the parameters, picks the settings, runs the work on
 * a compute node or in the host, and may then register the scan's cluster. perform is the job
 * body; resourceEstimate and startupDelay read the same parameters through
 * readScanProcessingParameters and only compute a number for the scan. Errors travel as returned
 * objects, with null for success, and results go out through reference parameters. Local runs of
 * all jobs share one mutex, while node runs do not take it. perform closes its model lock before
 * the processing starts.
 */
#include "Servex/processing/ScanProcessingHttpJob.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <mutex>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/SettingsObjects.h"
#include "Host/base/ExceptionErrors.h"
#include "Host/processing/ProcessOnNode.h"
#include "Host/processing/PreProcessScan.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

namespace {

const char* const SITE_NO_APPLICATION = "6e0b3d92-7f1a-4c58-a2d6-9b4e1c8f3a07";
const char* const SITE_NO_SETTINGS = "d8a2c6f1-3b9e-4d74-8c05-2f7e1a9b6d43";

const char* const K_OBJECT_UUID = "ObjectUuid";
const char* const K_FORCE = "Force";
const char* const K_SETTINGS = "Settings";

// wait_for returns as soon as the worker is ready, so these intervals set how often the waiting
// loop wakes and add no delay to the result.
constexpr std::chrono::milliseconds NODE_POLL(100);
constexpr std::chrono::milliseconds LOCAL_POLL(1000);

// One local run at a time across all jobs; made on first use and kept.
std::mutex& localRunLock()
{
    // The mutex is never deleted, so it stays valid for a job thread that is still running while
    // static objects are destroyed at exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The settings as the processing reads them: their JSON form and the sphere radii.
Json::Value processingSettings(const PreprocessSettings& settings)
{
    Json::Value json = settings.toJson();
    Json::Value radii(Json::arrayValue);
    if (AppInterface* app = getModels()->appInterface()) {
        AllocMain lock(true, getModelContext(Models::CURRENT));
        for (double r : readAttrValue<std::vector<double>>(app->getAttribute(APP_ATTR_TARGET_DETECTION_SPHERE_RADII)))
            radii.append(r);
    }
    json[PreprocessOptions::KEY_SPHERE_RADII] = radii;
    return json;
}

// Whether the scan can be processed by the worker: scans with a grid can.
bool processableOnNode(const PtSetObject& scan)
{
    return scan.getGridWidth() > 0 && scan.getGridHeight() > 0;
}

bool isCanceled(const std::shared_ptr<ICancelInfo>& cancel)
{
    return cancel && cancel->isCanceled();
}

// The scan manager that registers the scan's cluster: the nearest one up the
// tree (a scan folder's own manager, or the project's "Scans").
RV_1_1::SmartPtr<ScanManager> clusterManagerOf(const PtSetObject& scan)
{
    AllocMain lock(true, getModelContext(Models::CURRENT));
    // At each level the parent itself is tried first, then, for a folder, its direct children in
    // order; the first ScanManager found ends the climb, so an inner cluster wins over the ones
    // around it.
    for (Object* o = scan.getParent(); o; o = o->getParent()) {
        if (auto* manager = dynamic_cast<ScanManager*>(o))
            return RV_1_1::SmartPtr<ScanManager>(manager);
        if (dynamic_cast<PtSetFolder*>(o))
            for (const auto& child : o->getChildren())
                if (auto* manager = dynamic_cast<ScanManager*>(child.get()))
                    return RV_1_1::SmartPtr<ScanManager>(manager);
    }
    return {};
}

// Registers the processed scan's cluster. A registration that fails is
// logged and changes no transformation; the processing stands either way.
void registerCluster(const PtSetObject& scan, const std::shared_ptr<ICancelInfo>& cancel)
{
    RV_1_1::SmartPtr<ScanManager> manager = clusterManagerOf(scan);
    if (!manager)
        return;
    if (AppInterface* app = getModels()->appInterface())
        if (RV_1_1::SmartPtr<RegSettings> settings = app->getRegSettings())
            manager->setRegSettings(settings);
    ErrorPtr failure;
    const int code = manager->updateScanManager(false, false, nullptr, false, cancel, &failure);
    // Only code 2 is logged. Code 1, which RegistrationService::registerCluster reports as a
    // cancellation, passes silently.
    if (code == 2) {
        const std::string why = failure ? failure->toJson().toStyledString() : std::string("no reason given");
        getModels()->appendLogMsgExt(RV_1_1::String::fromUTF8("Registration after processing " +
                                                              scan.getName().stringUTF8() + " failed: " + why),
                                     1, __FILE__, __LINE__, "Yx::ScanProcessingHttpJob::perform");
    }
}

} // namespace

// Checks both required members and hands back only the uuid; Force is tested for presence and type
// here so that perform can read it with asBool.
std::unique_ptr<IError> readScanProcessingParameters(const Json::Value& parameters, Uuid& uuid)
{
    const bool object = parameters.isObject();
    if (!object || !parameters.isMember(K_OBJECT_UUID))
        return std::make_unique<MissingElementError>(K_OBJECT_UUID);
    const Json::Value& id = parameters[K_OBJECT_UUID];
    if (!id.isString())
        return std::make_unique<InvalidValueError>(K_OBJECT_UUID);
    Uuid parsed;
    if (!parsed.fromStr(id.asString()))
        return std::make_unique<InvalidValueError>(K_OBJECT_UUID);
    if (!parameters.isMember(K_FORCE))
        return makeMissingElementError(K_FORCE);
    if (!parameters[K_FORCE].isBool())
        return makeInvalidValueError(K_FORCE);
    // Written last, so a failed check leaves the caller's uuid as it was.
    uuid = parsed;
    return nullptr;
}

std::unique_ptr<IError> readPreprocessSettings(const Json::Value& parameters,
                                               RV_1_1::SmartPtr<PreprocessSettings>& settings)
{
    // A missing Settings member means the application's current settings, passed on by way of
    // their JSON form. An explicit null isn't missing: it goes to createFromJson below.
    if (!parameters.isObject() || !parameters.isMember(K_SETTINGS)) {
        AppInterface* app = getModels()->appInterface();
        RV_1_1::SmartPtr<PreprocessSettings> current = app ? app->getPreprocessSettings() : nullptr;
        if (!current)
            return std::make_unique<UnexpectedError>(SITE_NO_SETTINGS);
        return PreprocessSettings::createFromJson(current->toJson(), settings);
    }
    const Json::Value& member = parameters[K_SETTINGS];
    if (member.isObject() || member.isNull())
        return PreprocessSettings::createFromJson(member, settings);
    return std::make_unique<InvalidValueError>(K_SETTINGS);
}

std::unique_ptr<IError> isMultiNodeProcessingEnabled(bool& enabled)
{
    AllocMain lock(true, getModelContext(Models::CURRENT));
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return std::make_unique<UnexpectedError>(SITE_NO_APPLICATION);
    enabled = readAttrValue<bool>(app->getAttribute(APP_ATTR_MULTI_NODE_PROCESSING));
    return nullptr;
}

namespace ScanProcessingHttpJob {

std::unique_ptr<IError> getScanByUuid(const Uuid& uuid, RV_1_1::SmartPtr<PtSetObject>& scan)
{
    RV_1_1::SmartPtr<PtSetObject> found;
    if (ModelContext* context = getModelContext(Models::CURRENT))
        found = RV_1_1::dynamicCast<PtSetObject>(context->findObject(uuid));
    // The output is overwritten even when the lookup fails, so the caller then holds null. An
    // object of another class counts as unknown, since the cast gives null.
    scan = found;
    if (!scan)
        return std::make_unique<UnknownResourceError>(uuid.str());
    return nullptr;
}

std::unique_ptr<IError> startupDelay(const Json::Value& parameters, int& amount)
{
    Uuid uuid;
    if (auto error = readScanProcessingParameters(parameters, uuid))
        return error;
    RV_1_1::SmartPtr<PtSetObject> scan;
    if (auto error = getScanByUuid(uuid, scan))
        return error;
    amount = -1;
    int resolution = 0;
    {
        AllocMain lock(true, getModelContext(Models::CURRENT));
        resolution = scan->getScanResolution();
    }
    if (resolution != 0) {
        const uint32_t r = static_cast<uint32_t>(resolution);
        // Dividing twice avoids the product r * r, which would wrap to 0 for r = 65536 and make
        // the division fail. Divisor 1 gives 4000, 4 gives 250, and from 64 on the result is 0.
        amount = static_cast<int>(4000u / r / r);
    }
    return nullptr;
}

std::unique_ptr<IError> resourceEstimate(const Json::Value& parameters, int& amount)
{
    Uuid uuid;
    if (auto error = readScanProcessingParameters(parameters, uuid))
        return error;
    RV_1_1::SmartPtr<PtSetObject> scan;
    if (auto error = getScanByUuid(uuid, scan))
        return error;
    amount = -1;
    AllocMain lock(true, getModelContext(Models::CURRENT));
    // A scan still counts as having data when its points are loaded but no point file is named;
    // only without both does amount stay -1.
    if (scan->getPointFile().empty() && !scan->isLoaded())
        return nullptr; // no data to process
    // In 64 bits: a grid of 50,000 x 50,000 cells would overflow 32.
    const int64_t cells = int64_t(scan->getGridWidth()) * int64_t(scan->getGridHeight());
    // Whole millions only, with a floor of one: 1,999,999 cells count as 1 and give 548, while
    // 50,000 x 50,000 cells count as 2500 and give 120,500.
    const int64_t megapoints = std::max<int64_t>(1, cells / 1000000);
    const int64_t total = megapoints * 48 + 500;
    amount = static_cast<int>(std::min<int64_t>(total, INT_MAX));
    return nullptr;
}

std::unique_ptr<IError> perform(std::shared_ptr<IProgress> progress, std::shared_ptr<ICancelInfo> cancel,
                                const Json::Value& parameters, Json::Value& /*result*/)
{
    // Tested before the parameters, so a canceled job reports the cancellation even when its
    // parameters are bad.
    if (isCanceled(cancel))
        return std::make_unique<CancellationError>();
    Uuid uuid;
    if (auto error = readScanProcessingParameters(parameters, uuid))
        return error;
    const bool force = parameters[K_FORCE].asBool();
    RV_1_1::SmartPtr<PreprocessSettings> settings;
    if (auto error = readPreprocessSettings(parameters, settings))
        return error;
    RV_1_1::SmartPtr<PtSetObject> scan;
    if (auto error = getScanByUuid(uuid, scan))
        return error;

    // Both paths work from this one JSON form: the node gets it as it is, the local run and the
    // checks here get the options parsed from it.
    const Json::Value settingsJson = processingSettings(*settings);
    const PreprocessOptions options = PreprocessOptions::fromJson(settingsJson);
    bool onNode = false;
    {
        AllocMain lock(true, getModelContext(Models::CURRENT));
        // A grid that is too large fails here, before a worker is started or the local lock is
        // taken.
        if (options.gridSizeCheck && !PreProcessScan::gridFits(scan->getGridWidth(), scan->getGridHeight()))
            return IOMessages::convertToIError(PreProcessScan::RESULT_GRID_TOO_LARGE);
        onNode = processableOnNode(*scan);
    }
    if (progress)
        progress->setProgress(5.0);
    GlobalProgressBlock block;

    bool enabled = false;
    if (auto error = isMultiNodeProcessingEnabled(enabled))
        return error;

    std::unique_ptr<IError> error;
    if (enabled && onNode) {
        // The worker sees the same cancel object: it ends by itself once canceled.
        auto worker = std::async(std::launch::async, [&] {
            return ProcessOnNode::processOnNode(scan, force, settingsJson, cancel);
        });
        while (worker.wait_for(NODE_POLL) != std::future_status::ready) {
        }
        // get rethrows an exception of the worker here. The lambda refers to locals of perform,
        // which stay valid because the job doesn't return before the worker ends.
        error = worker.get();
    } else {
        // Held over all repeats, so another job's local run can't slip in between two tries of
        // this one.
        std::lock_guard<std::mutex> local(localRunLock());
        for (;;) {
            if (isCanceled(cancel)) {
                // Canceled before a run did the work (also while waiting
                // for the lock): the job was not done.
                error = std::make_unique<CancellationError>();
                break;
            }
            auto worker = std::async(std::launch::async, [&] {
                return PreProcessScan::runProcessing(RV_1_1::SmartPtr<Object>(scan.get()), 0, force, options, cancel);
            });
            while (worker.wait_for(LOCAL_POLL) != std::future_status::ready) {
            }
            const int code = worker.get();
            if (code == PreProcessScan::RESULT_CANCELED) {
                error = std::make_unique<CancellationError>();
                break;
            }
            // A later run's outcome replaces an earlier one's: a run again
            // that then succeeds leaves the job without error.
            error = IOMessages::convertToIError(code);
            // RESULT_RUN_AGAIN starts another try with the same options; a different code ends the
            // loop, and its converted error stands.
            if (code != PreProcessScan::RESULT_RUN_AGAIN)
                break;
        }
    }
    if (error)
        return error;
    // registerCluster returns nothing, so a registration that fails leaves the job successful, and
    // a cancel after the run skips it.
    if (options.autoRegistration && !isCanceled(cancel))
        registerCluster(*scan, cancel);
    // A cancel that came after the run had done its work leaves it done.
    if (progress && !isCanceled(cancel))
        progress->setProgress(100.0);
    return nullptr;
}

} // namespace ScanProcessingHttpJob

} // namespace Yx

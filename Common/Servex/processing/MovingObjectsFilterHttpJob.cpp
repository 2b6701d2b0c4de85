/*
 * Runs a filter over a group of scans as a background job and reports back just success or an
 * error. perform drives it: validateParams checks the JSON, the scan texts become identifiers and
 * then scan objects through getScans, decodeJson reads the settings, and a framework built from
 * scans, filter and overlap calculator executes on a worker thread. Meanwhile the job thread polls
 * for a cancel. Validation has to come first, since the later steps read the values without
 * checking type or range again.
 */
#include "Servex/processing/MovingObjectsFilterHttpJob.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <json/writer.h>

#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/MovingObjectsFilter.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Zeduvo/JsonTypes.h"

namespace MovingObjectsFilterHttpJob {

namespace {

using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

const char* const KEY_SCANS = "Scans";
const char* const KEY_SETTINGS = "Settings";
const char* const KEY_SENSITIVITY = "MovingObjectsFilter.Sensitivity";
const char* const KEY_OVERLAP = "MovingObjectsFilter.OverlapThreshold";
const char* const KEY_MAX_REFS = "MovingObjectsFilter.MaxRefScans";

// The overlap calculator's range ratio and sample size.
constexpr double OVERLAP_RANGE_RATIO = 0.75;
constexpr std::int64_t OVERLAP_SAMPLE_SIZE = 100000;

// An integer-typed value as a 64-bit integer; false for one beyond it.
bool toInt64(const Json::Value& v, std::int64_t& out)
{
    // JsonCpp holds an integer as either signed or unsigned, so both types need a branch. The
    // unsigned value is compared before the cast: 2^63, one above INT64_MAX, gives false and
    // leaves `out` as it was.
    if (v.type() == Json::intValue) {
        out = v.asInt64();
        return true;
    }
    if (v.type() == Json::uintValue && v.asUInt64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(v.asUInt64());
        return true;
    }
    return false;
}

// A bool counts as 1 or 0. Both lie outside 0.01 to 0.3, so in validateParams a bool passes the
// type check but fails the range check.
float sensitivityOf(const Json::Value& v)
{
    return v.isBool() ? (v.asBool() ? 1.f : 0.f) : static_cast<float>(v.asDouble());
}

// Accepts an entry of another JSON type as well, so that perform can try to parse it and quote it
// in the error: the number 42 becomes the text 42.
std::string entryText(const Json::Value& entry)
{
    if (entry.isString())
        return entry.asString();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, entry);
}

} // namespace

// Presence and type of all elements are checked before any range, so a missing MaxRefScans is
// reported ahead of a sensitivity that is out of range.
std::unique_ptr<Yx::IError> validateParams(const Json::Value& parameters)
{
    if (!hasMember(parameters, KEY_SCANS))
        return makeMissingElementError(KEY_SCANS);
    const Json::Value& scans = member(parameters, KEY_SCANS);
    if (!Yx::JsonTypes::isArrayOrNull(scans))
        return makeInvalidValueError(KEY_SCANS);
    if (!hasMember(parameters, KEY_SETTINGS))
        return makeMissingElementError(KEY_SETTINGS);
    const Json::Value& settings = member(parameters, KEY_SETTINGS);
    if (!Yx::JsonTypes::isObjectOrNull(settings))
        return makeInvalidValueError(KEY_SETTINGS);
    if (!hasMember(settings, KEY_SENSITIVITY))
        return makeMissingElementError(KEY_SENSITIVITY);
    const Json::Value& sensitivity = member(settings, KEY_SENSITIVITY);
    if (!Yx::JsonTypes::isNumericOrBool(sensitivity))
        return makeInvalidValueError(KEY_SENSITIVITY);
    if (!hasMember(settings, KEY_OVERLAP))
        return makeMissingElementError(KEY_OVERLAP);
    const Json::Value& overlap = member(settings, KEY_OVERLAP);
    if (!Yx::JsonTypes::isIntegerTyped(overlap))
        return makeInvalidValueError(KEY_OVERLAP);
    if (!hasMember(settings, KEY_MAX_REFS))
        return makeMissingElementError(KEY_MAX_REFS);
    const Json::Value& maxRefs = member(settings, KEY_MAX_REFS);
    if (!Yx::JsonTypes::isIntegerTyped(maxRefs))
        return makeInvalidValueError(KEY_MAX_REFS);
    // A null Scans passes the type check above; it counts as 0 scans and is refused here along
    // with a list of one.
    const std::int64_t scanCount = scans.isArray() ? static_cast<std::int64_t>(scans.size()) : 0;
    if (scanCount < 2)
        return makeInvalidValueError(KEY_SCANS);
    const float s = sensitivityOf(sensitivity);
    // The negated form also refuses a NaN, for which both comparisons are false. Comparing as
    // float keeps the bounds inclusive: 0.3 from the JSON rounds to the same float as 0.3f.
    if (!(s >= 0.01f && s <= 0.3f))
        return makeInvalidValueError(KEY_SENSITIVITY);
    // Compared as 64-bit integers, so that a value beyond 32 bits is refused
    // rather than wrapped into the range.
    std::int64_t o = 0;
    if (!toInt64(overlap, o) || o < 10 || o > 100)
        return makeInvalidValueError(KEY_OVERLAP);
    std::int64_t m = 0;
    // The upper bound leaves out the scan itself: with 4 entries listed, 1 to 3 is accepted. The
    // count is that of the list as sent, repeated entries included.
    if (!toInt64(maxRefs, m) || m < 1 || m > scanCount - 1)
        return makeInvalidValueError(KEY_MAX_REFS);
    return nullptr;
}

// Needs parameters that passed validateParams: JsonCpp's asInt64 throws for a value it can't
// convert, and the narrowing to int relies on the ranges checked there.
void decodeJson(const Json::Value& parameters, float& sensitivity, int& overlapThreshold, int& maxRefScans)
{
    const Json::Value& settings = member(parameters, KEY_SETTINGS);
    sensitivity = sensitivityOf(member(settings, KEY_SENSITIVITY));
    overlapThreshold = static_cast<int>(member(settings, KEY_OVERLAP).asInt64());
    maxRefScans = static_cast<int>(member(settings, KEY_MAX_REFS).asInt64());
}

std::unique_ptr<Yx::IError> getScanByUuid(const Yx::Uuid& uuid, RV_1_1::SmartPtr<Yx::PtSetObject>& scan)
{
    // Cleared first, so that a failed lookup leaves no scan of an earlier call in the caller's
    // variable.
    scan = {};
    // The lookup and the scans guard themselves: no model lock is taken.
    Yx::ModelContext* context = getModelContext(Yx::Models::CURRENT);
    RV_1_1::SmartPtr<Yx::Object> object = context ? context->findObject(uuid) : RV_1_1::SmartPtr<Yx::Object>();
    // No context, no such object and an object of another class all end in this same error.
    if (!object || !object->getClass().isDerivedFrom(Yx::PtSetObject::Class()))
        return makeUnexpectedError("8b77ff89-d39c-4fc2-b176-bafd158c6046");
    scan = RV_1_1::dynamicCast<Yx::PtSetObject>(object);
    return nullptr;
}

std::unique_ptr<Yx::IError> getScans(const std::vector<Yx::Uuid>& uuids,
                                     std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>>& scans)
{
    // Keeps the order of the identifiers and stops at the first failure; scans found before it
    // stay in the output vector.
    for (const Yx::Uuid& uuid : uuids) {
        RV_1_1::SmartPtr<Yx::PtSetObject> scan;
        if (auto error = getScanByUuid(uuid, scan))
            return error;
        scans.push_back(scan);
    }
    return nullptr;
}

std::unique_ptr<Yx::IError> perform(std::shared_ptr<IProgress> progress, std::shared_ptr<Yx::ICancelInfo> cancel,
                                    const Json::Value& parameters, Json::Value& /*result*/)
{
    if (auto error = validateParams(parameters))
        return error;
    std::vector<Yx::Uuid> uuids;
    // The texts are all parsed before the first lookup, so a malformed entry is reported ahead of
    // an unknown scan. The nil identifier parses, but names no scan and gets an error of its own.
    for (const Json::Value& entry : member(parameters, KEY_SCANS)) {
        const std::string text = entryText(entry);
        Yx::Uuid uuid;
        if (!uuid.fromStr(text))
            return makeInvalidValueError(text);
        if (uuid.isNil())
            return std::make_unique<Yx::UnknownResourceError>(uuid.str());
        uuids.push_back(uuid);
    }
    std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> scans;
    if (auto error = getScans(uuids, scans))
        return error;
    float sensitivity = 0;
    int overlapThreshold = 0, maxRefScans = 0;
    decodeJson(parameters, sensitivity, overlapThreshold, maxRefScans);

    // A scan for which one of the four tests holds is left out without an error, and the job goes
    // on with the rest.
    std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> takingPart;
    for (const auto& scan : scans)
        if (!scan->exclusionTest1() && !scan->exclusionTest2() && !scan->exclusionTest3() && !scan->exclusionTest4())
            takingPart.push_back(scan);

    RV_1_1::SmartPtr<Yx::OcclusionBasedFilter> filter(new Yx::OcclusionBasedFilter());
    filter->setCancelInfo(cancel);
    filter->sensitivity = sensitivity;
    RV_1_1::SmartPtr<Yx::ScanOverlapCalculator> calculator(
        new Yx::ScanOverlapCalculator(OVERLAP_RANGE_RATIO, OVERLAP_SAMPLE_SIZE));
    Yx::PairwiseFilterFramework framework(std::move(takingPart), filter, calculator);
    framework.setProgress(progress);
    framework.setCancelInfo(cancel);
    framework.maxRefScans = maxRefScans;
    // The request gives percent, the framework takes a fraction: 25 becomes 0.25.
    framework.overlapThreshold = overlapThreshold * 0.01;

    GlobalProgressBlock progressBlock;
    // The worker's exception, whatever it is, travels in the future.
    std::future<void> worker = std::async(std::launch::async, [&framework] { framework.execute(); });
    bool canceled = false;
    // The loop depends on launch::async, as a deferred task would never become ready. A cancel is
    // noted but doesn't leave the loop: the worker uses `framework` by reference, so this stack
    // frame must outlive the run. Stopping early is up to the filter and the framework, which hold
    // the cancel object.
    while (worker.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (cancel && cancel->isCanceled())
            canceled = true;
    }
    // Comes before get(): once a cancel was seen, the outcome of the run no longer counts, and an
    // exception it threw is dropped with the future.
    if (canceled)
        return std::make_unique<Yx::CancellationError>();
    try {
        // Rethrows on this thread whatever execute() threw. An unsupported scan gets its own error
        // type, so that the caller can tell it from other failures.
        worker.get();
    } catch (const Yx::FilterException& e) {
        if (e.code == Yx::FilterException::UNSUPPORTED_SCAN)
            return std::make_unique<Yx::UnsupportedError>();
        return makeUnexpectedError("5453e047-6dfb-4614-b203-ef789e5a1763");
    } catch (...) {
        // Any other failure of the run (an allocation failure, ...) ends the
        // job, never the process.
        return makeUnexpectedError("e370b756-ae08-4d87-82ba-5857ef709990");
    }
    return nullptr;
}

} // namespace MovingObjectsFilterHttpJob

/*
 * Answers the registration routes that finish within the request: two kinds of tension statistics,
 * locking a cluster, and fixing target correspondences. The statistics routes share
 * answerStatistics, which finds the cluster through resolveClusterFromRoute and leaves the choice
 * of figures to a callable. The lock route hands its work to the registration service, while the
 * correspondence route resolves its objects itself and passes them to forceTargetCorrespondences.
 * Model lookups take the current context's lock for a short time and release it before an answer
 * is sent.
 */
#include "Servex/processing/RegistrationHandlers.h"

#include "Host/app/AppInterface.h"
#include "Host/app/SettingsObjects.h"
#include "Host/app/SettingsSupport.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/ForceCurrentCorrespondencesVisitor.h"
#include "Host/processing/RegistrationStatistics.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/processing/RegistrationService.h"
#include "Zeduvo/JsonTypes.h"

using namespace Yx::JsonTypes;

namespace {

const char* const KEY_IS_LOCKED = "IsLocked";
const char* const KEY_UUIDS = "ScanOrClusterUuids";

// Built once and shared as the body of successful answers that have nothing to report.
const Json::Value& emptyObject()
{
    static const Json::Value empty(Json::objectValue);
    return empty;
}

// Both statistics routes: the figures' JSON is rendered under the model
// lock and sent after it is released, so that a slow client never holds
// the model.
template <class Collect>
void answerStatistics(Yx::JsonRequestCallback& request, const char* siteId, Collect collect)
{
    // The service is needed here just as a sign that registration is available; the figures come
    // from the cluster itself. When it is missing, the answer has already been sent.
    if (!getServiceOrAnswer<Yx::IRegistrationService>(request, siteId))
        return;
    RV_1_1::SmartPtr<Yx::ScanManager> cluster;
    if (auto error = resolveClusterFromRoute(request, cluster))
        return request.sendResponse(*error);
    Json::Value reply(Json::objectValue);
    {
        Yx::AllocMain lock(true, getModelContext(Yx::Models::CURRENT));
        // A template parameter lets each route return its own type of figures, as long as it can
        // be tested for null and has isEmpty and toJson. Null or empty figures leave the reply an
        // empty object, still with status OK.
        auto figures = collect(*cluster);
        if (figures && !figures->isEmpty())
            figures->toJson(reply);
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace

std::unique_ptr<Reqhub::HttpError> resolveClusterFromRoute(Yx::JsonRequestCallback& request,
                                                           RV_1_1::SmartPtr<Yx::ScanManager>& cluster)
{
    const auto parameters = request.getRouteParameters();
    const auto it = parameters.find("uuid");
    // A route without the parameter is a fault of the server's routing, hence 500 and not 404.
    if (it == parameters.end())
        return std::make_unique<Reqhub::InternalServerError>(makeUnexpectedError("8c1e4a7d-2b9f-4e63-a0d5-7f3c6b2e9a14"));
    Yx::Uuid uuid;
    // A malformed identifier can't name a cluster, so it gets the same 404 as an unknown one.
    if (!uuid.fromStr(it->second))
        return std::make_unique<Reqhub::NotFoundError>(nullptr);
    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    RV_1_1::SmartPtr<Yx::Object> object;
    if (ctx) {
        Yx::AllocMain lock(true, ctx);
        object = ctx->findObject(uuid);
    }
    // An object of another class ends up null here, as does a missing object or context, and is
    // answered with 404. `cluster` is set on success alone.
    auto manager = RV_1_1::dynamicCast<Yx::ScanManager>(object);
    if (!manager)
        return std::make_unique<Reqhub::NotFoundError>(nullptr);
    cluster = manager;
    return nullptr;
}

std::unique_ptr<Yx::IError> forceTargetCorrespondences(const std::vector<RV_1_1::SmartPtr<Yx::Object>>& objects)
{
    const RV_1_1::SmartPtr<Yx::RegSettings> settings = Yx::AppInterface::staticGetRegSettings();
    // One visitor serves all objects, and finalize runs once after the last of them, still under
    // the lock. The objects must not be null; with an empty list finalize runs all the same.
    Yx::ForceCurrentCorrespondencesVisitor visitor(false, settings);
    Yx::AllocMain lock(true, getModelContext(Yx::Models::CURRENT));
    for (const auto& object : objects)
        object->acceptVisitor(visitor, true);
    return visitor.finalize();
}

namespace RegistrationTensionPointStatisticsHandler {
void get(Yx::JsonRequestCallback& request)
{
    answerStatistics(request, "1d7b3f92-e84c-4a05-9c6e-2b0f5d8a3e71",
                     [](const Yx::ScanManager& cluster) { return cluster.collectScanPtTensionData(false); });
}
} // namespace RegistrationTensionPointStatisticsHandler

namespace RegistrationTensionTargetStatisticsHandler {
void get(Yx::JsonRequestCallback& request)
{
    answerStatistics(request, "f52a8c0e-7d31-4b96-8e4a-6c9d1b0f3e27",
                     [](const Yx::ScanManager& cluster) { return cluster.collectTargetTensionData(false, nullptr); });
}
} // namespace RegistrationTensionTargetStatisticsHandler

namespace RegistrationLockHandler {
// Checks run from route to body: a missing route parameter gives 500, a malformed identifier 404,
// a missing or wrong IsLocked 400. Nothing is changed until all have passed.
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::IRegistrationService>(request, "6a9e2d4b-0c73-4f18-b5a1-8e3d7c6f2b90");
    if (!service)
        return;
    const auto parameters = request.getRouteParameters();
    const auto it = parameters.find("uuid");
    if (it == parameters.end())
        return request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("b3f70c1a-9e52-4d86-a7b4-1c0e8d5f2a63")));
    Yx::Uuid uuid;
    if (!uuid.fromStr(it->second))
        return request.sendResponse(Reqhub::NotFoundError(nullptr));
    if (!hasMember(body, KEY_IS_LOCKED))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_IS_LOCKED)));
    const Json::Value& locked = member(body, KEY_IS_LOCKED);
    // Strictly a JSON bool: 1 or the text "true" is refused, not converted.
    if (!locked.isBool())
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_IS_LOCKED)));
    // Only an UnexpectedError is put down to the server; the service's other errors are answered
    // as 400.
    if (auto error = service->setLockedRecursive(uuid, locked.asBool())) {
        if (dynamic_cast<Yx::UnexpectedError*>(error.get()))
            return request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return request.sendResponse(Reqhub::BadRequestError(std::move(error)));
    }
    request.sendResponse(Reqhub::StatusCode::OK, emptyObject());
}
} // namespace RegistrationLockHandler

namespace TargetCorrespondenceHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, KEY_UUIDS))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_UUIDS)));
    if (!isArrayOrNull(member(body, KEY_UUIDS)))
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_UUIDS)));
    std::vector<RV_1_1::String> texts;
    if (Yx::JSONReader::read(body, KEY_UUIDS, texts))
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_UUIDS)));
    // All identifiers are resolved before the first correspondence is touched, so an unknown one
    // ends the request with nothing changed.
    std::vector<RV_1_1::SmartPtr<Yx::Object>> objects;
    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    for (const auto& text : texts) {
        Yx::Uuid uuid;
        // Text that isn't an identifier is passed over, whereas a well-formed identifier without
        // an object is an error. For "abc" plus one known identifier, the correction runs on one
        // object.
        if (!uuid.fromStr(text.stringUTF8()))
            continue;
        RV_1_1::SmartPtr<Yx::Object> object;
        if (ctx) {
            // Taken anew for each lookup and released before forceTargetCorrespondences takes the
            // same lock; the smart pointers keep the objects alive in between.
            Yx::AllocMain lock(true, ctx);
            object = ctx->findObject(uuid);
        }
        if (!object)
            return request.sendResponse(Reqhub::BadRequestError(std::make_unique<Yx::UnknownResourceError>(KEY_UUIDS)));
        objects.push_back(object);
    }
    // A correction that failed is no success.
    if (auto error = forceTargetCorrespondences(objects))
        return request.sendResponse(Reqhub::InternalServerError(std::move(error)));
    request.sendResponse(Reqhub::StatusCode::OK, emptyObject());
}
} // namespace TargetCorrespondenceHandler

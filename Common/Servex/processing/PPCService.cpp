/*
 * Reports on and builds the spatial database of the open project, and answers the HTTP requests
 * for both. The handlers in PPCHandler check the request, fetch the service, call it and turn its
 * error into a status: 400 for what the client can put right, 500 for the rest. PPCService keeps
 * no state of its own; each call starts from the current model context and works on that context's
 * scan-data repository. A build saves the project first, then gathers the scan identifiers, then
 * creates the database.
 */
#include "Servex/processing/PPCService.h"

#include <set>
#include <string>
#include <vector>

#include "Host/app/AppInterface.h"
#include "Host/base/ExceptionErrors.h"
#include "Host/base/Visitor.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/ui/Dialogs.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/ServiceLookup.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

namespace {

const char* const KEY_POINT_CLOUD = "PointCloud";
const char* const KEY_NUM_POINTS = "NumPoints";
const char* const KEY_SETTINGS = "Settings";

bool projectLoaded(ModelContext& context)
{
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = context.projectDirectory();
    return directory && directory->exists();
}

// Lets both handlers answer a closed project with 400, while the service's other errors become
// 500.
bool isNoProjectOpened(const IError& error)
{
    return dynamic_cast<const NoProjectOpenedError*>(&error) != nullptr;
}

// Collects the scans of a tree (objects of the scan class or derived from it).
class ScanCollector : public RV_1_1::GeneralVisitor<Object> {
public:
    ScanCollector() : GeneralVisitor<Object>(0, NO_LIMIT) {}
    RV_1_1::VisitorCore::VisitResult visit(Object* object) override
    {
        if (object && object->getClass().isDerivedFrom(PtSetObject::Class()))
            scans.push_back(RV_1_1::SmartPtr<Object>(object));
        // Goes on after a match too, so that the walk collects the scans that follow.
        return RV_1_1::VisitorCore::GO_ON;
    }
    std::vector<RV_1_1::SmartPtr<Object>> scans;
};

} // namespace

std::unique_ptr<IError> PPCService::getPPCInfo(Json::Value& info) const
{
    ModelContext* context = getModelContext(Models::CURRENT);
    // Held until the return, so that the project check, the kind of database and its point count
    // are read under one lock.
    AllocMain lock(true, context);
    if (!context)
        return makeUnexpectedError("0d6f3c2a-5b1e-4f8d-9a47-c2e81b3d6f05");
    if (!projectLoaded(*context))
        return std::make_unique<NoProjectOpenedError>();
    std::shared_ptr<ScanDataRepository> repository = context->getScanDataRepository();
    if (!repository)
        return makeUnexpectedError("8e2b4a71-3c6d-4e9f-b105-7da4c9e3f128");
    // These defaults stand when there is no database. A V2 database of 1500 points gives V2 and
    // the text 1500; V1 keeps the count 0, as its points aren't asked for.
    std::string cloud = "None";
    std::string count = "0";
    if (repository->hasSpatialDB()) {
        std::shared_ptr<SpatialDB> db = repository->getSpatialDB();
        if (!db)
            return makeUnexpectedError("8e2b4a71-3c6d-4e9f-b105-7da4c9e3f128");
        if (db->isV2()) {
            cloud = "V2";
            count = db->hasPointCount() ? std::to_string(db->getPointCount()) : "0";
        } else {
            cloud = "V1";
        }
    }
    // Written last, so an error above leaves `info` as the caller passed it.
    info[KEY_POINT_CLOUD] = cloud;
    info[KEY_NUM_POINTS] = count;
    return nullptr;
}

std::unique_ptr<IError> PPCService::createPPC(RV_1_1::SmartPtr<OctreeBuilderParameters> parameters,
                                              std::shared_ptr<ICancelInfo> cancel)
{
    ModelContext* context = getModelContext(Models::CURRENT);
    // Without a current model context there is no project to build from.
    if (!context || !projectLoaded(*context))
        return std::make_unique<NoProjectOpenedError>();
    std::shared_ptr<ScanDataRepository> repository = context->getScanDataRepository();
    RV_1_1::SmartPtr<Object> root = context->root();
    AppInterface* app = getModels()->appInterface();
    if (!repository || !root || !app || !parameters)
        return makeUnexpectedError("4a9d7e15-2f6b-4c38-8e01-b6c3d5a2f794");

    // The build starts from a saved project. A save that returns 0 but leaves the project modified
    // is taken as called off, and the build ends with a CancellationError instead of going on with
    // unsaved changes.
    if (context->isModified()) {
        if (app->saveProject() != 0)
            return makeUnexpectedError("c73e0b59-8d2a-4f16-a4b7-19e6f0d8c2a3");
        if (context->isModified())
            return std::make_unique<CancellationError>();
    }

    // A set, so a scan identifier that occurs more than once in the tree is passed on once.
    std::set<Uuid> scanIds;
    {
        // The inner scope limits the lock to the walk through the tree. The outer one drops the
        // collector's references to the scans before the long build, which needs just the
        // identifiers.
        ScanCollector collector;
        {
            AllocMain lock(true, context);
            root->acceptVisitor(collector, true);
        }
        for (const auto& object : collector.scans)
            if (auto* scan = dynamic_cast<PtSetObject*>(object.get()))
                scanIds.insert(scan->getScanId());
    }

    IOMessages::IOResult result = 0;
    {
        // Both blocks last exactly as long as the build and end before its result is converted.
        DlgBaseBlock dialogs;
        GlobalProgressBlock progress;
        result = repository->createSpatialDB(scanIds, *parameters, std::move(cancel));
    }
    return IOMessages::convertToIError(result);
}

} // namespace Yx

namespace PPCHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IPPCService>(request, "e5b18c43-7a2d-4f90-b6e1-3c9d0a7f5b28");
    if (!service)
        return;
    Json::Value info;
    // The type of the error is tested before it is moved into the response; afterwards the pointer
    // is empty.
    if (std::unique_ptr<Yx::IError> error = service->getPPCInfo(info)) {
        if (Yx::isNoProjectOpened(*error))
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, info);
}

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    // The body is checked before the service is looked up, so a bad request gets its 400 whether
    // or not the service is available.
    if (!Yx::JsonTypes::hasMember(body, Yx::KEY_SETTINGS)) {
        request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(Yx::KEY_SETTINGS)));
        return;
    }
    // A null value counts as settings and goes to createFromJson like an object; a number, text or
    // array is refused as invalid.
    const Json::Value settings = Yx::JsonTypes::member(body, Yx::KEY_SETTINGS);
    RV_1_1::SmartPtr<Yx::OctreeBuilderParameters> parameters;
    std::unique_ptr<Yx::IError> error =
        Yx::JsonTypes::isObjectOrNull(settings) ? Yx::OctreeBuilderParameters::createFromJson(settings, parameters)
                                                : makeInvalidValueError(Yx::KEY_SETTINGS);
    if (error) {
        // An UnexpectedError means the failure wasn't the client's and becomes 500; other errors
        // in reading the settings become 400.
        if (dynamic_cast<Yx::UnexpectedError*>(error.get()))
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        else
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        return;
    }
    // Asks the request itself whether the client has gone. It holds `request` by reference, so it
    // must not be called after this handler returns.
    auto cancel = std::make_shared<Yx::CancelInfo>([&request] { return request.isCanceled(); });
    auto service = getServiceOrAnswer<Yx::IPPCService>(request, "9c2f6a08-4e7b-4d15-a3c9-e8b0d1f27a64");
    if (!service)
        return;
    // Here NoProjectOpenedError alone becomes 400. A CancellationError from the save or the build
    // is answered with 500, like other failures.
    if ((error = service->createPPC(parameters, cancel))) {
        if (Yx::isNoProjectOpened(*error))
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace PPCHandler

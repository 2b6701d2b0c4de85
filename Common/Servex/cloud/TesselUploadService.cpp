/*
 * Lists cloud projects and uploads points of the open project to one of them. Both calls need a
 * current model context with a repository and the login service, whose session goes to a fresh
 * downloader or uploader before that object talks to the cloud. An upload runs in fixed stages:
 * configurePointExportSource picks the points and builds the exporter, prepareUpload fills the
 * entity and upload records, and exportData sends the points through the uploader. The two records
 * link the last stages and are needed again for the removal when the export fails.
 */
#include "Servex/cloud/TesselUploadService.h"

#include <sstream>

#include "Host/cloud/CloudUploader.h"
#include "Host/cloud/Logger.h"
#include "Host/cloud/SpatialSources.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ScanDataRepository.h"
#include "Servex/cloud/RecommendedProject.h"
#include "Servex/cloud/TesselLoginService.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

const RV_1_1::String TesselUploadService::LOG_FOLDER = L"KAVEN_Logs_Tessel_Cloud_Upload";

namespace {

// Each id is passed to makeUnexpectedError at a single place, so the ids tell the failing places
// apart; sharing one between two returns would lose that.
constexpr const char* kSiteGetProjects = "aab595b4-0246-4692-b65c-7459a4fe029c";
constexpr const char* kSiteSendFirst = "8e5c5104-ae7b-4cd8-8a43-391c038ba1a5";
constexpr const char* kSiteSendSecond = "21c3e13b-41cf-4db0-a09c-24ced553a0f7";
constexpr const char* kSiteConfigure = "41daafc9-5b43-419a-af85-149eca45e02b";

// Names of the upload's stages in the log. logOperation and logError get the same constant, so an
// error entry names the stage that was announced before it.
const RV_1_1::String kPrepareExport = L"Prepare export";
const RV_1_1::String kConfigure = L"Configure point export source";
const RV_1_1::String kPrepareUpload = L"Prepare upload";
const RV_1_1::String kStartExport = L"Start export";

// Uses the stream's default format of six significant digits. That hides the noise of a float
// widened to double: 0.002f is logged as 0.002, while 0.000008 appears as 8e-06.
std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Takes over the cause and wraps it as an internal server error, the answer for failures the
// caller can't mend by changing the request.
std::unique_ptr<Reqhub::HttpError> internal(ErrorPtr cause)
{
    return std::make_unique<Reqhub::InternalServerError>(std::move(cause));
}

} // namespace

// Fetches the list from the cloud, then marks each entry by comparing it with the open project.
// That comparison is why a project must be open, although the list itself comes from the cloud.
// The login service is checked first, so its absence is reported even when no project is open
// either.
std::unique_ptr<Reqhub::HttpError> TesselUploadService::getProjects(Json::Value& out)
{
    auto login = ServiceLocator::getService<ITesselLoginService>();
    ModelContext* context = getModelContext(Models::CURRENT);
    std::shared_ptr<ScanDataRepository> repository = context ? context->getScanDataRepository() : nullptr;
    // Without an open project the host has no current model context at all:
    // that is the same as a context without a repository.
    if (!login)
        return internal(makeUnexpectedError(kSiteGetProjects));
    if (!repository)
        return std::make_unique<Reqhub::BadRequestError>(std::make_unique<NoProjectOpenedError>());
    // Stays empty if the repository has no directory; the comparison then still has the
    // repository's id to go by.
    RV_1_1::String localName;
    if (auto directory = repository->getDirectory())
        localName = ScanDataRepository::getProjectName(*directory);
    const Uuid localId = repository->getId();

    RV_1_1::SmartPtr<CloudDownloader> downloader(new CloudDownloader());
    // The session must be handed over before getProjects(), which is the downloader's first
    // request.
    login->transferSessionTo(RV_1_1::SmartPtr<CloudClient>(downloader.get()));
    out = Json::Value(Json::arrayValue);
    if (auto failure = downloader->getProjects(out))
        return TesselLoginService::transformException(failure);
    // The loop works on references, so the mark lands in `out` itself. An empty list passes
    // through as a successful, empty answer.
    for (Json::Value& project : out)
        project["CustomRecommended"] = isRecommendedProject(project, localId, localName, repository, nullptr);
    return nullptr;
}

// Runs the stages one after the other and returns null only when exportData() succeeds. A failure
// before prepareUpload() needs no removal at the cloud, since nothing has been sent there yet; a
// failed export does. The model lock is taken at the start and held until the return, so it spans
// the whole transfer.
std::unique_ptr<Reqhub::HttpError> TesselUploadService::sendPointsToTessel(
    const RV_1_1::String& projectId, const RV_1_1::String& sourceType, const Uuid& sourceUuid,
    const RV_1_1::String& displayName, float quantization, const RV_1_1::String& colorMode, bool reflections,
    bool normals, bool applyClippingBoxes, bool create3D, bool exportFlag, std::shared_ptr<IOMessages::IOResult> first,
    std::shared_ptr<IOMessages::IOResult> second)
{
    ModelContext* context = getModelContext(Models::CURRENT);
    // The project stays as it is while its points are exported and sent.
    AllocMain lock(true, context);
    auto login = ServiceLocator::getService<ITesselLoginService>();
    std::shared_ptr<ScanDataRepository> repository = context ? context->getScanDataRepository() : nullptr;
    if (!login)
        return internal(makeUnexpectedError(kSiteSendFirst));
    if (!context || !repository)
        return std::make_unique<Reqhub::BadRequestError>(std::make_unique<NoProjectOpenedError>());

    RV_1_1::SmartPtr<CloudUploaderEntityCPE> uploader(new CloudUploaderEntityCPE(repository));
    // Every upload writes its own operation log; its file name is made safe
    // by the logger (a project id of "../x" stays inside the log folder).
    RV_1_1::SmartPtr<Logger> logger(new Logger());
    // A log that can't be started doesn't stop the upload: the logger becomes null, and each later
    // use here and in configurePointExportSource tests for that.
    if (!logger->startLog(projectId + L"(POINTS)", LOG_FOLDER, L"Send points to Tessel"))
        logger = nullptr;
    uploader->setLogger(logger);
    if (logger) {
        logger->logOperation(kPrepareExport);
        logger->log(RV_1_1::String::fromUTF8(
            "PARAMETERS # projectId: " + projectId.stringUTF8() + " # sourceType: " + sourceType.stringUTF8() +
            " # sourceUuid: " + (sourceUuid.isNil() ? std::string() : sourceUuid.str()) +
            " # entityDisplayName: " + displayName.stringUTF8() + " # quantization: " + number(quantization) +
            " # colorMode: " + colorMode.stringUTF8() + " # exportReflections: " + (reflections ? "1" : "0") +
            " # exportNormals: " + (normals ? "1" : "0")));
    }

    CloudExportSettings settings;
    settings.selection = false;
    settings.keepSourceFrame = false;
    settings.splitByScan = false;
    settings.targetPath = L"";
    settings.extension = L"cpe";
    settings.quantization = quantization;
    // RGB24 gives 1 and any other text 0; with the request schema that other text can only be
    // RGB16.
    settings.colorDepth = colorMode == RV_1_1::String(L"RGB24") ? 1 : 0;
    settings.reflections = reflections;
    settings.normals = normals;
    settings.create3D = create3D;
    // The setting has the opposite sense of the parameter: a request without ApplyClippingBoxes
    // arrives as false and so sets ignoreClippingBoxes to true.
    settings.ignoreClippingBoxes = !applyClippingBoxes;

    RV_1_1::SmartPtr<Object> source;
    // `source` stays null for a nil id. That is no error yet, because the project point cloud and
    // the selection don't use it; the scan and folder branches reject a null source themselves.
    if (!sourceUuid.isNil())
        source = context->findObject(sourceUuid);

    RV_1_1::SmartPtr<ExportPoints> exporter;
    // Must come before prepareUpload(), because it may still change the settings that are passed
    // on there.
    if (auto error = configurePointExportSource(exporter, settings, logger, context, repository, sourceType, source))
        return error;

    if (logger)
        logger->logOperation(kPrepareUpload);
    login->transferSessionTo(RV_1_1::SmartPtr<CloudClient>(uploader.get()));
    Json::Value entity(Json::objectValue);
    Json::Value upload(Json::objectValue);
    if (ErrorPtr error = uploader->prepareUpload(entity, upload, projectId, displayName, settings,
                                                 RV_1_1::SmartPtr<const Object>(source.get()))) {
        if (logger)
            logger->logError(kPrepareUpload, L"prepareUpload() failed");
        return internal(std::move(error));
    }

    if (logger)
        logger->logOperation(kStartExport);
    // The exporter gets the same uploader and the records filled by prepareUpload(), so this has
    // to happen between that call and exportData().
    exporter->setTesselEntityUploader(RV_1_1::SmartPtr<CloudUploaderEntity>(uploader.get()), projectId, entity,
                                      upload);
    if (exporter->exportData(exportFlag, first, second)) {
        if (logger)
            logger->log(RV_1_1::String::fromUTF8("exported " + std::to_string(exporter->getPointsExported()) +
                                                 " points, " + std::to_string(exporter->getBytesExported()) +
                                                 " bytes"));
        return nullptr;
    }
    // What the upload made at the cloud goes again before the failure is answered.
    if (logger)
        logger->logError(kStartExport, RV_1_1::String::fromUTF8("exportData() returned false: " +
                                                                exporter->getLastError()));
    // Here the upload record comes before the entity, the reverse of prepareUpload(). Both are
    // Json::Value, so the compiler wouldn't notice a swap. The export failure is answered whatever
    // the removal does.
    uploader->deleteDataAndEntity(upload, entity, projectId);
    return internal(makeUnexpectedError(kSiteSendSecond));
}

// Chooses the points by sourceType and builds the exporter from the settings, so each branch
// changes the settings before it constructs ExportPoints. `out` is assigned only once the source
// has been found; on failure it is left as it came in. The failures are logged under the configure
// stage and returned as internal server errors, also those for a missing object.
std::unique_ptr<Reqhub::HttpError> TesselUploadService::configurePointExportSource(
    RV_1_1::SmartPtr<ExportPoints>& out, CloudExportSettings& settings, const RV_1_1::SmartPtr<Logger>& logger,
    ModelContext* context, const std::shared_ptr<ScanDataRepository>& repository, const RV_1_1::String& sourceType,
    const RV_1_1::SmartPtr<Object>& source)
{
    if (logger)
        logger->logOperation(kConfigure);
    auto failure = [&](const char* text, ErrorPtr error) {
        if (logger)
            logger->logError(kConfigure, RV_1_1::String::fromUTF8(text));
        return internal(std::move(error));
    };
    if (sourceType == RV_1_1::String(L"ProjectPointCloud")) {
        auto points = projectPointCloudSource(repository);
        if (!points)
            return failure("no spatial DB", std::make_unique<UnknownResourceError>("ProjectPointCloud"));
        out = new ExportPoints(settings);
        out->setSource(std::move(points));
        return nullptr;
    }
    if (sourceType == RV_1_1::String(L"Selection.3D")) {
        auto points = selectionSource(*context);
        if (!points)
            return failure("no selection formula", std::make_unique<UnknownResourceError>("PtSelectionFormula"));
        settings.selection = true;
        out = new ExportPoints(settings);
        out->setScan(nullptr);
        out->setSource(std::move(points));
        return nullptr;
    }
    if (sourceType == RV_1_1::String(L"PtSetObject.Spatial")) {
        auto* scan = dynamic_cast<PtSetObject*>(source.get());
        // A null source makes the cast yield null, and the short circuit then keeps
        // source->getClass() from being reached. Both the C++ type and the host's own class must
        // match.
        if (!scan || !source->getClass().isDerivedFrom(PtSetObject::Class()))
            return failure("PtSetObject not found / not specified", std::make_unique<UnknownResourceError>("PtSetObject"));
        auto points = scanSpatialSource(*scan);
        if (!points)
            return failure("PtSetObject has no SpatialScan(owner)", std::make_unique<UnknownResourceError>("SpatialScan"));
        settings.actionName = ActionExport::ExportScanPointClouds;
        out = new ExportPoints(settings);
        out->setSource(std::move(points));
        return nullptr;
    }
    if (sourceType == RV_1_1::String(L"PtSetFolder.Spatial")) {
        auto* folder = dynamic_cast<PtSetFolder*>(source.get());
        if (!folder || !source->getClass().isDerivedFrom(PtSetFolder::Class()))
            return failure("PtSetFolder not found / not specified", std::make_unique<UnknownResourceError>("PtSetFolder"));
        settings.actionName = ActionExport::ExportScanPointClouds;
        out = new ExportPoints(settings);
        // Unlike the other branches, this one passes the folder itself and fetches no point
        // source, so a folder without points doesn't fail at this step.
        out->setFolder(folder);
        return nullptr;
    }
    // The request schema admits just the four names handled above, so a request that passed it
    // doesn't get here; other callers of the service can.
    return failure("unknown sourceType", makeUnexpectedError(kSiteConfigure));
}

} // namespace Yx

#pragma once

#include <memory>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Host/cloud/ExportPoints.h"
#include "Reqhub/HttpError.h"
#include "Zeduvo/IService.h"

namespace Yx {

class Logger;
class ModelContext;
class Object;
class ScanDataRepository;

// Lists the cloud projects a user can send points to, and uploads points of
// the open project (the project point cloud, the 3D selection, a scan or a
// folder of scans) as a new CPE entity of a cloud project.
class ITesselUploadService : public IStatefulService {
public:
    ~ITesselUploadService() override = default;
    // `out` becomes the array of the user's cloud projects, each with
    // "CustomRecommended" telling whether it is the open project's.
    virtual std::unique_ptr<Reqhub::HttpError> getProjects(Json::Value& out) = 0;
    virtual std::unique_ptr<Reqhub::HttpError>
    sendPointsToTessel(const RV_1_1::String& projectId, const RV_1_1::String& sourceType, const Uuid& sourceUuid,
                       const RV_1_1::String& displayName, float quantization, const RV_1_1::String& colorMode,
                       bool reflections, bool normals, bool applyClippingBoxes, bool create3D, bool exportFlag,
                       std::shared_ptr<IOMessages::IOResult> first, std::shared_ptr<IOMessages::IOResult> second) = 0;
};

class TesselUploadService : public ITesselUploadService {
public:
    // The folder of the upload logs below the data directory.
    static const RV_1_1::String LOG_FOLDER; // "KAVEN_Logs_Tessel_Cloud_Upload"

    TesselUploadService() = default;
    ~TesselUploadService() override = default;

    std::unique_ptr<Reqhub::HttpError> getProjects(Json::Value& out) override;
    std::unique_ptr<Reqhub::HttpError>
    sendPointsToTessel(const RV_1_1::String& projectId, const RV_1_1::String& sourceType, const Uuid& sourceUuid,
                       const RV_1_1::String& displayName, float quantization, const RV_1_1::String& colorMode,
                       bool reflections, bool normals, bool applyClippingBoxes, bool create3D, bool exportFlag,
                       std::shared_ptr<IOMessages::IOResult> first,
                       std::shared_ptr<IOMessages::IOResult> second) override;

private:
    std::unique_ptr<Reqhub::HttpError>
    configurePointExportSource(RV_1_1::SmartPtr<ExportPoints>& out, CloudExportSettings& settings,
                               const RV_1_1::SmartPtr<Logger>& logger, ModelContext* context,
                               const std::shared_ptr<ScanDataRepository>& repository,
                               const RV_1_1::String& sourceType, const RV_1_1::SmartPtr<Object>& source);
};

} // namespace Yx

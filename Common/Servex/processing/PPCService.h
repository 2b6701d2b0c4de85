#pragma once

#include <memory>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

class OctreeBuilderParameters;

// The project point cloud: one spatial database over all scans of the open
// project, kept by its scan-data repository.
class IPPCService : public IStatelessService {
public:
    ~IPPCService() override = default;
    // {"PointCloud": "None" | "V1" | "V2", "NumPoints": decimal text}.
    virtual std::unique_ptr<IError> getPPCInfo(Json::Value& info) const = 0;
    // Builds the point cloud from all scans of the open project, saving the
    // project first when it has unsaved changes.
    virtual std::unique_ptr<IError> createPPC(RV_1_1::SmartPtr<OctreeBuilderParameters> parameters,
                                              std::shared_ptr<ICancelInfo> cancel) = 0;
};

class PPCService : public IPPCService {
public:
    PPCService() = default;
    PPCService(const PPCService&) = default;
    PPCService(PPCService&&) = default;
    PPCService& operator=(const PPCService&) = default;
    PPCService& operator=(PPCService&&) = default;
    ~PPCService() override = default;

    std::unique_ptr<IError> getPPCInfo(Json::Value& info) const override;
    std::unique_ptr<IError> createPPC(RV_1_1::SmartPtr<OctreeBuilderParameters> parameters,
                                      std::shared_ptr<ICancelInfo> cancel) override;
};

} // namespace Yx

// GET and POST /kv/v1/projectpointcloud.
namespace PPCHandler {
void get(Yx::JsonRequestCallback& request);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

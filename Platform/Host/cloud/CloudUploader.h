#pragma once

#include <memory>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/cloud/CloudClient.h"
#include "Host/cloud/ExportPoints.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class Object;
class ScanDataRepository;

// Uploads one entity (a point cloud) to a cloud project: creates it
// (prepareUpload), sends its data (uploadData), and removes both again
// (deleteDataAndEntity) when the data could not be sent.
class CloudUploaderEntity : public CloudClient {
public:
    explicit CloudUploaderEntity(std::shared_ptr<ScanDataRepository> repository, std::string format);
    ~CloudUploaderEntity() override;

    const std::string& getFormat() const { return format_; }
    std::shared_ptr<ScanDataRepository> getRepository() const { return repository_; }

    // Creates the entity: `entity` receives {"EntityId", ...} and `upload`
    // {"DataId", ...}. Null on success; a cloud failure is an error that
    // renders the cloud's exception.
    ErrorPtr prepareUpload(Json::Value& entity, Json::Value& upload, const RV_1_1::String& projectId,
                           const RV_1_1::String& displayName, const CloudExportSettings& settings,
                           const RV_1_1::SmartPtr<const Object>& source);
    // Sends the entity's data as it is produced (chunked when `length` is -1).
    RV_1_1::SmartPtr<JSONException> uploadData(const RV_1_1::String& projectId, const Json::Value& entity,
                                               const Json::Value& upload, const Producer& produce,
                                               long long length);
    // Deletes the entity's data, then the entity; what the cloud no longer
    // holds (404) counts as deleted.
    ErrorPtr deleteDataAndEntity(const Json::Value& upload, Json::Value& entity, const RV_1_1::String& projectId);

    // The error of a cloud exception (null for none).
    static ErrorPtr errorOf(const RV_1_1::SmartPtr<JSONException>& exception);

private:
    std::string entityPath(const RV_1_1::String& projectId, const Json::Value& entity) const;

    std::shared_ptr<ScanDataRepository> repository_;
    std::string format_;
};

// The uploader of point entities in the format "CPE".
class CloudUploaderEntityCPE : public CloudUploaderEntity {
public:
    explicit CloudUploaderEntityCPE(std::shared_ptr<ScanDataRepository> repository);
};

} // namespace Yx

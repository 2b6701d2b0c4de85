/*
 * Creates, fills and deletes one entity of a cloud project through the requests of the base class.
 * The order is prepareUpload, then uploadData, then deleteDataAndEntity if the data could not be
 * sent. The first call yields two JSON objects, whose EntityId and DataId the other two turn into
 * request paths; the class does not keep them, so the caller must. Cloud failures arrive as
 * returned exceptions: errorOf turns them into errors, while uploadData hands its exception on as
 * it is.
 */
#include "Host/cloud/CloudUploader.h"

#include "Host/base/ExceptionErrors.h"
#include "Host/project/ScanDataRepository.h"

namespace Yx {

CloudUploaderEntity::CloudUploaderEntity(std::shared_ptr<ScanDataRepository> repository, std::string format)
    : repository_(std::move(repository)), format_(std::move(format))
{
}

CloudUploaderEntity::~CloudUploaderEntity() = default;

// Classes are compared by address, so only an exact match counts: an exception of any class other
// than these five ends as the general "CloudError".
ErrorPtr CloudUploaderEntity::errorOf(const RV_1_1::SmartPtr<JSONException>& exception)
{
    if (!exception)
        return nullptr;
    const RV_1_1::YxClass* cls = &exception->getClass();
    if (cls == &AuthenticationException::Class())
        return std::make_unique<WebAuthenticationError>(RV_1_1::dynamicCast<AuthenticationException>(exception));
    if (cls == &AuthorizationException::Class())
        return std::make_unique<WebAuthorizationError>(RV_1_1::dynamicCast<AuthorizationException>(exception));
    if (cls == &BadRequestException::Class())
        return std::make_unique<BadWebRequestError>(RV_1_1::dynamicCast<BadRequestException>(exception));
    if (cls == &ConnectionException::Class())
        return std::make_unique<WebConnectionError>(RV_1_1::dynamicCast<ConnectionException>(exception));
    if (cls == &ServerResponseException::Class())
        return std::make_unique<WebResponseError>(RV_1_1::dynamicCast<ServerResponseException>(exception));
    return std::make_unique<ExceptionError>("CloudError", exception, nullptr);
}

// A relative path without a leading slash; the data requests append "/data/" and the DataId to it.
std::string CloudUploaderEntity::entityPath(const RV_1_1::String& projectId, const Json::Value& entity) const
{
    return "api/v1/projects/" + segment(projectId) + "/entities/" + segment(entity["EntityId"].asString());
}

ErrorPtr CloudUploaderEntity::prepareUpload(Json::Value& entity, Json::Value& upload, const RV_1_1::String& projectId,
                                            const RV_1_1::String& displayName, const CloudExportSettings& settings,
                                            const RV_1_1::SmartPtr<const Object>&)
{
    Json::Value body(Json::objectValue);
    body["displayName"] = displayName.stringUTF8();
    body["format"] = format_;
    // Widening 0.001f gives about 0.00100000005. CpeEncoder widens the setting in the same way for
    // its step, so entity and stream agree.
    body["quantization"] = static_cast<double>(settings.quantization);
    body["colorDepth"] = settings.colorDepth;
    body["reflections"] = settings.reflections;
    body["normals"] = settings.normals;
    Json::Value reply;
    if (auto failure = call("POST", "api/v1/projects/" + segment(projectId) + "/entities", &body, {200, 201}, &reply))
        return errorOf(failure);
    // Each level is tested with isObject() before it is indexed, because JsonCpp does not allow a
    // string or number to be indexed by name. The outputs are set only after all tests, so on an
    // error the caller's objects are unchanged.
    if (!reply.isObject() || !reply["entity"].isObject() || !reply["entity"]["EntityId"].isString() ||
        reply["entity"]["EntityId"].asString().empty() || !reply["upload"].isObject() ||
        !reply["upload"]["DataId"].isString() || reply["upload"]["DataId"].asString().empty()) {
        // An entity may exist at the cloud now; remove it when its id is known.
        if (reply.isObject() && reply["entity"].isObject() && reply["entity"]["EntityId"].isString()) {
            Json::Value known = reply["entity"];
            call("DELETE", entityPath(projectId, known), nullptr, {200, 204, 404}, nullptr);
        }
        return errorOf(RV_1_1::SmartPtr<JSONException>(
            new ServerResponseException(L"the cloud's reply to the new entity has no EntityId and DataId")));
    }
    entity = reply["entity"];
    upload = reply["upload"];
    return nullptr;
}

// Needs the objects filled by prepareUpload. ExportPoints::exportData reads the class name and
// text of the returned exception for its own message.
RV_1_1::SmartPtr<JSONException> CloudUploaderEntity::uploadData(const RV_1_1::String& projectId,
                                                                const Json::Value& entity, const Json::Value& upload,
                                                                const Producer& produce, long long length)
{
    const std::string path = entityPath(projectId, entity) + "/data/" + segment(upload["DataId"].asString());
    return send("PUT", path, "application/octet-stream", produce, length, {200, 204});
}

ErrorPtr CloudUploaderEntity::deleteDataAndEntity(const Json::Value& upload, Json::Value& entity,
                                                  const RV_1_1::String& projectId)
{
    // Without an EntityId there is nothing to address, so this counts as success.
    if (!entity.isObject() || !entity["EntityId"].isString())
        return nullptr;
    ErrorPtr result;
    if (upload.isObject() && upload["DataId"].isString()) {
        const std::string path = entityPath(projectId, entity) + "/data/" + segment(upload["DataId"].asString());
        result = errorOf(call("DELETE", path, nullptr, {200, 204, 404}, nullptr));
    }
    // The entity goes also when its data could not be deleted: it takes the data with it.
    if (ErrorPtr error = errorOf(call("DELETE", entityPath(projectId, entity), nullptr, {200, 204, 404}, nullptr)))
        result = std::move(error);
    // An error of the entity replaces one of the data. If only the data request failed, that error
    // is still returned although the entity is gone.
    return result;
}

CloudUploaderEntityCPE::CloudUploaderEntityCPE(std::shared_ptr<ScanDataRepository> repository)
    : CloudUploaderEntity(std::move(repository), "CPE")
{
}

} // namespace Yx

#pragma once

// What the cloud import needs of the cloud service: the calls that list a
// cloud project's content, the session taken over from the login service,
// and the operation log of an import. The service works against these two
// interfaces; CloudImportTessel.cpp gives them on the host's cloud client.

#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/cloud/Logger.h"

namespace Yx {

using JsonExceptionPtr = RV_1_1::SmartPtr<JSONException>;

// The operation log of one import: a file of its own per import below the
// data directory's log folder.
class CloudImportLog : public RV_1_1::RefCounted {
public:
    virtual ~CloudImportLog() = default;
    virtual void startLog(const RV_1_1::String& name, const RV_1_1::String& folder, const RV_1_1::String& title) = 0;
    virtual void logOperation(const RV_1_1::String& text) = 0;
    virtual void logException(const RV_1_1::String& operation, const JsonExceptionPtr& exception,
                              const RV_1_1::String& text) = 0;
    virtual void endLog(const RV_1_1::String& title) = 0;
    virtual bool isLogging() const = 0;
    // The host's operation logger behind this log, if any.
    virtual RV_1_1::SmartPtr<Logger> hostLogger() const { return {}; }
};

// The cloud client of an import. Every call returns null on success.
class CloudImportDownloader : public RV_1_1::RefCounted {
public:
    virtual ~CloudImportDownloader() = default;
    // Forgets the session and the project.
    virtual void init() = 0;
    virtual void setLogger(RV_1_1::SmartPtr<CloudImportLog> logger) = 0;
    // Takes over the session of the login service; false when there is no
    // login service to take it from.
    virtual bool takeSessionFromLoginService() = 0;
    virtual JsonExceptionPtr getProjects(Json::Value& projects) = 0;
    virtual bool getIsProjectManager() = 0;
    virtual void setProjectId(const RV_1_1::String& projectId) = 0;
    virtual JsonExceptionPtr getClasses(Json::Value& out, bool shared, bool all) = 0;
    virtual JsonExceptionPtr getCategories(std::vector<RV_1_1::String>& out, bool shared, bool all) = 0;
    virtual JsonExceptionPtr getTags(std::vector<RV_1_1::String>& out, bool shared, bool all) = 0;
    virtual JsonExceptionPtr getObjectsOfClass(Json::Value& out, const RV_1_1::String& classRoute,
                                               bool includeShared, bool projectManagerAccess,
                                               bool filterByCategory, bool filterByTag,
                                               const std::vector<RV_1_1::String>& categories,
                                               const std::vector<RV_1_1::String>& tags) = 0;
    // The cloud service's address root ("https://.../", ending in "/").
    virtual RV_1_1::String getUrlRoot() const = 0;
    virtual RV_1_1::String getUsername() const = 0;
};

// Makes the cloud client and the log of a new import service (the host's
// by default; tests put their own).
struct CloudImportParts {
    RV_1_1::SmartPtr<CloudImportDownloader> cloud;
    RV_1_1::SmartPtr<CloudImportLog> logger;
};
using CloudImportPartsFactory = CloudImportParts (*)();
void setCloudImportPartsFactory(CloudImportPartsFactory factory);
CloudImportParts makeCloudImportParts();

} // namespace Yx

namespace Yx {
// The import log on the host's operation logger (CloudImportTessel.cpp).
RV_1_1::SmartPtr<CloudImportLog> makeCloudImportFileLog();
// The host's cloud client with the login service's session (CloudImportTessel.cpp).
RV_1_1::SmartPtr<CloudImportDownloader> makeTesselImportDownloader();
} // namespace Yx

// The cloud client and operation log of an import on the host's cloud
// service client and operation logger.

#include <mutex>

#include "Host/cloud/CloudClient.h"
#include "Host/cloud/Logger.h"
#include "Servex/cloud/CloudImportCloud.h"
#include "Servex/cloud/TesselLoginService.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

namespace {

// Passes log calls on to one Logger that lives at least as long as this object. A downloader given
// this log takes over that same Logger, so both write to one log.
class TesselImportLog : public CloudImportLog {
public:
    TesselImportLog() : logger_(new Logger()) {}
    void startLog(const RV_1_1::String& name, const RV_1_1::String& folder, const RV_1_1::String& title) override
    {
        logger_->startLog(name, folder, title);
    }
    void logOperation(const RV_1_1::String& text) override { logger_->logOperation(text); }
    void logException(const RV_1_1::String& operation, const JsonExceptionPtr& exception,
                      const RV_1_1::String& text) override
    {
        // Rewrapping the raw pointer relies on a reference count kept in the exception itself;
        // with one count per pointer it would be freed twice.
        logger_->logException(operation, RV_1_1::SmartPtr<const JSONException>(exception.get()), text);
    }
    void endLog(const RV_1_1::String& title) override
    {
        // The title is an ordinary entry, so it goes in before endLog.
        logger_->log(title);
        logger_->endLog();
    }
    bool isLogging() const override { return logger_->isStarted(); }
    const RV_1_1::SmartPtr<Logger>& logger() const { return logger_; }
    RV_1_1::SmartPtr<Logger> hostLogger() const override { return logger_; }

private:
    RV_1_1::SmartPtr<Logger> logger_;
};

// Session, project and logger all live in client_, so replacing it loses whatever is not copied
// across.
class TesselImportDownloader : public CloudImportDownloader {
public:
    TesselImportDownloader() : client_(new CloudDownloader()) {}

    void init() override
    {
        // A fresh client: no session, no project; the log stays.
        RV_1_1::SmartPtr<CloudDownloader> fresh(new CloudDownloader());
        // Has to precede the assignment, which gives up the hold on the old client. Session and
        // project must be set again afterwards.
        fresh->setLogger(client_->getLogger());
        client_ = fresh;
    }
    void setLogger(RV_1_1::SmartPtr<CloudImportLog> logger) override
    {
        // Null or another class of log fails the cast and leaves the present logger in place.
        if (auto* tessel = dynamic_cast<TesselImportLog*>(logger.get()))
            client_->setLogger(tessel->logger());
    }
    // False means only that no login service is registered. True says the hand-over ran, not that
    // the session is live: the service copies what it holds, even after a failed login. The copy
    // does not follow later logins.
    bool takeSessionFromLoginService() override
    {
        auto login = ServiceLocator::getService<ITesselLoginService>();
        if (!login)
            return false;
        login->transferSessionTo(RV_1_1::SmartPtr<CloudClient>(client_.get()));
        return true;
    }
    JsonExceptionPtr getProjects(Json::Value& projects) override { return client_->getProjects(projects); }
    bool getIsProjectManager() override { return client_->getIsProjectManager(); }
    void setProjectId(const RV_1_1::String& projectId) override { client_->setProjectId(projectId); }
    JsonExceptionPtr getClasses(Json::Value& out, bool shared, bool all) override
    {
        return client_->getClasses(out, shared, all);
    }
    JsonExceptionPtr getCategories(std::vector<RV_1_1::String>& out, bool shared, bool all) override
    {
        return client_->getCategories(out, shared, all);
    }
    JsonExceptionPtr getTags(std::vector<RV_1_1::String>& out, bool shared, bool all) override
    {
        return client_->getTags(out, shared, all);
    }
    JsonExceptionPtr getObjectsOfClass(Json::Value& out, const RV_1_1::String& route, bool includeShared,
                                       bool projectManagerAccess, bool filterByCategory, bool filterByTag,
                                       const std::vector<RV_1_1::String>& categories,
                                       const std::vector<RV_1_1::String>& tags) override
    {
        return client_->getObjectsOfClass(out, route, includeShared, projectManagerAccess, filterByCategory,
                                          filterByTag, categories, tags);
    }
    RV_1_1::String getUrlRoot() const override
    {
        std::string root;
        // A set result counts as failure and is turned into an empty string.
        if (client_->rootAddress(root))
            return {};
        return RV_1_1::String::fromUTF8(root);
    }
    RV_1_1::String getUsername() const override { return client_->getUsername(); }

private:
    RV_1_1::SmartPtr<CloudDownloader> client_;
};

} // namespace

RV_1_1::SmartPtr<CloudImportDownloader> makeTesselImportDownloader()
{
    return RV_1_1::SmartPtr<CloudImportDownloader>(new TesselImportDownloader());
}

// Each call makes a separate Logger; pass this object to the downloader's setLogger to share it.
RV_1_1::SmartPtr<CloudImportLog> makeCloudImportFileLog()
{
    return RV_1_1::SmartPtr<CloudImportLog>(new TesselImportLog());
}

} // namespace Yx

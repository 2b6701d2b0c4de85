// The cloud client of an import on the host's cloud service client.

#include "Servex/cloud/CloudImportCloud.h"

namespace Yx {

namespace {

// Until a session is taken over, every call fails as a connection failure.
class NoCloud : public CloudImportDownloader {
public:
    void init() override {}
    void setLogger(RV_1_1::SmartPtr<CloudImportLog>) override {}
    bool takeSessionFromLoginService() override { return false; }
    JsonExceptionPtr getProjects(Json::Value&) override { return none(); }
    bool getIsProjectManager() override { return false; }
    void setProjectId(const RV_1_1::String&) override {}
    JsonExceptionPtr getClasses(Json::Value&, bool, bool) override { return none(); }
    JsonExceptionPtr getCategories(std::vector<RV_1_1::String>&, bool, bool) override { return none(); }
    JsonExceptionPtr getTags(std::vector<RV_1_1::String>&, bool, bool) override { return none(); }
    JsonExceptionPtr getObjectsOfClass(Json::Value&, const RV_1_1::String&, bool, bool, bool, bool,
                                       const std::vector<RV_1_1::String>&,
                                       const std::vector<RV_1_1::String>&) override
    {
        return none();
    }
    RV_1_1::String getUrlRoot() const override { return {}; }
    RV_1_1::String getUsername() const override { return {}; }

private:
    static JsonExceptionPtr none() { return JsonExceptionPtr(new ConnectionException(L"no cloud session", L"")); }
};

} // namespace

RV_1_1::SmartPtr<CloudImportDownloader> makeTesselImportDownloader()
{
    return RV_1_1::SmartPtr<CloudImportDownloader>(new NoCloud());
}

} // namespace Yx

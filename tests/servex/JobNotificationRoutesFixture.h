#pragma once

// A host runtime, the library's services and route table from its own
// set-up, a job service with the test's job kinds in place of the default
// one, and the real server on a loopback port (all removed after each test).

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Host/app/HostRuntime.h"
#include "Host/base/Json.h"
#include "JobTestKinds.h"
#include "Reqhub/HttpServer.h"
#include "Servex/frame/AppLists.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/JobHandlers.h"
#include "Servex/frame/JobService.h"
#include "Servex/frame/NotificationHandlers.h"
#include "Servex/frame/NotificationService.h"
#include "Servex/frame/RoutingService.h"
#include "Servex/frame/Setup.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/TestHttp.h"

namespace jobtest {

// A raw request that answers into fields, for handler paths a server can't reach.
class RecordingRequest : public Reqhub::RequestCallback {
public:
    using Reqhub::RequestCallback::sendProgress;
    using Reqhub::RequestCallback::sendResponse;

    explicit RecordingRequest(Reqhub::ParameterMap routeParameters = {}) : routeParameters_(std::move(routeParameters)) {}

    void sendResponse(Reqhub::StatusCode s, const std::vector<uint8_t>& b, const std::string&) override
    {
        status = static_cast<int>(s);
        body.assign(b.begin(), b.end());
        ++replies;
    }
    void sendProgress(const std::vector<uint8_t>&, const std::string&) override {}
    bool supportsProgressAndCanceling() const override { return false; }
    bool isCanceled() const override { return false; }
    std::string getRoute() const override { return {}; }
    Reqhub::ParameterMap getRouteParameters() const override { return routeParameters_; }
    Reqhub::TransportMethod getTransport() const override { return Reqhub::TransportMethod::HTTP; }
    std::string getQuery() const override { return {}; }
    Reqhub::ParameterMap getQueryParameters(bool) const override { return {}; }
    void setResponseHeader(Reqhub::ResponseHeaderField, const std::string&) override {}
    std::string getRequestHeader(Reqhub::RequestHeaderField) const override { return {}; }

    Json::Value json() const
    {
        Json::Value value;
        Yx::StringToJson(body, value);
        return value;
    }

    int status = 0;
    int replies = 0;
    std::string body;

private:
    Reqhub::ParameterMap routeParameters_;
};

class JobNotificationRoutesFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Yx::HostRuntime::Options options;
        options.appName = "KAVEN";
        runtime_ = std::make_unique<Yx::HostRuntime>(options);

        resources_ = std::filesystem::temp_directory_path() /
                     ("servex-jobs-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(resources_);

        // The library's own set-up: its services and the whole route table.
        Yx::setupServexServices();
        Yx::setupServexRoutes();
        // A job service with a small resource budget and the test's job kinds
        // takes the place of the default one; handlers look it up per request.
        jobs_ = std::make_shared<Yx::JobService>(10);
        kinds_.registerWith(*jobs_);
        Yx::ServiceLocator::registerService<Yx::IJobService>(jobs_);
        routing_ = Yx::ServiceLocator::getService<Yx::IKavenRoutingService>();
        http_ = Yx::ServiceLocator::getService<Yx::IHttpService>();
        notifications_ = std::dynamic_pointer_cast<Yx::NotificationService>(
            Yx::ServiceLocator::getService<Yx::INotificationService>());
        ASSERT_TRUE(routing_ && http_ && notifications_);

        ASSERT_TRUE(http_->startHttpServer(routing_->getRouter(), false, 0, resources_.wstring(), {}));
        ASSERT_NE(port(), 0);
    }

    void TearDown() override
    {
        kinds_.releaseAll();
        http_->stopHttpServer();
        Yx::ServiceLocator::clear();
        notifications_.reset();
        jobs_.reset();
        http_.reset();
        routing_.reset();
        runtime_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(resources_, ignored);
    }

    uint16_t port() const
    {
        auto server = http_->getServer();
        return server ? server->getPort() : 0;
    }

    testsupport::HttpResponse request(const std::string& method, const std::string& path,
                                      const std::string& body = "") const
    {
        return testsupport::httpRequest(method, "http://127.0.0.1:" + std::to_string(port()) + path, body,
                                        {"Content-Type: application/json"}, 5000);
    }

    static std::atomic<int>& counter()
    {
        static std::atomic<int> n{0};
        return n;
    }

    ScriptedKinds kinds_;
    std::unique_ptr<Yx::HostRuntime> runtime_;
    std::filesystem::path resources_;
    std::shared_ptr<Yx::IKavenRoutingService> routing_;
    std::shared_ptr<Yx::IHttpService> http_;
    std::shared_ptr<Yx::JobService> jobs_;
    std::shared_ptr<Yx::NotificationService> notifications_;
};

} // namespace jobtest

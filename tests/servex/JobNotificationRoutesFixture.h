#pragma once

// A host runtime, a routing service with the job and notification routes
// registered as in the route table, the HTTP service with the real server on
// a loopback port, and the job and notification services in the service
// locator (removed again after each test).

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

        routing_ = std::make_shared<Yx::RoutingService>();
        http_ = std::make_shared<Yx::HttpService>();
        jobs_ = std::make_shared<Yx::JobService>(10);
        kinds_.registerWith(*jobs_);
        notifications_ = std::make_shared<Yx::NotificationService>();
        Yx::ServiceLocator::registerService<Yx::IKavenRoutingService>(routing_);
        Yx::ServiceLocator::registerService<Yx::IHttpService>(http_);
        Yx::ServiceLocator::registerService<Yx::IJobService>(jobs_);
        Yx::ServiceLocator::registerService<Yx::INotificationService>(notifications_);

        using M = Reqhub::RequestMethod;
        const Yx::AppList& all = Yx::ALL_APPS;
        routing_->createRoute(M::GET, L"/kv/v1/jobs", Yx::JsonHandler(JobsHandler::get), all, Yx::LOGGING_OFF);
        routing_->createRoute(M::POST, L"/kv/v1/jobs", Yx::JsonBodyHandler(JobsHandler::post), all, Yx::LOGGING_ON);
        routing_->createRoute(M::GET, L"/kv/v1/jobs/{uuid}", Yx::JsonHandler(JobDetailsHandler::get), all,
                              Yx::LOGGING_ON);
        routing_->createRoute(M::DELETE, L"/kv/v1/jobs/{uuid}", Yx::JsonHandler(JobDetailsHandler::del), all,
                              Yx::LOGGING_ON);
        routing_->createRoute(M::GET, L"/kv/v1/notifications", Yx::JsonHandler(NotificationsHandler::get), all,
                              Yx::LOGGING_OFF);
        routing_->createRoute(M::GET, L"/kv/v1/notifications/{id}", Yx::JsonHandler(NotificationObjectHandler::get),
                              all, Yx::LOGGING_ON);

        ASSERT_TRUE(http_->startHttpServer(routing_->getRouter(), false, 0, resources_.wstring(), {}));
        ASSERT_NE(port(), 0);
    }

    void TearDown() override
    {
        kinds_.releaseAll();
        http_->stopHttpServer();
        Yx::ServiceLocator::unregisterService<Yx::INotificationService>();
        Yx::ServiceLocator::unregisterService<Yx::IJobService>();
        Yx::ServiceLocator::unregisterService<Yx::IHttpService>();
        Yx::ServiceLocator::unregisterService<Yx::IKavenRoutingService>();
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
    std::shared_ptr<Yx::RoutingService> routing_;
    std::shared_ptr<Yx::HttpService> http_;
    std::shared_ptr<Yx::JobService> jobs_;
    std::shared_ptr<Yx::NotificationService> notifications_;
};

} // namespace jobtest

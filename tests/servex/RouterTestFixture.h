#pragma once

// A host runtime, a routing service and the real server on a loopback port,
// for tests that drive routes end to end.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/app/HostRuntime.h"
#include "Host/log/Log.h"
#include "Reqhub/HttpServer.h"
#include "Reqhub/RequestCallback.h"
#include "Servex/frame/RoutingService.h"
#include "support/TestHttp.h"

namespace routertest {

inline const Yx::AppList& kavenOnly()
{
    static const Yx::AppList apps = {L"KAVEN"};
    return apps;
}

// A raw handler that answers 200 with a fixed text.
inline Reqhub::RawHandler answer(std::string text)
{
    return [text = std::move(text)](Reqhub::RequestCallback& request, const std::vector<uint8_t>&,
                                    const std::string&) { request.sendResponse(Reqhub::StatusCode::OK, text); };
}

class RouterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Yx::HostRuntime::Options options;
        options.appName = "KAVEN";
        runtime_ = std::make_unique<Yx::HostRuntime>(options);
        service_ = std::make_shared<Yx::RoutingService>();
    }

    void TearDown() override
    {
        if (server_)
            server_->stopServer();
        server_.reset();
        service_.reset();
        runtime_.reset();
    }

    // Starts the server with the service's router; call after registering.
    void startServer()
    {
        server_ = std::make_unique<Reqhub::HttpServer>(service_->getRouter(), false, 0);
        ASSERT_TRUE(server_->isRunning());
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server_->getPort()) + path;
    }

    testsupport::HttpResponse request(const std::string& method, const std::string& path,
                                      const std::string& body = "", const std::vector<std::string>& headers = {},
                                      long timeoutMs = 10000) const
    {
        return testsupport::httpRequest(method, url(path), body, headers, timeoutMs);
    }

    std::vector<Yx::LogEntry> logEntries() const { return runtime_->memoryLog()->entries(); }

    std::unique_ptr<Yx::HostRuntime> runtime_;
    std::shared_ptr<Yx::RoutingService> service_;
    std::unique_ptr<Reqhub::HttpServer> server_;
};

} // namespace routertest

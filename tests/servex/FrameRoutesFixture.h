/*
 * Provides a fixture that builds the runtime, fetches the services the tests need and tears all of
 * it down in a fixed order. SetUp() does not start the server: a test calls startServer() first,
 * and request() then sends to the port the server reports. Temporary directories come from a small
 * class that removes them with the object, and one of them is what the server serves.
 */
#pragma once

// A host runtime, the library's services and route table from its own
// set-up, and the real server started through the HTTP service on a
// loopback port (everything removed after each test).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Host/app/HostRuntime.h"
#include "Host/log/Log.h"
#include "Reqhub/HttpServer.h"
#include "Servex/frame/AppLists.h"
#include "Servex/frame/ChannelService.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/LogHandler.h"
#include "Servex/frame/RoutingService.h"
#include "Servex/frame/Setup.h"
#include "Servex/frame/StatusBarService.h"
#include "Servex/frame/UiModuleService.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/TestHttp.h"

namespace frametest {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir()
    {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("servex-frame-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        // The error is dropped because a throw from a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Two copies would share one directory, and the first to go would delete it under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& relative, const std::string& content) const
    {
        // The path must be relative: joining an absolute one would replace the directory, and the
        // file would land outside it.
        std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

class FrameRoutesFixture : public ::testing::Test {
protected:
    // The running application's name decides which routes are available.
    virtual std::string appName() const { return "YxKaven"; }

    void SetUp() override
    {
        Yx::HostRuntime::Options options;
        // The name comes from a virtual method, which works here because SetUp() runs after the
        // object is complete; in the constructor a derived class's choice would not be seen.
        options.appName = appName();
        runtime_ = std::make_unique<Yx::HostRuntime>(options);

        // The library's own set-up: its services and the whole route table.
        Yx::setupServexServices();
        Yx::setupServexRoutes();
        routing_ = Yx::ServiceLocator::getService<Yx::IKavenRoutingService>();
        http_ = Yx::ServiceLocator::getService<Yx::IHttpService>();
        // The locator hands out interfaces, while the tests need the concrete classes. A service
        // of another class gives null here and is caught by the assertion below.
        channels_ = std::dynamic_pointer_cast<ChannelService>(Yx::ServiceLocator::getService<IChannelService>());
        modules_ = std::dynamic_pointer_cast<Yx::UiModuleService>(Yx::ServiceLocator::getService<Yx::IUiModuleService>());
        statusBar_ = std::dynamic_pointer_cast<Yx::StatusBarService>(
            Yx::ServiceLocator::getService<Yx::IStatusBarService>());
        ASSERT_TRUE(routing_ && http_ && channels_ && modules_ && statusBar_);
    }

    void TearDown() override
    {
        // The server stops first, so no request can reach a service that is being taken down.
        // Clearing the locator and then the fixture's own pointers gives up both sets of
        // references before the runtime goes.
        http_->stopHttpServer();
        Yx::ServiceLocator::clear();
        statusBar_.reset();
        modules_.reset();
        channels_.reset();
        http_.reset();
        routing_.reset();
        runtime_.reset();
    }

    // Starts the server through the HTTP service, serving an empty directory.
    void startServer()
    {
        // An assertion that fails here leaves only this helper, not the test that called it.
        ASSERT_TRUE(http_->startHttpServer(routing_->getRouter(), false, 0, resources_.path().wstring(), {}));
        ASSERT_NE(port(), 0);
    }

    uint16_t port() const
    {
        // The port is 0 while there is no server, so an address from url() is usable only after
        // startServer().
        auto server = http_->getServer();
        return server ? server->getPort() : 0;
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

    testsupport::HttpResponse request(const std::string& method, const std::string& path,
                                      const std::string& body = "",
                                      const std::vector<std::string>& headers = {"Content-Type: application/json"}) const
    {
        // The JSON content type goes out with each request unless the caller passes its own
        // headers, which replace the default list.
        return testsupport::httpRequest(method, url(path), body, headers, 5000);
    }

    std::unique_ptr<Yx::HostRuntime> runtime_;
    std::shared_ptr<Yx::IKavenRoutingService> routing_;
    std::shared_ptr<Yx::IHttpService> http_;
    std::shared_ptr<ChannelService> channels_;
    std::shared_ptr<Yx::UiModuleService> modules_;
    std::shared_ptr<Yx::StatusBarService> statusBar_;
    // Members are destroyed after TearDown(), so the directory is still there until the server has
    // stopped.
    TempDir resources_;
};

} // namespace frametest

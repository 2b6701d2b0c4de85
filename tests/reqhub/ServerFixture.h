/*
 * Gives each test its own HTTP server and the helpers to talk to it. SetUp makes the router, the
 * test registers its handlers and calls start(), and from then on url() and stats() use the port
 * the server got. TearDown destroys the server while the rest of the fixture still exists.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <json/reader.h>

#include "Reqhub/HttpServer.h"
#include "reqhub/TestRouter.h"
#include "support/TestHttp.h"

namespace reqhubtest {

// A real server on a free loopback port with a test router.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { router = std::make_shared<TestRouter>(); }
    // Destroyed here and not left to the destructor: members of a derived fixture go before this
    // class's members, and handlers may still refer to them.
    void TearDown() override { server.reset(); }

    void start(Reqhub::ServerOptions options = defaultOptions())
    {
        // Port 0 lets the system pick a free port, which is read back below.
        server = std::make_unique<Reqhub::HttpServer>(router, 0, std::move(options));
        ASSERT_TRUE(server->isRunning());
        port = server->getPort();
        ASSERT_NE(port, 0);
    }

    static Reqhub::ServerOptions defaultOptions()
    {
        Reqhub::ServerOptions options;
        options.handlerThreads = 8;
        return options;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    Json::Value stats() const
    {
        Json::Value value;
        Json::Reader().parse(server->getStats(), value);
        return value;
    }

    // Polls `condition` until it holds or `timeout` passes.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look, for a condition that came true during the final sleep.
        return condition();
    }

    void get(const std::string& tmpl, Reqhub::RawHandler handler)
    {
        router->add(Reqhub::RequestMethod::GET, tmpl, std::move(handler));
    }

    std::shared_ptr<TestRouter> router;
    std::unique_ptr<Reqhub::HttpServer> server;
    uint16_t port = 0;
};

// Copies the characters without a terminator; embedded zeros are kept.
inline std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace reqhubtest

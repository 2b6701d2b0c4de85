/*
 * Tests how the running server handles the lifetime of a connection: a request whose client leaves
 * early, and WebSocket sessions from greeting to disconnect. Server-side handlers report to the
 * test through atomics, which the test polls up to a deadline so that a missing event fails it and
 * does not hang it. Those atomics are locals of the test, and the server is stopped only later in
 * TearDown, so a test has to wait for its handlers to finish before it returns.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RouterTestFixture.h"
#include "Servex/frame/JsonRequestCallback.h"

namespace {

using routertest::kavenOnly;
using routertest::RouterFixture;
using Reqhub::RequestMethod;
using namespace std::chrono_literals;

TEST_F(RouterFixture, ClientThatGoesAwayCancelsTheRequest)
{
    std::atomic<bool> started{false};
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> finished{false};
    ASSERT_TRUE(service_->createRoute(
        RequestMethod::GET, L"/kv/v1/slow",
        Yx::JsonHandler([&](Yx::JsonRequestCallback& request) {
            started = true;
            // Ends the loop even if no cancellation arrives. The limit is far above the client's
            // 300 ms, so leaving the loop early means that the cancellation was seen.
            const auto deadline = std::chrono::steady_clock::now() + 8s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (request.isCanceled()) {
                    sawCancel = true;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            // A reply is sent after a cancellation too, when the client has already gone. Because
            // finished is set afterwards, seeing it also shows that sending returned normally.
            request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
            finished = true;
        }),
        kavenOnly(), Yx::LOGGING_OFF));
    startServer();

    // The client gives up after 300 ms while the handler is still looping.
    const auto r = request("GET", "/kv/v1/slow", "", {}, 300);
    EXPECT_EQ(r.status, 0); // the client gave up
    EXPECT_TRUE(started);
    // One second longer than the handler's own limit, so a handler that is never cancelled still
    // finishes in time. In that case only the check of sawCancel fails, which points at the cause.
    const auto deadline = std::chrono::steady_clock::now() + 9s;
    while (!finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(sawCancel);
}

// Echoes every frame, after greeting with the channel id of its route.
class EchoWebsocket : public Reqhub::WebsocketHandler {
public:
    // Only a reference is kept, so the counter has to outlive the handler.
    explicit EchoWebsocket(std::atomic<int>& disconnects) : disconnects_(disconnects) {}
    void onConnect(Reqhub::RequestParameters&& parameters) override
    {
        send("hello " + parameters.routeParameters["id"]);
    }
    void onDisconnect() override { ++disconnects_; }
    // Text and binary frames arrive through separate overloads and are sent back as the type they
    // came in, which preserves the kind of frame.
    void onReceive(std::string&& text) override { send(std::move(text)); }
    void onReceive(Reqhub::Data&& data) override { send(std::move(data)); }

private:
    std::atomic<int>& disconnects_;
};

TEST_F(RouterFixture, WebsocketFactoryRouteEchoes)
{
    std::atomic<int> made{0};
    std::atomic<int> disconnects{0};
    ASSERT_TRUE(service_->createRoute(std::string("/kv/v1/echo/{id}"),
                                      Reqhub::WebsocketHandlerFactory([&]() -> std::unique_ptr<Reqhub::WebsocketHandler> {
                                          ++made;
                                          return std::make_unique<EchoWebsocket>(disconnects);
                                      }),
                                      kavenOnly()));
    startServer();

    // The second round shows that the route accepts a new connection after the first has closed,
    // with its own id: "room0", then "room1".
    for (int round = 0; round < 2; ++round) {
        testsupport::WsClient client;
        ASSERT_TRUE(client.connect(server_->getPort(), "/kv/v1/echo/room" + std::to_string(round)));
        // The greeting is sent on connect and has to be received first, or it would be taken for
        // the answer to "ping".
        auto greeting = client.receive();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->data, "hello room" + std::to_string(round));

        ASSERT_TRUE(client.sendText("ping"));
        auto text = client.receive();
        ASSERT_TRUE(text);
        EXPECT_FALSE(text->binary);
        EXPECT_EQ(text->data, "ping");

        // The length is given because the first byte is zero: without it the string would end
        // there and be empty.
        const std::string bytes("\x00\x01\xff", 3);
        ASSERT_TRUE(client.sendBinary(bytes));
        auto binary = client.receive();
        ASSERT_TRUE(binary);
        EXPECT_TRUE(binary->binary);
        EXPECT_EQ(binary->data, bytes);
        client.close();
    }
    // The factory ran once for each connection, so the two sessions did not share a handler.
    EXPECT_EQ(made, 2);
    // The server may notice a closed client only after close has returned, so the count is given
    // up to 3 s to reach 2.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (disconnects < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(disconnects, 2);

    // A path the factory route does not match gets no WebSocket.
    testsupport::WsClient other;
    EXPECT_FALSE(other.connect(server_->getPort(), "/kv/v1/echo"));
}

} // namespace

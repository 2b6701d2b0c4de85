/*
 * Drives the server's event stream end to end: clients connect over HTTP, the test sends
 * notifications through the server object, and the clients read them back as events. One test
 * follows order, encoding, disconnection and shutdown for two subscribers at once; the other
 * covers refused origins and a POST route on the stream's own path. Sends made before a client
 * connects are not tested, so both clients connect first.
 */
#include "reqhub/ServerFixture.h"

using namespace reqhubtest;
using testsupport::SseClient;
using testsupport::httpRequest;

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value value;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // A failed parse is therefore reported with its text and the caller still gets a value.
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

} // namespace

TEST_F(ServerTest, NotificationsReachEverySubscriberInOrder)
{
    start();
    SseClient first, second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(second.connect(port));
    EXPECT_EQ(first.headers()["cache-control"], "no-cache");
    EXPECT_EQ(stats()["NotificationClients"].asInt(), 2);

    EXPECT_TRUE(server->sendNotification("JobFinished", bytes("{\"Id\":7}"), "application/json"));
    EXPECT_TRUE(server->sendNotification("Text", bytes("line one\nline \"two\""), "text/plain; charset=utf-8"));
    EXPECT_TRUE(server->sendNotification("Blob", {0, 1, 2, 0xFF}, "application/octet-stream"));
    EXPECT_TRUE(server->sendNotification("Bad\r\nevent: Forged", bytes("x"), "text/plain"));
    // With the four above, 104 notifications are sent before the test takes the first event, so
    // the stream has to keep a backlog in order.
    for (int i = 0; i < 100; ++i)
        server->sendNotification("Seq", bytes(std::to_string(i)), "text/plain");

    for (SseClient* client : {&first, &second}) {
        auto json = client->next();
        ASSERT_TRUE(json);
        EXPECT_EQ(json->event, "JobFinished");
        // The payload travels as an escaped JSON string, not as a nested object, even when it is
        // JSON itself.
        EXPECT_EQ(json->data, "{\"Name\":\"JobFinished\",\"MimeType\":\"application/json\","
                              "\"Data\":\"{\\\"Id\\\":7}\",\"Encoding\":\"utf-8\"}");

        auto text = client->next();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->event, "Text");
        auto textJson = parse(text->data);
        EXPECT_EQ(textJson["Data"], "line one\nline \"two\"");
        EXPECT_EQ(textJson["Encoding"], "utf-8");
        EXPECT_EQ(textJson["MimeType"], "text/plain; charset=utf-8");

        auto blob = client->next();
        ASSERT_TRUE(blob);
        auto blobJson = parse(blob->data);
        EXPECT_EQ(blobJson["Name"], "Blob");
        // Bytes 00 01 02 give "AAEC" and the lone FF gives "/w==". The payload isn't text, so it
        // is sent as base64 and marked so in Encoding.
        EXPECT_EQ(blobJson["Data"], "AAEC/w==");
        EXPECT_EQ(blobJson["Encoding"], "base64");

        // A line break in the name can't forge an event of its own.
        auto bad = client->next();
        ASSERT_TRUE(bad);
        // CR and LF each become one space, hence the two spaces.
        EXPECT_EQ(bad->event, "Bad  event: Forged");
        EXPECT_EQ(parse(bad->data)["Name"], "Bad  event: Forged");

        for (int i = 0; i < 100; ++i) {
            auto seq = client->next();
            ASSERT_TRUE(seq) << i;
            EXPECT_EQ(parse(seq->data)["Data"], std::to_string(i));
        }
    }

    second.close();
    // The server notices a closed client in its own time, so the count is polled.
    EXPECT_TRUE(eventually([&] { return stats()["NotificationClients"].asInt() == 1; }));
    EXPECT_TRUE(server->sendNotification("After", bytes("y"), "text/plain"));
    EXPECT_EQ(first.next()->event, "After");

    server->stopServer();
    EXPECT_FALSE(first.next(std::chrono::milliseconds(2000))); // the stream ended
    // After the stop a send reports false.
    EXPECT_FALSE(server->sendNotification("Late", bytes("z"), "text/plain"));
}

TEST_F(ServerTest, NotificationStreamChecksOriginAndMethod)
{
    router->add(Reqhub::RequestMethod::POST, "/events",
                [](Reqhub::RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
                    request.sendResponse(Reqhub::StatusCode::OK, std::string("posted"));
                });
    start();
    SseClient foreign;
    EXPECT_FALSE(foreign.connect(port, "/events", {"Origin: http://evil.example"}));
    EXPECT_EQ(foreign.status(), 403);
    // Only GET opens the stream; other methods go to the routes.
    EXPECT_EQ(httpRequest("POST", url("/events"), "x").body, "posted");
    // The refused client was never counted as a subscriber.
    EXPECT_EQ(stats()["NotificationClients"].asInt(), 0);
}

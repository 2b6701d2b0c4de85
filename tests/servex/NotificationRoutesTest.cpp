/*
 * Sends notifications through the service and checks what HTTP clients get back: the list and
 * single-notification routes under /kv/v1/notifications, the event stream at /events, and the
 * error replies. Posts go straight to the fixture's notifications_, while reads go through the
 * running server, so ids, order and payload encoding are tested across the whole path. The routes
 * find their service through Yx::ServiceLocator, which is why some tests register another service
 * there, or none, before sending a request. The last test also calls a handler directly, without
 * the server.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/base/Json.h"
#include "JobNotificationRoutesFixture.h"
#include "Servex/frame/JsonRequestCallback.h"

namespace {

using jobtest::JobNotificationRoutesFixture;
using jobtest::RecordingRequest;

std::shared_ptr<const Yx::BaseNotification> note(const std::string& name, const std::string& mime,
                                                 std::vector<uint8_t> data)
{
    return std::make_shared<Yx::BaseNotification>(RV_1_1::String::fromUTF8(name), RV_1_1::String::fromUTF8(mime),
                                                  std::move(data));
}

// Records the ids asked for; holds no notifications.
class RecordingNotificationService : public Yx::INotificationService {
public:
    std::unique_ptr<Yx::IError> sendNotification(NotificationPtr) override { return nullptr; }
    unsigned int getLastId() const override { return 0; }
    // Returning null makes the route answer 404 whatever the id, so a test looks at the recorded
    // id to see how the text was read. The lock guards asked, which takeAsked also touches.
    NotificationPtr getNotification(unsigned int id) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked.push_back(id);
        return nullptr;
    }
    std::vector<NumberedNotification> getNotifications(unsigned int) const override { return {}; }
    unsigned int getBufferSize() const override { return 0; }
    void setBufferSize(unsigned int) override {}

    // Empties the record while reading it, so that each call returns just the ids asked for since
    // the previous one.
    std::vector<unsigned> takeAsked()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(asked, {});
    }

private:
    std::mutex mutex_;
    std::vector<unsigned> asked;
};

class NotificationRoutesTest : public JobNotificationRoutesFixture {
protected:
    void post(const std::string& name, const std::string& mime, const std::string& data)
    {
        // A null result means no error. Copying through iterators turns each char into a uint8_t,
        // so '\x89' becomes 137 even where char is signed.
        EXPECT_EQ(notifications_->sendNotification(note(name, mime, std::vector<uint8_t>(data.begin(), data.end()))),
                  nullptr);
    }
};

TEST_F(NotificationRoutesTest, ListsTheNewestTwentyAndServesOnlyBufferedIds)
{
    // The buffer holds 20 entries, so after 25 posts the ids 6 to 25 remain and 1 to 5 have been
    // dropped.
    for (int i = 1; i <= 25; ++i)
        post("N" + std::to_string(i), "text/plain", "payload " + std::to_string(i));

    testsupport::HttpResponse list = request("GET", "/kv/v1/notifications");
    ASSERT_EQ(list.status, 200) << list.body;
    const Json::Value entries = list.json();
    ASSERT_EQ(entries.size(), 20u);
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        // The list is newest first: index 0 is id 25 and index 19 is id 6.
        const unsigned id = 25 - i;
        EXPECT_EQ(entries[i]["Id"].asUInt(), id);
        EXPECT_EQ(entries[i]["Name"], "N" + std::to_string(id));
        EXPECT_EQ(entries[i].size(), 2u) << "short form: Id and Name only";
    }

    testsupport::HttpResponse one = request("GET", "/kv/v1/notifications/25");
    ASSERT_EQ(one.status, 200) << one.body;
    const Json::Value full = one.json();
    EXPECT_EQ(full.size(), 4u);
    EXPECT_EQ(full["Id"].asUInt(), 25u);
    EXPECT_EQ(full["Name"], "N25");
    EXPECT_EQ(full["MimeType"], "text/plain");
    EXPECT_EQ(full["Data"], "payload 25");
    // Id 6 is the oldest one still buffered (25 - 20 + 1).
    EXPECT_EQ(request("GET", "/kv/v1/notifications/6").status, 200);

    // Four ways to miss: 5 was pushed out by newer entries, 0 is never given out because numbering
    // starts at 1, 26 has not been reached, and "abc" reads as 0.
    for (const char* gone : {"5", "0", "26", "abc"}) {
        SCOPED_TRACE(gone);
        testsupport::HttpResponse missing = request("GET", std::string("/kv/v1/notifications/") + gone);
        ASSERT_EQ(missing.status, 404) << missing.body;
        EXPECT_EQ(missing.json()["Type"], "NotFoundError");
        EXPECT_FALSE(missing.json().isMember("Cause"));
    }
}

TEST_F(NotificationRoutesTest, FullFormOnlyForFullEqualToTrueWithDataByMimeType)
{
    post("Text", "text/plain", "hi");
    // The braces build a string of exactly two chars. The byte 0x89 is not valid UTF-8 at this
    // place, so the payload could not be sent as JSON text.
    post("Image", "image/png", std::string{'\x89', 'P'});
    post("Json", "application/json", "{}");

    testsupport::HttpResponse full = request("GET", "/kv/v1/notifications?full=true");
    ASSERT_EQ(full.status, 200) << full.body;
    const Json::Value entries = full.json();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["Name"], "Json");
    EXPECT_EQ(entries[0]["MimeType"], "application/json");
    EXPECT_EQ(entries[0]["Data"], "{}") << "a JSON payload is sent as a string";
    EXPECT_EQ(entries[1]["Name"], "Image");
    // Binary data comes back as an array of byte values: 0x89 is 137 and 'P' is 80.
    Json::Value bytes(Json::arrayValue);
    bytes.append(137);
    bytes.append(80);
    EXPECT_EQ(entries[1]["Data"], bytes);
    EXPECT_EQ(entries[2]["Data"], "hi");

    // The value must be exactly "true": another case, "1" or an empty value gives the short form,
    // as does a query without full or no query at all.
    for (const char* query : {"?full=True", "?full=1", "?full=", "?other=true", ""}) {
        SCOPED_TRACE(query);
        testsupport::HttpResponse reply = request("GET", std::string("/kv/v1/notifications") + query);
        ASSERT_EQ(reply.status, 200);
        for (const Json::Value& entry : reply.json()) {
            EXPECT_EQ(entry.size(), 2u);
            EXPECT_FALSE(entry.isMember("Data"));
        }
    }
}

TEST_F(NotificationRoutesTest, IdTextIsReadLikeANumberWithoutUndefinedResults)
{
    auto recording = std::make_shared<RecordingNotificationService>();
    // Takes the place of the fixture's service in the locator, so the route's lookups reach the
    // recorder.
    Yx::ServiceLocator::registerService<Yx::INotificationService>(recording);
    struct Case {
        const char* text;
        unsigned id;
    };
    // Reading stops at the first character that is not a digit, and text without leading digits
    // gives 0. Negative values wrap, so -1 becomes 2^32 - 1. For 99999999999, taking away 23 *
    // 2^32 = 98784247808 leaves 1215752191. The last case fits a clamp to -2^63, whose low 32 bits
    // are all zero.
    const std::vector<Case> cases = {
        {"7", 7u},
        {"abc", 0u},
        {"12abc", 12u},
        {"+5", 5u},
        {"-1", 4294967295u},
        {"4294967295", 4294967295u},
        {"99999999999", 1215752191u},                  // 99999999999 modulo 2^32
        {"99999999999999999999999", 4294967295u},      // beyond 64 bits: the largest value, then modulo 2^32
        {"-99999999999999999999999", 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::HttpResponse reply = request("GET", std::string("/kv/v1/notifications/") + c.text);
        EXPECT_EQ(reply.status, 404);
        // Comparing with a one-element vector also checks that the route asks the service exactly
        // once per request.
        EXPECT_EQ(recording->takeAsked(), std::vector<unsigned>{c.id});
    }
}

TEST_F(NotificationRoutesTest, StreamClientReceivesEveryPushInOrder)
{
    testsupport::SseClient client;
    // The client connects before the first post, because the loop below expects "First" to be the
    // first event it reads.
    ASSERT_TRUE(client.connect(port(), "/events"));
    post("First", "text/plain", "one");
    post("Second", "application/json", R"({"A":1})");
    post("Third", "image/png", std::string{'\x89', 'P'});

    struct Expected {
        const char* name;
        const char* mime;
        const char* data;
    };
    // The stream carries the name, the MIME type and the payload (binary payloads base64-coded).
    for (const Expected& e : {Expected{"First", "text/plain", "one"}, Expected{"Second", "application/json", R"({"A":1})"},
                              Expected{"Third", "image/png", "iVA="}}) {
        SCOPED_TRACE(e.name);
        // Waits up to three seconds for each event. Events are read one by one, so a lost or
        // reordered push shows up as a wrong name or a missing event.
        std::optional<testsupport::SseClient::Event> event = client.next(std::chrono::milliseconds(3000));
        ASSERT_TRUE(event);
        EXPECT_EQ(event->event, e.name);
        Json::Value data;
        ASSERT_TRUE(Yx::StringToJson(event->data, data)) << event->data;
        EXPECT_EQ(data["Name"], e.name);
        EXPECT_EQ(data["MimeType"], e.mime);
        EXPECT_EQ(data["Data"], e.data);
    }
    EXPECT_EQ(notifications_->getLastId(), 3u);

    // With the server stopped the notification is still numbered and buffered.
    http_->stopHttpServer();
    EXPECT_EQ(notifications_->sendNotification(note("Later", "text/plain", {})), nullptr);
    EXPECT_EQ(notifications_->getLastId(), 4u);
    ASSERT_TRUE(notifications_->getNotification(4));
}

TEST_F(NotificationRoutesTest, MissingServiceAndMissingRouteParameterAnswer500)
{
    Yx::ServiceLocator::unregisterService<Yx::INotificationService>();
    struct Case {
        const char* path;
        // The Id expected in the reply's Cause. It differs between the two routes, so the test can
        // tell which handler reported the missing service.
        const char* site;
    };
    for (const Case& c : {Case{"/kv/v1/notifications", "8798614E-95C1-48B6-97EB-6D13C56148D5"},
                          Case{"/kv/v1/notifications/1", "73548219-B216-40B7-AB59-B8057FFFE5E8"}}) {
        SCOPED_TRACE(c.path);
        testsupport::HttpResponse reply = request("GET", c.path);
        ASSERT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Type"], "UnexpectedError");
        EXPECT_EQ(reply.json()["Cause"]["Id"], c.site);
    }
    // With the service back in place, the 500 below can only come from the missing route
    // parameter, which has its own Id.
    Yx::ServiceLocator::registerService<Yx::INotificationService>(notifications_);

    // This request is built without an id parameter and handed to the handler directly. The count
    // of one reply checks that the handler stops after reporting the error and does not answer
    // twice.
    RecordingRequest raw;
    Yx::JsonRequestCallback callback(raw);
    NotificationObjectHandler::get(callback);
    EXPECT_EQ(raw.replies, 1);
    EXPECT_EQ(raw.status, 500);
    EXPECT_EQ(raw.json()["Cause"]["Id"], "A369422E-B18E-4BF1-96E8-ED0C12F1BA12");
}

} // namespace

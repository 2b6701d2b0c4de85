/*
 * Tests the notification service without a running server, and the function that writes a
 * notification as JSON. Sending numbers and buffers a notification first and foremost; the result
 * then depends on what the locator holds. With no IHttpService registered, sendNotification
 * returns an error, but with a service whose server is null it succeeds. In both cases the
 * notification can be read back. The locator is shared by the whole program, so the fixture clears
 * the IHttpService entry around each of its tests.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/app/Notification.h"
#include "Reqhub/HttpServer.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/NotificationService.h"
#include "Zeduvo/ServiceLocator.h"

namespace {

using Yx::NotificationService;

std::shared_ptr<const Yx::BaseNotification> note(const std::string& name, const std::string& mime = "text/plain",
                                                 std::vector<uint8_t> data = {})
{
    return std::make_shared<Yx::BaseNotification>(RV_1_1::String::fromUTF8(name), RV_1_1::String::fromUTF8(mime),
                                                  std::move(data));
}

// Keeps the order of the entries, so comparisons check newest-first order as well as content.
std::vector<unsigned> ids(const std::vector<Yx::INotificationService::NumberedNotification>& entries)
{
    std::vector<unsigned> out;
    for (const auto& entry : entries)
        out.push_back(entry.first);
    return out;
}

// An HTTP service without a server.
class ServerlessHttpService : public Yx::IHttpService {
public:
    bool startHttpServer(std::shared_ptr<Reqhub::IRouter>, bool, uint16_t, const std::wstring&,
                         const std::vector<std::wstring>&) override
    {
        return false;
    }
    // A null server is the state under test here: the service can be found, but there is nothing
    // to push to.
    std::shared_ptr<Reqhub::HttpServer> getServer() override { return nullptr; }
    void stopHttpServer() override {}
};

class NotificationServiceTest : public ::testing::Test {
protected:
    // Clears what an earlier test in the same program may have registered, since the first test
    // depends on finding no HTTP service.
    void SetUp() override { Yx::ServiceLocator::unregisterService<Yx::IHttpService>(); }
    void TearDown() override { Yx::ServiceLocator::unregisterService<Yx::IHttpService>(); }
};

TEST_F(NotificationServiceTest, NumbersAndBoundsTheBufferEvenWithoutAnHttpService)
{
    NotificationService service;
    EXPECT_EQ(service.getBufferSize(), 20u);
    EXPECT_EQ(NotificationService::DEFAULT_BUFFER_SIZE, 20u);
    EXPECT_EQ(service.getLastId(), 0u);
    for (int i = 1; i <= 25; ++i) {
        // The error reports the missing HTTP service only. The notification has still taken its
        // number and its place in the buffer, as the checks after the loop show.
        std::unique_ptr<Yx::IError> error = service.sendNotification(note("n" + std::to_string(i)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->toJson()["Type"], "UnexpectedError");
        EXPECT_EQ(error->toJson()["Id"], "6B26CC0E-C854-4027-BEA5-23B886195348");
    }
    EXPECT_EQ(service.getLastId(), 25u);

    std::vector<unsigned> expected;
    // Ids 25 down to 6 are the 20 newest. The unsigned counter ends at 5, well before it could
    // wrap below zero.
    for (unsigned id = 25; id >= 6; --id)
        expected.push_back(id);
    // A count of 0 asks for everything buffered, not for nothing. A count above the number held,
    // such as 100, returns just the 20 there are.
    EXPECT_EQ(ids(service.getNotifications(0)), expected);
    EXPECT_EQ(ids(service.getNotifications(2)), (std::vector<unsigned>{25, 24}));
    EXPECT_EQ(ids(service.getNotifications(100)).size(), 20u);
    EXPECT_EQ(service.getNotification(5), nullptr);
    ASSERT_TRUE(service.getNotification(6));
    EXPECT_EQ(service.getNotification(6)->name.stringUTF8(), "n6");

    // A size of 0 is ignored: both the limit and the buffered entries stay as they were.
    service.setBufferSize(0);
    EXPECT_EQ(service.getBufferSize(), 20u);
    EXPECT_EQ(service.getNotifications(0).size(), 20u);
    // Shrinking drops the oldest entries at once, without waiting for the next send. The send
    // below then pushes out 23 to make room for 26.
    service.setBufferSize(3);
    EXPECT_EQ(ids(service.getNotifications(0)), (std::vector<unsigned>{25, 24, 23}));
    service.sendNotification(note("n26"));
    EXPECT_EQ(ids(service.getNotifications(0)), (std::vector<unsigned>{26, 25, 24}));
}

TEST_F(NotificationServiceTest, PostingWithoutARunningServerBuffersAndSucceeds)
{
    Yx::ServiceLocator::registerService<Yx::IHttpService>(std::make_shared<ServerlessHttpService>());
    NotificationService service;
    EXPECT_EQ(service.sendNotification(note("a")), nullptr);
    EXPECT_EQ(service.sendNotification(note("b")), nullptr);
    EXPECT_EQ(service.getLastId(), 2u);
    ASSERT_TRUE(service.getNotification(2));
    EXPECT_EQ(service.getNotification(2)->name.stringUTF8(), "b");
}

TEST(NotificationJsonTest, ShortAndFullFormsAndDataEncodings)
{
    Json::Value json;
    ASSERT_TRUE(Yx::writeNotificationJson(7, note("Saved", "text/plain", {'h', 'i'}), false, json));
    Json::Value expectedShort(Json::objectValue);
    // JsonCpp's equality compares the value type too, so the id has to be unsigned here for the
    // objects to match.
    expectedShort["Id"] = 7u;
    expectedShort["Name"] = "Saved";
    EXPECT_EQ(json, expectedShort);
    EXPECT_TRUE(json["Id"].isUInt());

    struct Case {
        const char* mime;
        std::vector<uint8_t> data;
        Json::Value expected;
    };
    Json::Value pngBytes(Json::arrayValue);
    pngBytes.append(137);
    pngBytes.append(80);
    Json::Value caseBytes(Json::arrayValue);
    // A char is promoted to int, so this appends the number 104 and not the text "h".
    caseBytes.append('h');
    const std::vector<Case> cases = {
        {"text/plain", {'h', 'i'}, "hi"},
        {"application/json", {'{', '}'}, "{}"},
        {"image/png", {137, 80}, pngBytes},
        {"Text/Plain", {'h'}, caseBytes}, // the comparison is exact
        {"text/plain", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mime);
        // Starts from a string value to check that the writer replaces earlier content instead of
        // adding to it.
        json = Json::Value("previous");
        // The largest 32-bit id would come out wrong if it passed through a signed 32-bit integer
        // on the way.
        ASSERT_TRUE(Yx::writeNotificationJson(4294967295u, note("N", c.mime, c.data), true, json));
        EXPECT_EQ(json.size(), 4u);
        EXPECT_EQ(json["Id"].asUInt(), 4294967295u);
        EXPECT_EQ(json["Name"], "N");
        EXPECT_EQ(json["MimeType"], c.mime);
        EXPECT_EQ(json["Data"], c.expected);
    }

    json = Json::Value("untouched");
    // A null notification is reported by the false result, and the caller's value is left alone.
    EXPECT_FALSE(Yx::writeNotificationJson(1, nullptr, true, json));
    EXPECT_EQ(json, "untouched");
}

} // namespace

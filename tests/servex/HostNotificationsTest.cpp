/*
 * Runs a whole host and follows two events, one raised by a finished job and one sent directly
 * through the application, to the live event stream and then to the stored notification list. The
 * stream client connects first, the events are raised one after the other, and the list is read
 * last, so both the order of delivery and the ids are predictable.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Host/app/AppInterface.h"
#include "Host/base/Json.h"
#include "JobTestKinds.h"
#include "Servex/frame/JobService.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace {

using testsupport::httpRequest;

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Yx::StringToJson(text, value);
    return value;
}

// The host as the program starts it: what the application is told reaches
// the notification list and every event-stream client.
TEST(HostNotifications, AFinishedJobAndEveryOtherAnnouncedEventReachClients)
{
    jobtest::ScriptedKinds kinds; // outlives the host's job service, which runs its bodies
    testsupport::ServexHost host;
    auto jobs = Yx::ServiceLocator::getService<Yx::IJobService>();
    ASSERT_TRUE(jobs);
    kinds.registerWith(*jobs);
    // The gate of job "n" is opened before the job exists, so its body never has to wait for the
    // test.
    kinds.script("n")->release->open();

    // The client must be listening before the job is posted, or the event could pass before anyone
    // receives it.
    testsupport::SseClient events;
    ASSERT_TRUE(events.connect(host.port()));

    auto created = httpRequest("POST", host.url("/kv/v1/jobs"),
                               R"({"JobType": "TestJob", "Parameters": {"Name": "n", "Amount": 1}})",
                               {"Content-Type: application/json"});
    ASSERT_EQ(created.status, 202) << created.body;
    const std::string uuid = created.json()["Uuid"].asString();
    ASSERT_TRUE(jobtest::waitUntil([&] {
        return httpRequest("GET", host.url("/kv/v1/jobs/" + uuid)).json()["Status"] == "Finished";
    }));

    std::optional<testsupport::SseClient::Event> pushed = events.next();
    ASSERT_TRUE(pushed) << "the finished job is pushed to the event stream";
    EXPECT_EQ(pushed->event, "JobFinished");
    const Json::Value pushedForm = parse(pushed->data);
    EXPECT_EQ(pushedForm["Name"], "JobFinished");
    EXPECT_EQ(pushedForm["MimeType"], "application/json");
    // Data is a string that itself holds JSON, so it takes a second parse to reach the job's id.
    EXPECT_EQ(parse(pushedForm["Data"].asString())["JobUuid"], uuid);

    // Any other announced event takes the same road.
    const std::string text = "recent files changed";
    host.runtime().app().sendUiEvent("UpdateRecentFileList", std::vector<uint8_t>(text.begin(), text.end()),
                                     "text/plain");
    pushed = events.next();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->event, "UpdateRecentFileList");
    EXPECT_EQ(parse(pushed->data)["Data"], text);

    auto list = httpRequest("GET", host.url("/kv/v1/notifications?full=true"));
    ASSERT_EQ(list.status, 200) << list.body;
    const Json::Value entries = list.json();
    ASSERT_EQ(entries.size(), 2u) << list.body;
    // The list runs newest first: the second event has Id 2 and leads, the job's event has Id 1
    // and follows.
    EXPECT_EQ(entries[0]["Id"], 2);
    EXPECT_EQ(entries[0]["Name"], "UpdateRecentFileList");
    EXPECT_EQ(entries[0]["Data"], text);
    EXPECT_EQ(entries[1]["Id"], 1);
    EXPECT_EQ(entries[1]["Name"], "JobFinished");
    EXPECT_EQ(entries[1]["MimeType"], "application/json");
    EXPECT_EQ(parse(entries[1]["Data"].asString())["JobUuid"], uuid);
}

} // namespace

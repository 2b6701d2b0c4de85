// End-to-end tests of the HTML window routes over the real server, driving
// the host's headless HTML window service.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Host/base/Uuid.h"
#include "Host/services/HtmlWindowService.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

using testsupport::ServexHost;

namespace {

// The host is a member, and gtest builds a new fixture object for each test, so each test starts
// its own host and the first one can count on an empty window list. The tests check results mostly
// through HTTP and reach into the service only for state that the replies do not show.
class HtmlWindowRoutesTest : public ::testing::Test {
protected:
    testsupport::HttpResponse send(const std::string& method, const std::string& path, const std::string& body = "")
    {
        return testsupport::httpRequest(method, host_.url(path), body, {"Content-Type: application/json"});
    }
    // Creates a window; its identifier.
    std::string create(const std::string& body = "{}")
    {
        // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
        // failed creation the caller goes on with whatever the reply holds.
        auto reply = send("POST", "/kv/v1/htmlwindow", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["uuid"].asString();
    }
    std::shared_ptr<Yx::HtmlWindowService> service()
    {
        // The locator is asked for the interface, but hasPreloadedWindow() is called on the
        // concrete class. The cast gives null if another implementation is registered.
        return std::dynamic_pointer_cast<Yx::HtmlWindowService>(
            Yx::ServiceLocator::getService<Yx::IHtmlWindowService>());
    }

    ServexHost host_;
};

// The checks run for many routes and identifiers, so "what" names the request in the failure
// message.
void expectInvalidUuid(const testsupport::HttpResponse& reply, const std::string& what)
{
    EXPECT_EQ(reply.status, 400) << what << " " << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "InvalidValueError") << what;
    EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), "uuid") << what;
}

} // namespace

TEST_F(HtmlWindowRoutesTest, WindowsAreCreatedReadChangedRaisedAndClosed)
{
    EXPECT_EQ(send("GET", "/kv/v1/htmlwindow").body, "[]");
    auto init = send("POST", "/kv/v1/htmlwindow/init");
    EXPECT_EQ(init.status, 200);
    EXPECT_EQ(init.body, "{}");
    // The init reply is just {}, so the preloaded window can be seen only by asking the service in
    // this process.
    EXPECT_TRUE(service()->hasPreloadedWindow());

    // Nothing is required: {} gives a window of default settings.
    const std::string first = create();
    Yx::Uuid parsed;
    // ASSERT, because the later paths and the PATCH body are built from this identifier.
    ASSERT_TRUE(parsed.fromStr(first)) << first;
    // An explicit null for "referenceWindow" passes the schema, just like leaving it out.
    const std::string second = create(R"({"x": 10, "y": 20, "width": 300, "height": 200, "caption": "Tools",
                                          "referenceWindow": null, "opacity": 0.5})");

    auto read = send("GET", "/kv/v1/htmlwindow/" + second);
    ASSERT_EQ(read.status, 200);
    const Json::Value settings = read.json();
    EXPECT_EQ(settings["uuid"].asString(), second);
    EXPECT_EQ(settings["width"].asInt(), 300);
    EXPECT_EQ(settings["caption"].asString(), "Tools");
    EXPECT_DOUBLE_EQ(settings["opacity"].asDouble(), 0.5);

    // A "uuid" in the body has no effect: the window is the one in the path.
    auto changed = send("PATCH", "/kv/v1/htmlwindow/" + second,
                        R"({"uuid": ")" + first + R"(", "width": 640, "referenceWindow": "ViewsClient"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json()["uuid"].asString(), second);
    EXPECT_EQ(changed.json()["width"].asInt(), 640);
    EXPECT_EQ(changed.json()["referenceWindow"].asString(), "ViewsClient");
    // The first window still has the default width, so the 640 did not go to the window named in
    // the body.
    EXPECT_EQ(send("GET", "/kv/v1/htmlwindow/" + first).json()["width"].asInt(),
              *Yx::HtmlWindowService::defaultSettings().width);

    // The list is topmost first; bring-to-front reorders it.
    EXPECT_EQ(send("GET", "/kv/v1/htmlwindow").json()[0].asString(), second);
    // The second window was on top because it was created later. Raising the first one must swap
    // the two.
    EXPECT_EQ(send("POST", "/kv/v1/htmlwindow/" + first + "/bringtofront").body, "{}");
    auto list = send("GET", "/kv/v1/htmlwindow").json();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].asString(), first);
    EXPECT_EQ(list[1].asString(), second);

    EXPECT_EQ(send("DELETE", "/kv/v1/htmlwindow/" + first).body, "{}");
    list = send("GET", "/kv/v1/htmlwindow").json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].asString(), second);
    // The identifier is still well formed, but it names no window any more, which gives the same
    // error as a malformed one.
    expectInvalidUuid(send("GET", "/kv/v1/htmlwindow/" + first), "closed window");
}

TEST_F(HtmlWindowRoutesTest, BodiesBreakingTheSchemaAreRefused)
{
    const std::string window = create();
    // The bodies cover opacity on both sides of 0 to 1, negative sizes, an unknown reference
    // window, a malformed uuid, wrong value types and a body that is no object.
    const char* bodies[] = {
        R"({"opacity": 1.5})",
        R"({"opacity": -0.1})",
        R"({"width": -1})",
        R"({"clientHeight": -5})",
        R"({"referenceWindow": "Desktop"})",
        R"({"uuid": "not-a-uuid"})",
        R"({"x": "10"})",
        R"({"visible": 1})",
        R"([1, 2])",
    };
    for (const char* body : bodies) {
        // The first path is wrapped in std::string because the elements of a braced list in a
        // range-for must all have one type.
        for (const std::string& path : {std::string("/kv/v1/htmlwindow"), "/kv/v1/htmlwindow/" + window}) {
            // The collection path has 17 characters and a path with an identifier is longer than
            // 18, so the length alone picks the method.
            auto reply = send(path.size() > 18 ? "PATCH" : "POST", path, body);
            EXPECT_EQ(reply.status, 400) << path << " " << body << " " << reply.body;
            EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "ValidationError") << body;
            EXPECT_FALSE(reply.json()["Cause"]["Messages"].empty()) << body;
        }
    }
    // Nothing was created or changed by the refused bodies.
    EXPECT_EQ(send("GET", "/kv/v1/htmlwindow").json().size(), 1u);
    // If a refused PATCH had been applied in part, the 1.5 or -0.1 would show up here.
    EXPECT_EQ(send("GET", "/kv/v1/htmlwindow/" + window).json()["opacity"].asDouble(), 1.0);

    // A bad body is answered before the identifier is looked at.
    const std::string unknown = Yx::Uuid::generate().str();
    // The request has two faults, an unknown window and an opacity above 1. Both would give 400,
    // so only the type tells which check came first.
    auto reply = send("PATCH", "/kv/v1/htmlwindow/" + unknown, R"({"opacity": 2})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "ValidationError");
}

TEST_F(HtmlWindowRoutesTest, IdentifiersOfNoWindowAnswerInvalidUuid)
{
    create();
    // One identifier is well formed but belongs to no window, the other is no uuid at all.
    for (const std::string& id : {Yx::Uuid::generate().str(), std::string("nonsense")}) {
        expectInvalidUuid(send("GET", "/kv/v1/htmlwindow/" + id), "GET " + id);
        expectInvalidUuid(send("DELETE", "/kv/v1/htmlwindow/" + id), "DELETE " + id);
        expectInvalidUuid(send("POST", "/kv/v1/htmlwindow/" + id + "/bringtofront"), "front " + id);
        // The body {} passes the schema, so the request gets as far as the identifier check.
        expectInvalidUuid(send("PATCH", "/kv/v1/htmlwindow/" + id, "{}"), "PATCH " + id);
    }
    EXPECT_EQ(send("GET", "/kv/v1/htmlwindow").json().size(), 1u);

    // Without the host's window service every route answers 500.
    Yx::ServiceLocator::unregisterService<Yx::IHtmlWindowService>();
    // This stays at the end of the test, because with the service unregistered the window routes
    // can no longer do their work.
    auto reply = send("GET", "/kv/v1/htmlwindow");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");
    EXPECT_EQ(send("POST", "/kv/v1/htmlwindow/init").status, 500);
}

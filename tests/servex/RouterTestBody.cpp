/*
 * Checks what a JSON body route does with the content type and the body before its handler runs.
 * One echoing handler serves both POST and GET on the same path, so a 200 reply shows exactly what
 * the handler received. The other statuses tell where a request was stopped: 415 for the content
 * type, 400 for the body. The last test calls the router's static functions directly, without a
 * server.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "RouterTestFixture.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/RestrictedRouter.h"

namespace {

using routertest::kavenOnly;
using routertest::RouterFixture;
using Reqhub::RequestMethod;

// Answers with what the handler was given: {"Kind": "null" | "object" | "array", "Body": value}.
void describeBody(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    Json::Value reply(Json::objectValue);
    // A number, string or boolean would appear as "other", a kind that no accepted case expects.
    reply["Kind"] = body.isNull() ? "null" : body.isObject() ? "object" : body.isArray() ? "array" : "other";
    reply["Body"] = body;
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

class BodyRouteTest : public RouterFixture {
protected:
    void SetUp() override
    {
        // The base creates the service that the routes are added to, so it has to run first.
        RouterFixture::SetUp();
        ASSERT_TRUE(service_->createRoute(RequestMethod::POST, L"/kv/v1/body", Yx::JsonBodyHandler(describeBody),
                                          kavenOnly(), Yx::LOGGING_OFF));
        ASSERT_TRUE(service_->createRoute(RequestMethod::GET, L"/kv/v1/body", Yx::JsonBodyHandler(describeBody),
                                          kavenOnly(), Yx::LOGGING_OFF));
        // Started here, after both registrations, so the tests themselves only send requests.
        startServer();
    }
};

TEST_F(BodyRouteTest, AcceptedBodiesReachTheHandler)
{
    struct Case {
        const char* contentType;
        std::string body;
        const char* kind;
    };
    // An empty body and the literal null both arrive as null. The rows with notes show that
    // comments are accepted before, inside and after the value; a // comment needs the newline to
    // end it, or it would swallow the rest.
    const Case cases[] = {
        {"application/json", "{\"A\": 1}", "object"},
        {"application/json; charset=utf-8", "{\"A\": 1}", "object"},
        {"text/plain;charset=utf-8", "{\"A\": 1}", "object"},
        {"text/plain", "", "null"},
        {"application/json", "null", "null"},
        {"application/json", "[]", "array"},
        {"application/json", "[1, \"two\"]", "array"},
        {"application/json", "// leading note\n{\"A\": 1}", "object"},
        {"application/json", "/* note */ {\"A\": 1}", "object"},
        {"application/json", "{\"A\": 1 /* inner */, \"B\": [2] // trailing\n}", "object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " | " + c.body);
        const auto r = request("POST", "/kv/v1/body", c.body, {std::string("Content-Type: ") + c.contentType});
        ASSERT_EQ(r.status, 200) << r.body;
        // The handler echoes its body: the reply must stay valid JSON, comments or not.
        const Json::Value reply = r.json();
        ASSERT_TRUE(reply.isObject()) << r.body;
        EXPECT_EQ(reply["Kind"].asString(), c.kind);
        // Every object in the table has A = 1, so a lost or damaged body shows up here.
        if (std::string(c.kind) == "object") {
            EXPECT_EQ(reply["Body"]["A"].asInt(), 1);
        }
        // An empty array has to stay an array and must not turn into null on the way through the
        // handler.
        if (c.body == "[]") {
            EXPECT_EQ(reply["Body"], Json::Value(Json::arrayValue));
        }
    }
}

TEST_F(BodyRouteTest, BodiesThatAreNotNullObjectOrArrayAre400)
{
    // The first five are complete JSON values of a kind that is not accepted, the next three are
    // malformed. The last has matching brackets, so only its depth of 5000 can be the reason for
    // refusing it.
    const std::string cases[] = {
        "42", "-1.5", "\"text\"", "true", "false", "{\"A\": ", "not json", "{\"A\" 1}",
        std::string(5000, '[') + std::string(5000, ']'), // deeper than the reader allows
    };
    for (const std::string& body : cases) {
        // Shortened because the nested case is 10000 characters long.
        SCOPED_TRACE(body.substr(0, 20));
        const auto r = request("POST", "/kv/v1/body", body, {"Content-Type: application/json"});
        ASSERT_EQ(r.status, 400);
        Json::Value cause(Json::objectValue);
        cause["Type"] = "InvalidValueError";
        // The whole object is compared, so an additional member such as Name would fail too.
        EXPECT_EQ(r.json()["Cause"], cause) << "no key to name, no cause: " << r.body;
    }
}

TEST_F(BodyRouteTest, OtherContentTypesAre415ListingTheAcceptedOnes)
{
    // Matching is case-sensitive, so the upper-case and mixed-case spellings of accepted types are
    // refused. The body sent with them is a valid object, which leaves the content type as the
    // only reason.
    const std::vector<std::string> headers[] = {
        {"Content-Type: application/xml"},
        {"Content-Type: APPLICATION/JSON"},
        {"Content-Type: Text/Plain"},
        {"Content-Type:"},
    };
    // Arrays compare element by element, so the order of the two types in the reply matters as
    // well.
    Json::Value accepted(Json::arrayValue);
    accepted.append("text/plain");
    accepted.append("application/json");
    for (const auto& h : headers) {
        SCOPED_TRACE(h[0]);
        const auto r = request("POST", "/kv/v1/body", "{}", h);
        ASSERT_EQ(r.status, 415);
        EXPECT_EQ(r.json()["Accepted"], accepted);
    }
    // A body route called without a body or content type is refused the same way.
    const auto get = request("GET", "/kv/v1/body");
    // An empty body alone would be fine, since text/plain with no body is accepted as null above.
    // The absent content type is what causes the refusal.
    EXPECT_EQ(get.status, 415);
    EXPECT_EQ(get.json()["Accepted"], accepted);
}

TEST(JsonBodyParseTest, ParseAndContentTypeFunctions)
{
    const auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // Starts as 7 to show that parsing empty input succeeds and overwrites the old value with
    // null.
    Json::Value v(7);
    EXPECT_TRUE(Yx::RestrictedRouter::parseJsonBody({}, v));
    EXPECT_TRUE(v.isNull());
    EXPECT_TRUE(Yx::RestrictedRouter::parseJsonBody(bytes("{\"A\":[1]}"), v));
    EXPECT_EQ(v["A"][0].asInt(), 1);
    v = Json::Value(7);
    EXPECT_FALSE(Yx::RestrictedRouter::parseJsonBody(bytes("7"), v));
    // The brackets are never closed and nest 100000 deep. The call has to return false and not let
    // an exception out or exhaust the stack.
    EXPECT_FALSE(Yx::RestrictedRouter::parseJsonBody(bytes(std::string(100000, '[')), v));

    // The type is found although other text precedes it, so it need not stand at the start of the
    // header value.
    EXPECT_TRUE(Yx::RestrictedRouter::isAcceptedJsonContentType("x; application/json"));
    EXPECT_TRUE(Yx::RestrictedRouter::isAcceptedJsonContentType("text/plain"));
    EXPECT_FALSE(Yx::RestrictedRouter::isAcceptedJsonContentType("text/html"));
    EXPECT_FALSE(Yx::RestrictedRouter::isAcceptedJsonContentType(""));
}

} // namespace

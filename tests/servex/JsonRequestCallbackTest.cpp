/*
 * Checks that a JSON adapter around a request writes its replies through to that request and
 * passes the other calls on unchanged. A recording fake stands in for the wrapped request: each
 * test builds the fake first, wraps it by reference, calls the wrapper, then inspects what the
 * fake has stored. The fake must therefore outlive its wrappers. Expected JSON comes from one
 * shared sample value, compared either as parsed data, where layout is irrelevant, or byte for
 * byte, where it is the point.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "Host/base/Json.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"

namespace {

// A request that records what reaches it.
class FakeRequest : public Reqhub::RequestCallback {
public:
    struct Sent {
        Reqhub::StatusCode status{};
        std::string body;
        std::string contentType;
    };

    void sendResponse(Reqhub::StatusCode status, const std::vector<uint8_t>& body,
                      const std::string& contentType) override
    {
        // Copying by iterator range keeps zero bytes, so a binary body can be compared in full.
        responses.push_back({status, std::string(body.begin(), body.end()), contentType});
    }
    void sendProgress(const std::vector<uint8_t>& body, const std::string& contentType) override
    {
        // Progress carries no status of its own; OK only fills the field so that both lists can
        // share one element type.
        progress.push_back({Reqhub::StatusCode::OK, std::string(body.begin(), body.end()), contentType});
    }
    bool supportsProgressAndCanceling() const override { return supportsProgress; }
    bool isCanceled() const override { return canceled; }
    std::string getRoute() const override { return "/kv/v1/things/abc"; }
    Reqhub::ParameterMap getRouteParameters() const override { return routeParameters; }
    Reqhub::TransportMethod getTransport() const override { return Reqhub::TransportMethod::WEBSOCKET; }
    std::string getQuery() const override { return "a=%20b"; }
    Reqhub::ParameterMap getQueryParameters(bool decode) const override
    {
        lastDecode = decode;
        // The two answers differ, so a wrapper that dropped or inverted the flag would be noticed:
        // the raw text %20b decodes to a space followed by b.
        return decode ? Reqhub::ParameterMap{{"a", " b"}} : Reqhub::ParameterMap{{"a", "%20b"}};
    }
    void setResponseHeader(Reqhub::ResponseHeaderField field, const std::string& value) override
    {
        headersSet.emplace_back(field, value);
    }
    std::string getRequestHeader(Reqhub::RequestHeaderField field) const override
    {
        // A single field has a value, which shows whether the wrapper hands on the field it was
        // asked for.
        return field == Reqhub::RequestHeaderField::IfNoneMatch ? "\"123\"" : "";
    }

    std::vector<Sent> responses;
    std::vector<Sent> progress;
    std::vector<std::pair<Reqhub::ResponseHeaderField, std::string>> headersSet;
    Reqhub::ParameterMap routeParameters;
    bool supportsProgress = false;
    bool canceled = false;
    // Mutable because the query getter that records it is const.
    mutable bool lastDecode = false;
};

// Mixes a boolean with an array of a number and a string, giving nested content that styled output
// has to break over several lines.
Json::Value sample()
{
    Json::Value v(Json::objectValue);
    v["IsLoaded"] = true;
    v["Items"].append(1);
    v["Items"].append("two");
    return v;
}

Json::Value parse(const std::string& text)
{
    Json::Value v;
    // A parse failure is recorded with the offending text but does not stop the caller, which goes
    // on with whatever value is left.
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

TEST(JsonRequestCallbackTest, JsonReplyKeepsStatusAndIsApplicationJson)
{
    const Reqhub::StatusCode statuses[] = {Reqhub::StatusCode::OK, Reqhub::StatusCode::Accepted,
                                           Reqhub::StatusCode::NotModified, Reqhub::StatusCode::BadRequest,
                                           Reqhub::StatusCode::InternalServerError};
    for (Reqhub::StatusCode status : statuses) {
        // A fresh request for each status keeps the expected count at one on each pass.
        FakeRequest raw;
        Yx::JsonRequestCallback request(raw);
        request.sendResponse(status, sample());
        ASSERT_EQ(raw.responses.size(), 1u);
        EXPECT_EQ(raw.responses[0].status, status);
        EXPECT_EQ(raw.responses[0].contentType, "application/json");
        // Comparing parsed values leaves the layout out of this test; the next one covers it.
        EXPECT_EQ(parse(raw.responses[0].body), sample());
    }
}

TEST(JsonRequestCallbackTest, CompactByDefaultAndStyledOnRequest)
{
    FakeRequest raw;
    Yx::JsonRequestCallback request(raw);
    EXPECT_FALSE(request.getStyledJson());
    request.sendResponse(Reqhub::StatusCode::OK, sample());
    request.sendProgress(sample());
    // The switch takes effect on a wrapper already in use: index 0 of both lists was sent before
    // it, index 1 after it.
    request.setStyledJson(true);
    request.sendResponse(Reqhub::StatusCode::OK, sample());
    request.sendProgress(sample());

    const auto compact = Yx::JsonToVector(sample(), false);
    const auto styled = Yx::JsonToVector(sample(), true);
    ASSERT_EQ(raw.responses.size(), 2u);
    ASSERT_EQ(raw.progress.size(), 2u);
    EXPECT_EQ(raw.responses[0].body, std::string(compact.begin(), compact.end()));
    EXPECT_EQ(raw.progress[0].body, std::string(compact.begin(), compact.end()));
    EXPECT_EQ(raw.responses[1].body, std::string(styled.begin(), styled.end()));
    EXPECT_EQ(raw.progress[1].body, std::string(styled.begin(), styled.end()));
    // The expected bytes above come from the project's own converter, so these two lines check the
    // layout independently: no line break at all when compact, an indented line when styled.
    EXPECT_EQ(raw.responses[0].body.find('\n'), std::string::npos);
    EXPECT_NE(raw.responses[1].body.find("\n   "), std::string::npos);
    EXPECT_EQ(raw.progress[0].contentType, "application/json");
    EXPECT_EQ(raw.progress[1].contentType, "application/json");
}

TEST(JsonRequestCallbackTest, RequestOperationsAreForwarded)
{
    FakeRequest raw;
    raw.routeParameters = {{"uuid", "abc"}};
    raw.supportsProgress = true;
    raw.canceled = true;
    Yx::JsonRequestCallback request(raw);

    EXPECT_EQ(request.getRoute(), "/kv/v1/things/abc");
    EXPECT_EQ(request.getRouteParameters(), raw.routeParameters);
    EXPECT_EQ(request.getQuery(), "a=%20b");
    EXPECT_EQ(request.getQueryParameters(true), (Reqhub::ParameterMap{{"a", " b"}}));
    // The flag starts out false, so asking for decoding first proves that true arrives, and the
    // second call proves that false does too.
    EXPECT_TRUE(raw.lastDecode);
    EXPECT_EQ(request.getQueryParameters(false), (Reqhub::ParameterMap{{"a", "%20b"}}));
    EXPECT_FALSE(raw.lastDecode);
    EXPECT_EQ(request.getTransport(), Reqhub::TransportMethod::WEBSOCKET);
    EXPECT_TRUE(request.supportsProgressAndCanceling());
    EXPECT_TRUE(request.isCanceled());
    EXPECT_EQ(request.getRequestHeader(Reqhub::RequestHeaderField::IfNoneMatch), "\"123\"");
    EXPECT_EQ(request.getRequestHeader(Reqhub::RequestHeaderField::Accept), "");

    request.setResponseHeader(Reqhub::ResponseHeaderField::ETag, "\"9\"");
    ASSERT_EQ(raw.headersSet.size(), 1u);
    EXPECT_EQ(raw.headersSet[0].first, Reqhub::ResponseHeaderField::ETag);
    EXPECT_EQ(raw.headersSet[0].second, "\"9\"");

    FakeRequest empty;
    EXPECT_TRUE(Yx::JsonRequestCallback(empty).getRouteParameters().empty());

    // Holds a zero byte and one that is not valid UTF-8, so treating the body as text or as a C
    // string would alter it.
    const std::vector<uint8_t> bytes = {0xff, 0x00, 0x01};
    request.sendResponse(Reqhub::StatusCode::OK, bytes, "image/png");
    ASSERT_EQ(raw.responses.size(), 1u);
    EXPECT_EQ(raw.responses[0].body, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(raw.responses[0].contentType, "image/png");
}

TEST(JsonRequestCallbackTest, ErrorAndTextRepliesGoThroughTheWrappedRequest)
{
    FakeRequest raw;
    Yx::JsonRequestCallback request(raw);
    request.sendResponse(Reqhub::BadRequestError(std::make_unique<Yx::InvalidValueError>("Uuid")));
    request.sendResponse(Reqhub::StatusCode::NotFound, std::string("gone"));
    request.sendProgress(std::string("half"));

    ASSERT_EQ(raw.responses.size(), 2u);
    EXPECT_EQ(raw.responses[0].status, Reqhub::StatusCode::BadRequest);
    // Position 0 means the type starts with this text; anything that follows it is accepted.
    EXPECT_EQ(raw.responses[0].contentType.find("application/json"), 0u);
    const Json::Value error = parse(raw.responses[0].body);
    // The error passed in as the cause appears as a nested object, with its own type and the name
    // of the offending element.
    EXPECT_EQ(error["Cause"]["Type"].asString(), "InvalidValueError");
    EXPECT_EQ(error["Cause"]["Name"].asString(), "Uuid");
    EXPECT_EQ(raw.responses[1].status, Reqhub::StatusCode::NotFound);
    EXPECT_EQ(raw.responses[1].body, "gone");
    ASSERT_EQ(raw.progress.size(), 1u);
    EXPECT_EQ(raw.progress[0].body, "half");
}

TEST(JsonRequestCallbackTest, CopiesSendThroughTheSameRequest)
{
    FakeRequest raw;
    Yx::JsonRequestCallback original(raw);
    // Set before copying, so the checks below show that the copy and the moved-to wrapper both
    // take the setting over.
    original.setStyledJson(true);
    {
        Yx::JsonRequestCallback copy(original);
        EXPECT_TRUE(copy.getStyledJson());
        copy.sendResponse(Reqhub::StatusCode::Accepted, sample());
        Yx::JsonRequestCallback moved(std::move(copy));
        EXPECT_TRUE(moved.getStyledJson());
        moved.sendProgress(Json::Value(Json::arrayValue));
    }
    // Destroying the copies neither answered nor ended anything on the request.
    ASSERT_EQ(raw.responses.size(), 1u);
    // One reply and one progress message are exactly what the block sent, so an extra message from
    // a destructor would break these counts.
    ASSERT_EQ(raw.progress.size(), 1u);
    const auto styled = Yx::JsonToVector(sample(), true);
    EXPECT_EQ(raw.responses[0].status, Reqhub::StatusCode::Accepted);
    EXPECT_EQ(raw.responses[0].body, std::string(styled.begin(), styled.end()));

    // The original still reaches the request after its copies are gone, bringing the count from
    // one to two.
    original.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
    EXPECT_EQ(raw.responses.size(), 2u);
}

} // namespace

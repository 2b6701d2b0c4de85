/*
 * Checks error objects, the request callback's convenience overloads, the echo handler, the owning
 * byte buffer and websocket sending without a server. A recording callback takes the place of the
 * transport: code under test replies to it, and the test then reads the recorded entries in call
 * order. The websocket test works the same way with a sink that collects frames. Each test builds
 * its own objects, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Reqhub/EchoHandler.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/RequestCallback.h"
#include "Reqhub/Websocket.h"

using namespace Reqhub;

namespace {

// Records what reaches the two byte-body virtuals.
class RecordingRequest : public RequestCallback {
public:
    // Replies and progress share one list so that their relative order is kept; the flag tells
    // them apart.
    struct Sent {
        bool progress;
        unsigned status;
        std::string body;
        std::string contentType;
    };
    std::vector<Sent> sent;

    // Overriding one overload hides the base's others of the same name. Without the using
    // declarations below, sendResponse(ForbiddenError()) would not compile. The iterator range
    // keeps zero bytes in the body.
    void sendResponse(StatusCode status, const std::vector<uint8_t>& body, const std::string& ct) override
    {
        sent.push_back({false, static_cast<unsigned>(status), std::string(body.begin(), body.end()), ct});
    }
    // Progress carries no status, so 0 is stored as a filler.
    void sendProgress(const std::vector<uint8_t>& body, const std::string& ct) override
    {
        sent.push_back({true, 0, std::string(body.begin(), body.end()), ct});
    }
    using RequestCallback::sendProgress;
    using RequestCallback::sendResponse;
    bool supportsProgressAndCanceling() const override { return true; }
    bool isCanceled() const override { return false; }
    std::string getRoute() const override { return "/"; }
    ParameterMap getRouteParameters() const override { return {}; }
    TransportMethod getTransport() const override { return TransportMethod::HTTP; }
    std::string getQuery() const override { return ""; }
    ParameterMap getQueryParameters(bool) const override { return {}; }
    void setResponseHeader(ResponseHeaderField, const std::string&) override {}
    std::string getRequestHeader(RequestHeaderField) const override { return ""; }
};

} // namespace

TEST(HttpErrors, JsonOfEachClass)
{
    // Takes the base by reference, so passing a derived error doesn't slice it. The result is a
    // value that outlives the temporary error.
    auto json = [](const HttpError& e) { return e.toJson(); };
    auto bad = json(BadRequestError(std::make_unique<Yx::InvalidValueError>("x")));
    EXPECT_EQ(bad["Type"], "BadRequestError");
    EXPECT_EQ(bad["Status"], 400);
    EXPECT_EQ(bad["Cause"]["Type"], "InvalidValueError");
    EXPECT_EQ(bad["Cause"]["Name"], "x");

    auto notFound = json(NotFoundError());
    EXPECT_EQ(notFound["Type"], "NotFoundError");
    EXPECT_EQ(notFound["Status"], 404);
    // Asked with isMember, because indexing a missing key of a non-const Json::Value adds it as
    // null.
    EXPECT_FALSE(notFound.isMember("Cause"));

    auto internal = json(InternalServerError(std::make_unique<Yx::UnexpectedError>("SITE")));
    EXPECT_EQ(internal["Type"], "InternalServerError");
    EXPECT_EQ(internal["Status"], 500);
    EXPECT_EQ(internal["Cause"]["Id"], "SITE");

    EXPECT_EQ(json(UnauthorizedError())["Status"], 401);
    EXPECT_EQ(json(UnauthorizedError())["Type"], "UnauthorizedError");
    EXPECT_EQ(json(ForbiddenError())["Status"], 403);
    EXPECT_EQ(json(ForbiddenError())["Type"], "ForbiddenError");

    UnsupportedMediaTypeError media({"text/plain", "application/json"});
    auto m = json(media);
    EXPECT_EQ(m["Type"], "UnsupportedMediaTypeError");
    EXPECT_EQ(m["Status"], 415);
    ASSERT_TRUE(m["Accepted"].isArray());
    EXPECT_EQ(m["Accepted"][0], "text/plain");
    EXPECT_EQ(m["Accepted"][1], "application/json");
    EXPECT_EQ(media.getStatusCode(), StatusCode::UnsupportedMediaType);
}

// The error and text overloads must end in the byte overloads: ForbiddenError becomes status 403
// with its JSON as body, and plain text gets a UTF-8 text content type.
TEST(RequestCallbackBase, WritesThroughTheByteVirtuals)
{
    RecordingRequest request;
    request.sendResponse(ForbiddenError());
    request.sendResponse(StatusCode::Accepted, std::string("hello"));
    request.sendProgress(std::string("half"));
    ASSERT_EQ(request.sent.size(), 3u);
    EXPECT_EQ(request.sent[0].status, 403u);
    // Compared as exact text: no whitespace, Status before Type, no line break at the end.
    EXPECT_EQ(request.sent[0].body, R"({"Status":403,"Type":"ForbiddenError"})");
    EXPECT_EQ(request.sent[0].contentType, "application/json");
    EXPECT_EQ(request.sent[1].status, 202u);
    EXPECT_EQ(request.sent[1].body, "hello");
    EXPECT_EQ(request.sent[1].contentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(request.sent[2].progress);
    EXPECT_EQ(request.sent[2].body, "half");
    EXPECT_EQ(request.sent[2].contentType, "text/plain; charset=utf-8");
}

TEST(EchoHandler, EchoesBodyAndType)
{
    RecordingRequest request;
    EchoHandler::processAll(request, {1, 2, 3}, "image/png");
    // An empty content type falls back to application/octet-stream.
    EchoHandler::processAll(request, {}, "");
    ASSERT_EQ(request.sent.size(), 2u);
    EXPECT_EQ(request.sent[0].body, std::string("\1\2\3"));
    EXPECT_EQ(request.sent[0].contentType, "image/png");
    EXPECT_EQ(request.sent[1].contentType, "application/octet-stream");
}

TEST(Data, NullBufferOnlyWithSizeZero)
{
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
    try {
        Data bad(nullptr, [](uint8_t*) {}, 3);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Nullptr only allowed, if size is zero.");
    }
    // The cast gives the null a pointer type, which selects the constructor taking pointer and
    // size.
    EXPECT_THROW(Data(static_cast<const uint8_t*>(nullptr), 1), std::logic_error);
    Data empty(nullptr, nullptr, 0);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(Data, OwnsAndMoves)
{
    // Declared outside the block because the deleter captures it by reference and runs at the
    // closing brace.
    int deleted = 0;
    {
        auto* buffer = new uint8_t[4]{1, 2, 3, 4};
        Data a(buffer, [&deleted](uint8_t* p) { ++deleted; delete[] p; }, 4);
        Data b(std::move(a));
        // Reading a after the move is intended: a moved-from buffer must be empty and null.
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_EQ(b.size(), 4u);
        EXPECT_EQ(b.get()[3], 4);
        Data c(std::vector<uint8_t>{9, 8});
        // Replaces c's own two bytes. The four-byte buffer has now gone from a to b to c without
        // its deleter running; only c's destruction may run it, once.
        c = std::move(b);
        EXPECT_EQ(c.size(), 4u);
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(WebsocketHandlerSend, GoesThroughSinkAndIsDroppedWithout)
{
    struct Sink : WebsocketSink {
        std::vector<std::string> frames;
        void sendText(std::string&& text) override { frames.push_back("T:" + text); }
        // Copies by length, so a frame with zero bytes would be kept whole.
        void sendBinary(Data&& data) override
        {
            frames.push_back("B:" + std::string(reinterpret_cast<const char*>(data.get()), data.size()));
        }
    };
    struct Handler : WebsocketHandler {
        void onConnect(RequestParameters&&) override {}
        void onDisconnect() override {}
        void onReceive(std::string&&) override {}
        void onReceive(Data&&) override {}
    };
    Handler handler;
    handler.send(std::string("dropped")); // no sink yet: nothing happens
    // The test keeps its own reference, so the frames can still be read after the handler lets go
    // of the sink.
    auto sink = std::make_shared<Sink>();
    handler.attachSink(sink);
    handler.send(std::string("hi"));
    handler.send(Data(std::vector<uint8_t>{'x', 'y'}));
    handler.attachSink(nullptr);
    handler.send(std::string("after"));
    // Comparing the whole list also proves that "dropped" was not queued for a later sink and that
    // "after" went nowhere.
    EXPECT_EQ(sink->frames, (std::vector<std::string>{"T:hi", "B:xy"}));
}

/*
 * Runs a live HTTP server and checks it from the client side: routing, error replies, progress
 * streams, cancelling, limits, timeouts and shutdown. A typical test adds handlers to the
 * fixture's router, starts the server, sends requests through an HTTP client or a raw socket and
 * compares the replies. Handlers run on the server's threads, so the values they report back are
 * atomics or are guarded by a mutex. Many handlers capture locals of the test by reference, so
 * those locals have to outlive the handler's last use of them.
 */
#include "reqhub/ServerFixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Reqhub/HttpError.h"

using namespace reqhubtest;
using Reqhub::RequestCallback;
using Reqhub::RequestMethod;
using Reqhub::StatusCode;
using testsupport::HttpClient;
using testsupport::httpRequest;

namespace {

// Smallest useful handler: ignores its input and replies through the text overload, which is where
// the content type checked in the first test comes from.
void ok(RequestCallback& request, const std::vector<uint8_t>&, const std::string&)
{
    request.sendResponse(StatusCode::OK, std::string("ok"));
}

// Raw socket client for what curl won't send (stalled or malformed requests).
class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        // This overload throws if the connection fails, which ends the test at once.
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    // asio's write loops until the whole text is sent, or throws.
    void send(const std::string& text) { boost::asio::write(socket_, boost::asio::buffer(text)); }
    // Reads until the server closes; returns what arrived.
    std::string readToEnd()
    {
        // There is no timeout here: the call blocks until the server closes. Use it only where the
        // server will do so, as after "Connection: close", a malformed request or an idle timeout.
        std::string all;
        boost::system::error_code ec;
        char buffer[4096];
        while (true) {
            // The end of the stream arrives as an error code, with n being 0, so appending before
            // the check is harmless. A reset connection ends the loop in the same way.
            size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
            all.append(buffer, n);
            if (ec)
                return all;
        }
    }

private:
    // Must stay declared before the socket: members are built in this order and destroyed in
    // reverse, and the socket needs its context for its whole life.
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_{ioc_};
};

} // namespace

TEST_F(ServerTest, KeepAliveReusesOneConnection)
{
    get("/hello", ok);
    start();
    HttpClient client;
    for (int i = 0; i < 5; ++i) {
        auto response = client.request("GET", url("/hello"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "ok");
        EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    }
    // Five requests, one connection. The next line confirms it from the server's side, while the
    // client is still alive and holds the connection open.
    EXPECT_EQ(client.connectionsOpened(), 1);
    EXPECT_EQ(stats()["OpenConnections"].asInt(), 1);
}

// A path without any route gives 404; a known path with an unregistered method gives 405 and lists
// the methods that would work.
TEST_F(ServerTest, UnknownPathIs404AndWrongMethodIs405WithAllow)
{
    get("/thing", ok);
    router->add(RequestMethod::PUT, "/thing", ok);
    router->add(RequestMethod::POST, "/other", ok);
    start();

    auto missing = httpRequest("GET", url("/nothing/here"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["Type"], "NotFoundError");

    auto wrong = httpRequest("DELETE", url("/thing"));
    EXPECT_EQ(wrong.status, 405);
    // Only methods of this very path are listed: POST belongs to /other and must not show up here.
    EXPECT_EQ(wrong.header("allow"), "GET, PUT");
    EXPECT_EQ(httpRequest("GET", url("/other")).header("allow"), "POST");
    EXPECT_EQ(httpRequest("PUT", url("/thing"), "x").status, 200);
    // A trailing slash is another path.
    EXPECT_EQ(httpRequest("GET", url("/thing/")).status, 404);
}

// A handler that throws and one that returns without replying both lead to a 500 with a JSON body,
// and neither may cost the client its connection.
TEST_F(ServerTest, HandlerFailuresBecome500AndTheServerGoesOn)
{
    get("/throws", [](RequestCallback&, const std::vector<uint8_t>&, const std::string&) {
        throw std::runtime_error("boom");
    });
    get("/silent", [](RequestCallback&, const std::vector<uint8_t>&, const std::string&) {});
    get("/twice", [](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        // The first reply wins: the client gets 202 with "first", the second reply is ignored, and
        // the exception after it no longer turns into a 500.
        request.sendResponse(StatusCode::Accepted, std::string("first"));
        request.sendResponse(StatusCode::OK, std::string("second"));
        throw std::runtime_error("after the reply");
    });
    get("/ok", ok);
    start();

    HttpClient client;
    for (const char* path : {"/throws", "/silent"}) {
        auto response = client.request("GET", url(path));
        EXPECT_EQ(response.status, 500) << path;
        auto json = response.json();
        EXPECT_EQ(json["Type"], "InternalServerError") << path;
        EXPECT_EQ(json["Cause"]["Type"], "UnexpectedError") << path;
        EXPECT_EQ(json["Cause"]["Id"].asString().size(), 36u) << path;
        // Sent on the same connection straight after the failure, to show that the reply before it
        // was complete and correctly delimited.
        EXPECT_EQ(client.request("GET", url("/ok")).status, 200);
    }
    auto twice = client.request("GET", url("/twice"));
    EXPECT_EQ(twice.status, 202);
    EXPECT_EQ(twice.body, "first");
    EXPECT_EQ(client.request("GET", url("/ok")).body, "ok");
    // Covers all six requests above, failures included.
    EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST_F(ServerTest, RequestDetailsReachTheHandler)
{
    // Filled on a server thread and read on the test's thread; both sides take the mutex.
    Json::Value seen;
    std::mutex mutex;
    router->add(RequestMethod::POST, "/items/{id}/parts/{part}",
                [&](RequestCallback& request, const std::vector<uint8_t>& body, const std::string& contentType) {
                    std::lock_guard<std::mutex> lock(mutex);
                    for (const auto& [k, v] : request.getRouteParameters())
                        seen["route"][k] = v;
                    for (const auto& [k, v] : request.getQueryParameters(true))
                        seen["decoded"][k] = v;
                    for (const auto& [k, v] : request.getQueryParameters(false))
                        seen["raw"][k] = v;
                    seen["query"] = request.getQuery();
                    seen["path"] = request.getRoute();
                    seen["body"] = std::string(body.begin(), body.end());
                    seen["contentType"] = contentType;
                    seen["header"] = request.getRequestHeader(Reqhub::RequestHeaderField::IfNoneMatch);
                    seen["transport"] = request.getTransport() == Reqhub::TransportMethod::HTTP;
                    seen["progress"] = request.supportsProgressAndCanceling();
                    request.setResponseHeader(Reqhub::ResponseHeaderField::ETag, "\"v1\"");
                    request.setResponseHeader(Reqhub::ResponseHeaderField::CacheControl, "max-age=60");
                    // Carriage return and line feed are each replaced by a space, which is why the
                    // expected location has two spaces in a row.
                    request.setResponseHeader(Reqhub::ResponseHeaderField::Location, "evil\r\nSet-Cookie: x=1");
                    request.sendResponse(StatusCode::Created, body, contentType);
                });
    start();

    // The query holds three cases: an escaped name with '+', a key without '=' and a value with an
    // escaped '&'.
    auto response = httpRequest("POST", url("/items/a%20b/parts/7?name=J%C3%BCrgen+M&flag&x=1%262"), "{\"k\":1}",
                                {"Content-Type: application/json; charset=utf-8", "If-None-Match: \"abc\""});
    // Stops here on failure, since the checks of what the handler saw make sense only if it ran to
    // its reply.
    ASSERT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "{\"k\":1}");
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.header("etag"), "\"v1\"");
    EXPECT_EQ(response.header("cache-control"), "max-age=60");
    // A header value can't start a header of its own.
    EXPECT_EQ(response.header("set-cookie"), "");
    EXPECT_EQ(response.header("location"), "evil  Set-Cookie: x=1");

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen["route"]["id"], "a%20b"); // route parameters as sent
    EXPECT_EQ(seen["route"]["part"], "7");
    // With decoding on, '+' becomes a space in query parameters, unlike in HttpHelper::urlDecode,
    // which keeps it.
    EXPECT_EQ(seen["decoded"]["name"], "J\xC3\xBCrgen M");
    // A missing member would read as null, which is not equal to an empty string, so this also
    // proves that the key was there.
    EXPECT_EQ(seen["decoded"]["flag"], "");
    // The query is split before it is decoded: "%26" turns into '&' inside the value and doesn't
    // start another parameter.
    EXPECT_EQ(seen["decoded"]["x"], "1&2");
    EXPECT_EQ(seen["raw"]["name"], "J%C3%BCrgen+M");
    EXPECT_EQ(seen["query"], "name=J%C3%BCrgen+M&flag&x=1%262");
    EXPECT_EQ(seen["path"], "/items/a%20b/parts/7");
    EXPECT_EQ(seen["body"], "{\"k\":1}");
    EXPECT_EQ(seen["contentType"], "application/json; charset=utf-8");
    EXPECT_EQ(seen["header"], "\"abc\"");
    EXPECT_EQ(seen["transport"], true);
    // False because the request had no X-Progress header.
    EXPECT_EQ(seen["progress"], false);
}

// A factory route takes any method and makes a handler object for each request it serves.
TEST_F(ServerTest, HandlerFactoryRouteServesEveryMethod)
{
    struct Handler : Reqhub::HttpHandler {
        void handle(RequestCallback& request, const std::vector<uint8_t>& body, const std::string&) override
        {
            // Returned by value, so this is a local copy and the non-const operator[] can be used
            // on it.
            auto params = request.getRouteParameters();
            request.sendResponse(StatusCode::OK, "factory " + params["name"] + " " +
                                                     std::string(body.begin(), body.end()));
        }
    };
    std::atomic<int> made{0};
    router->addFactory("/files/{name}", [&] {
        ++made;
        return std::make_unique<Handler>();
    });
    router->add(RequestMethod::GET, "/files/special", ok); // method routes come first
    start();
    EXPECT_EQ(httpRequest("PUT", url("/files/a.txt"), "data").body, "factory a.txt data");
    EXPECT_EQ(httpRequest("GET", url("/files/b")).body, "factory b ");
    EXPECT_EQ(httpRequest("GET", url("/files/special")).body, "ok");
    // Three requests but two handlers: /files/special went to the method route and never reached
    // the factory.
    EXPECT_EQ(made.load(), 2);
}

// Each handler waits until all three have arrived, which can only happen if three run at the same
// time. Run one after another, the first would wait out its five seconds and answer "alone".
TEST_F(ServerTest, HandlersRunConcurrentlyOnThePool)
{
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    get("/meet", [&](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        cv.notify_all();
        // Waiting releases the mutex, which lets the other handlers in to count themselves. The
        // predicate covers spurious wakeups and a notification sent before the wait began, and its
        // final value is the result.
        bool all = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 3; });
        // Released before the reply: once the clients have their replies the
        // test ends and the mutex on its stack is gone.
        lock.unlock();
        request.sendResponse(StatusCode::OK, std::string(all ? "met" : "alone"));
    });
    start();
    std::vector<std::thread> threads;
    // Sized in advance so that each thread writes to its own element and nothing is reallocated
    // meanwhile; no lock is needed.
    std::vector<std::string> bodies(3);
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { bodies[i] = httpRequest("GET", url("/meet")).body; });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bodies, (std::vector<std::string>{"met", "met", "met"}));
}

// A client that asks for progress gets one JSON object per line, with the real reply as the last
// line. The same handler serves both kinds of client without a branch of its own.
TEST_F(ServerTest, ProgressStreamsNdjsonLines)
{
    std::atomic<bool> supported{false};
    router->add(RequestMethod::POST, "/work",
                [&](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
                    supported = request.supportsProgressAndCanceling();
                    request.sendProgress(bytes("{\"Progress\":0.5}"), "application/json");
                    request.sendProgress(std::string("half way"));
                    // Neither text nor JSON, so the bytes travel as base64: 0, 1, 2, 255 become
                    // "AAEC/w==".
                    request.sendProgress(std::vector<uint8_t>{0, 1, 2, 255}, "application/octet-stream");
                    // Declared as JSON but doesn't parse. Embedding it as it is would break the
                    // line, so it goes out as base64 too.
                    request.sendProgress(bytes("not json"), "application/json");
                    // Set after progress has been sent. In the stream it appears in the last
                    // line's Headers object, in an ordinary reply as a normal header.
                    request.setResponseHeader(Reqhub::ResponseHeaderField::ETag, "\"7\"");
                    request.sendResponse(StatusCode::Accepted, bytes("{\"Done\":true}"), "application/json");
                    // Progress after the reply is dropped; the expected body below has no line for
                    // it.
                    request.sendProgress(std::string("too late"));
                });
    start();

    auto streamed = httpRequest("POST", url("/work"), "", {"X-Progress: 1"});
    EXPECT_TRUE(supported.load());
    // The stream itself is always 200 here; the handler's 202 is found in the Status of the last
    // line.
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.header("content-type"), "application/x-ndjson; charset=utf-8");
    EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");
    EXPECT_EQ(streamed.body,
              "{\"Type\":\"Progress\",\"ContentType\":\"application/json\",\"Body\":{\"Progress\":0.5}}\n"
              "{\"Type\":\"Progress\",\"ContentType\":\"text/plain; charset=utf-8\",\"Body\":\"half way\"}\n"
              "{\"Type\":\"Progress\",\"ContentType\":\"application/octet-stream\",\"Body\":\"AAEC/w==\","
              "\"Encoding\":\"base64\"}\n"
              "{\"Type\":\"Progress\",\"ContentType\":\"application/json\",\"Body\":\"bm90IGpzb24=\","
              "\"Encoding\":\"base64\"}\n"
              "{\"Type\":\"Response\",\"Status\":202,\"ContentType\":\"application/json\","
              "\"Headers\":{\"ETag\":\"\\\"7\\\"\"},\"Body\":{\"Done\":true}}\n");

    // Without the header the progress is dropped and the reply is ordinary.
    auto plain = httpRequest("POST", url("/work"), "");
    // The handler ran again and overwrote the flag, this time without the request header.
    EXPECT_FALSE(supported.load());
    EXPECT_EQ(plain.status, 202);
    EXPECT_EQ(plain.body, "{\"Done\":true}");
    EXPECT_EQ(plain.header("etag"), "\"7\"");

    // "true" asks for progress too, and a kept-alive connection goes on after a stream.
    HttpClient client;
    EXPECT_EQ(client.request("POST", url("/work"), "", {"X-Progress: true"}).status, 200);
    EXPECT_TRUE(supported.load());
    // An ordinary request after a stream on the same connection: it works only if the chunked body
    // was ended properly.
    EXPECT_EQ(client.request("POST", url("/work"), "").status, 202);
    EXPECT_EQ(client.connectionsOpened(), 1);
}

// A JSON reply nested deeper than the JSON reader's limit still reaches a
// client that asked for progress (base64, like any body that does not parse).
TEST_F(ServerTest, ProgressStreamCarriesDeeplyNestedJson)
{
    // Well-formed JSON of 3000 nested arrays, so its depth is the only obstacle to parsing it.
    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    router->add(RequestMethod::POST, "/deep",
                [&](RequestCallback& request, const std::vector<uint8_t>& body, const std::string&) {
                    request.sendProgress(body, "application/json");
                    request.sendResponse(StatusCode::OK, body, "application/json");
                });
    start();

    auto streamed = httpRequest("POST", url("/deep"), deep, {"X-Progress: 1", "Content-Type: application/json"}, 5000);
    ASSERT_EQ(streamed.status, 200);
    // Looks for fragments instead of the whole text, as the two encoded bodies are long.
    EXPECT_NE(streamed.body.find("\"Type\":\"Response\",\"Status\":200"), std::string::npos);
    EXPECT_NE(streamed.body.find("\"Encoding\":\"base64\""), std::string::npos);
}

TEST_F(ServerTest, CanceledOnceTheClientGoesAway)
{
    // Once as an ordinary request and once as a progress stream, since both must notice that the
    // client has gone.
    for (bool progress : {false, true}) {
        // Lives for one round only and is captured by reference, so the server has to be gone
        // before the round ends.
        std::atomic<int> state{0}; // 1 running, 2 saw the cancel, 3 timed out
        get("/long", [&](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
            state = 1;
            // The deadline keeps a missed cancel from blocking the handler forever; it then ends
            // with state 3.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (!request.isCanceled() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state = request.isCanceled() ? 2 : 3;
            request.sendResponse(StatusCode::OK, std::string("late"));
        });
        start();
        std::vector<std::string> headers;
        if (progress)
            headers.push_back("X-Progress: 1");
        // The last argument makes the client give up long before the handler's eight seconds are
        // over.
        auto response = httpRequest("GET", url("/long"), "", headers, 300);
        EXPECT_EQ(response.status, 0); // the client gave up
        EXPECT_TRUE(eventually([&] { return state.load() >= 2; }, std::chrono::seconds(5)));
        EXPECT_EQ(state.load(), 2) << "progress " << progress;
        // The server goes first, while state is still in scope. The fresh router then drops the
        // /long route, whose handler refers to this round's variable.
        server.reset();
        router = std::make_shared<TestRouter>();
    }
}

// Stopping must tell running handlers to cancel and then wait for them, instead of cutting them
// off or sitting out their deadline.
TEST_F(ServerTest, StopCancelsRunningHandlers)
{
    std::atomic<bool> running{false}, canceled{false};
    get("/long", [&](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        running = true;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!request.isCanceled() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        canceled = request.isCanceled();
        request.sendResponse(StatusCode::OK, std::string("late"));
    });
    start();
    // Needs its own thread, because the request blocks while the test goes on to stop the server.
    std::thread client([&] { httpRequest("GET", url("/long"), "", {}, 5000); });
    // Stopping before the handler has begun would test nothing, so wait for its flag first.
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    server->stopServer(); // waits for the handler
    // Can be read right away, without polling, because stopServer returns only after the handler
    // has finished.
    EXPECT_TRUE(canceled.load());
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->getPort(), 0);
    server->stopServer(); // again: nothing happens
    // The thread uses the fixture and must end before the test does.
    client.join();
}

// A stopped server that is kept stops listening at once: a client is
// refused instead of being accepted and left without an answer.
TEST_F(ServerTest, AStoppedServerNoLongerListens)
{
    get("/ok", ok);
    // Repeated, as a listener that closes slightly late might show up in only some of the rounds.
    for (int round = 0; round < 20; ++round) {
        start();
        // Read before stopping, since a stopped server reports port 0.
        const uint16_t port = server->getPort();
        ASSERT_NE(port, 0);
        server->stopServer();
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        // The overload with an error code doesn't throw, so the refusal can be compared as a
        // value. A connection that succeeds, or fails in another way, fails the test.
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        EXPECT_EQ(ec, boost::asio::error::connection_refused) << "round " << round << ": " << ec.message();
        server.reset();
    }
}

// Requests are served only if their Host names the local machine and their Origin, if there is
// one, is the server's own or is listed in the options.
TEST_F(ServerTest, ForeignHostAndOriginAreRefused)
{
    get("/ok", ok);
    Reqhub::ServerOptions options = defaultOptions();
    options.allowedOrigins = {"http://app.example"};
    start(options);
    // Taken after start, when the port is known; cases that name a port need the real one.
    const std::string p = std::to_string(port);
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    const Case cases[] = {
        {{}, 200},
        {{"Host: localhost:" + p}, 200},
        {{"Host: LOCALHOST"}, 200},
        {{"Host: 127.0.0.1"}, 200},
        {{"Host: 127.8.9.10:" + p}, 200},
        {{"Host: [::1]:" + p}, 200},
        {{"Host: evil.example"}, 403},
        {{"Host: evil.example:" + p}, 403},
        {{"Host: localhost.evil.example"}, 403},
        {{"Host: 128.0.0.1"}, 403},
        {{"Host: 127.0.0.1.evil"}, 403},
        {{"Host: 127.0.0.1:x"}, 403},
        {{"Host:"}, 400}, // HTTP/1.1 requires one
        {{"Origin: http://127.0.0.1:" + p}, 200},
        {{"Origin: http://localhost:" + p}, 200},
        {{"Origin: http://[::1]:" + p}, 200},
        {{"Origin: http://app.example"}, 200},
        {{"Origin: http://evil.example"}, 403},
        {{"Origin: http://127.0.0.1:1"}, 403},
        {{"Origin: https://127.0.0.1:" + p}, 403},
        {{"Origin: null"}, 403},
    };
    for (const auto& c : cases) {
        auto response = httpRequest("GET", url("/ok"), "", c.headers);
        // The header under test is printed to identify a failing case; the first case has none, so
        // the list is checked before it is indexed.
        EXPECT_EQ(response.status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
        if (c.status == 403) {
            EXPECT_EQ(response.json()["Type"], "ForbiddenError");
        }
    }
}

TEST_F(ServerTest, SizeCaps)
{
    router->add(RequestMethod::POST, "/up", [](RequestCallback& request, const std::vector<uint8_t>& body,
                                                 const std::string&) {
        // Replies with the size received, so a body that was cut short would be noticed even with
        // status 200.
        request.sendResponse(StatusCode::OK, std::to_string(body.size()));
    });
    Reqhub::ServerOptions options = defaultOptions();
    // The limit is inclusive: 1024 bytes pass and 1025 give 413.
    options.maxBodyBytes = 1024;
    options.maxHeaderBytes = 2048;
    start(options);

    EXPECT_EQ(httpRequest("POST", url("/up"), std::string(1024, 'a')).body, "1024");
    EXPECT_EQ(httpRequest("POST", url("/up"), std::string(1025, 'a')).status, 413);
    // An empty "Expect:" makes curl leave that header out, so it sends the body without first
    // waiting for the server's consent.
    EXPECT_EQ(httpRequest("POST", url("/up"), std::string(5000, 'a'), {"Expect:"}).status, 413);
    // A chunked body has no length up front; it is cut off while it is read.
    EXPECT_EQ(httpRequest("POST", url("/up"), std::string(5000, 'a'), {"Transfer-Encoding: chunked"}).status, 413);
    // The counterpart to the line above: chunked encoding itself is accepted as long as the total
    // stays within the limit.
    EXPECT_EQ(httpRequest("POST", url("/up"), std::string(100, 'a'), {"Transfer-Encoding: chunked"}).body, "100");
    // The header alone exceeds 2048 bytes, which has its own status, 431, apart from the 413 for
    // bodies.
    EXPECT_EQ(httpRequest("POST", url("/up"), "", {"X-Big: " + std::string(4000, 'h')}).status, 431);
    EXPECT_EQ(httpRequest("POST", url("/up"), "x").status, 200);
}

TEST_F(ServerTest, MalformedRequestIs400)
{
    start();
    RawClient client(port);
    // The third line has no colon, so it is not a header field. No route is needed, as parsing
    // fails before routing matters.
    client.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n");
    // rfind with position 0 matches only at the start, so this is a prefix test. That readToEnd
    // returns at all shows that the server closes the connection after the 400.
    EXPECT_EQ(client.readToEnd().rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(ServerTest, IdleAndStalledConnectionsTimeOut)
{
    get("/ok", ok);
    Reqhub::ServerOptions options = defaultOptions();
    options.idleTimeout = std::chrono::seconds(1);
    start(options);

    // Stays alive through the wait below, so it is the server that closes the idle connection and
    // not the client's destructor.
    HttpClient client;
    EXPECT_EQ(client.request("GET", url("/ok")).status, 200);
    EXPECT_EQ(stats()["OpenConnections"].asInt(), 1);
    // Four seconds leave room for slow machines with a timeout of one second.
    EXPECT_TRUE(eventually([&] { return stats()["OpenConnections"].asInt() == 0; }, std::chrono::seconds(4)));

    auto started = std::chrono::steady_clock::now();
    RawClient stalled(port);
    // The empty line that ends the headers is missing, so the server keeps waiting for the rest.
    stalled.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n"); // never finished
    // The connection is closed without an error reply; not a single byte arrives.
    EXPECT_EQ(stalled.readToEnd(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// The first handler is slow and the second instant. If replies were written as soon as they were
// ready, B would overtake A.
TEST_F(ServerTest, PipelinedRequestsAnswerInOrder)
{
    get("/a", [](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        request.sendResponse(StatusCode::OK, std::string("A"));
    });
    get("/b", [](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        request.sendResponse(StatusCode::OK, std::string("B"));
    });
    start();
    RawClient client(port);
    // Both requests go out in one write, before any reply. The second asks for the connection to
    // be closed, which is what lets readToEnd return.
    client.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string all = client.readToEnd();
    // Searches for the body together with the blank line before it, so a letter within the headers
    // can't match.
    auto a = all.find("\r\n\r\nA");
    auto b = all.find("\r\n\r\nB");
    ASSERT_NE(a, std::string::npos) << all;
    ASSERT_NE(b, std::string::npos) << all;
    EXPECT_LT(a, b);
}

// A server that can't bind its port is still a usable object: construction doesn't throw, and it
// reports that it isn't running.
TEST_F(ServerTest, PortInUseMeansNotRunning)
{
    start();
    Reqhub::HttpServer second(router, port, defaultOptions());
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.getPort(), 0);
    // With no server running, the notification is reported as not sent; stopping afterwards must
    // be harmless as well.
    EXPECT_FALSE(second.sendNotification("x", {}, "text/plain"));
    second.stopServer();
}

TEST_F(ServerTest, StatsCountRealThings)
{
    get("/ok", ok);
    start();
    auto before = stats();
    EXPECT_EQ(before["Port"].asInt(), port);
    EXPECT_EQ(before["Running"], true);
    EXPECT_EQ(before["Mounts"].asInt(), 0);
    EXPECT_EQ(before["WebsocketConnections"].asInt(), 0);
    EXPECT_EQ(before["NotificationClients"].asInt(), 0);
    // Kept as a baseline, so the test relies on the difference and not on the counter starting at
    // zero.
    const int requests = before["Requests"].asInt();

    HttpClient client;
    client.request("GET", url("/ok"));
    client.request("GET", url("/nope"));
    auto after = stats();
    // The 404 counts like the 200. The exact difference also means that reading the statistics
    // adds no request.
    EXPECT_EQ(after["Requests"].asInt(), requests + 2);
    EXPECT_EQ(after["OpenConnections"].asInt(), 1);

    server->stopServer();
    // The statistics can still be read once the server has stopped, and then show no open
    // connections.
    auto stopped = stats();
    EXPECT_EQ(stopped["Running"], false);
    EXPECT_EQ(stopped["OpenConnections"].asInt(), 0);
}

TEST_F(ServerTest, ExpectContinueGetsTheBodyThrough)
{
    router->add(RequestMethod::POST, "/up", [](RequestCallback& request, const std::vector<uint8_t>& body,
                                                 const std::string&) {
        request.sendResponse(StatusCode::OK, std::string(body.begin(), body.end()));
    });
    start();
    // The client announces the body and may hold it back until the server sends an interim 100.
    // The handler must still get the full body, and the client must see the final 200 and not the
    // interim status.
    auto response = httpRequest("POST", url("/up"), "payload", {"Expect: 100-continue"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "payload");
}

TEST_F(ServerTest, VerboseWritesOneAccessLinePerRequest)
{
    get("/ok", ok);
    Reqhub::ServerOptions options = defaultOptions();
    options.verbose = true;
    start(options);
    // Capturing starts after the server is up and covers just the two requests and the stop.
    testing::internal::CaptureStderr();
    httpRequest("GET", url("/ok?x=1"));
    httpRequest("GET", url("/missing"));
    // Stopped before the captured text is fetched, so that the server's threads have written their
    // lines by then.
    server->stopServer();
    const std::string log = testing::internal::GetCapturedStderr();
    // The access line holds the target as sent, query included.
    EXPECT_NE(log.find("GET /ok?x=1 -> 200"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /missing -> 404"), std::string::npos) << log;
}

TEST_F(ServerTest, LastReferenceDroppedOnAHandlerThread)
{
    // A handler that holds the server while the owner lets go of it: the
    // teardown must neither deadlock nor touch freed state.
    std::atomic<bool> released{false};
    std::atomic<bool> handlerDone{false};
    // A holder that is still empty here: the route needs something to capture before the server
    // exists, and the server is put into it further down.
    auto shared = std::make_shared<std::shared_ptr<Reqhub::HttpServer>>();
    get("/hold", [&, shared](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        std::shared_ptr<Reqhub::HttpServer> keep = *shared;
        // Empties the test's holder; from here on the handler's own copy is what keeps the server
        // alive.
        shared->reset();
        released = true;
        // Replies while the server still exists, before the last reference is given up.
        request.sendResponse(StatusCode::OK, std::string("held"));
        keep.reset(); // the last reference goes here, on a pool thread
        // Reached only if destroying the server from within one of its own handlers returns, so a
        // deadlock would leave it false.
        handlerDone = true;
    });
    *shared = std::make_shared<Reqhub::HttpServer>(router, 0, defaultOptions());
    ASSERT_TRUE((*shared)->isRunning());
    // This test creates the server itself instead of calling start(), so the fixture's port has to
    // be set by hand.
    port = (*shared)->getPort();
    auto response = httpRequest("GET", url("/hold"), "", {}, 3000);
    EXPECT_TRUE(eventually([&] { return handlerDone.load(); }));
    EXPECT_TRUE(released.load());
    // The port closes once the teardown has run.
    EXPECT_TRUE(eventually([&] { return httpRequest("GET", url("/hold"), "", {}, 500).status == 0; }));
}

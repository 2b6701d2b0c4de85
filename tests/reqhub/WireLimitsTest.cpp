// What a careless or hostile client can send over the wire, and the bounds
// the server keeps: header and trailer sizes, malformed framing, JSON bodies,
// connection counts and slow peers.

#include "reqhub/RawConnection.h"
#include "reqhub/ServerFixture.h"

using namespace reqhubtest;
using Reqhub::RequestCallback;
using Reqhub::RequestMethod;
using Reqhub::StatusCode;
using testsupport::httpRequest;

namespace {

// Replies 200 whatever it is sent, so any other status on a route that uses it was given by the
// server and not by this handler.
void ok(RequestCallback& request, const std::vector<uint8_t>&, const std::string&)
{
    request.sendResponse(StatusCode::OK, std::string("ok"));
}

// Reports how many body bytes reached the handler, which lets a test check that the body came
// through whole: "abc" is answered with "3".
void bodySize(RequestCallback& request, const std::vector<uint8_t>& body, const std::string&)
{
    request.sendResponse(StatusCode::OK, std::to_string(body.size()));
}

// The status of the first reply on a fresh connection, and whether the
// server closed the connection after it.
struct RawReply {
    // Stays 0 when the reply is empty or does not start as HTTP/1.x. No test expects 0, so a
    // missing reply fails the status comparison.
    int status = 0;
    std::string all;
    bool closed = false;
};

RawReply rawRequest(uint16_t port, const std::string& text)
{
    RawConnection connection(port);
    RawReply reply;
    connection.send(text);
    reply.all = connection.readToEnd(std::chrono::milliseconds(3000));
    reply.closed = connection.closedByServer();
    // In "HTTP/1.1 200 OK" the code takes up characters 9 to 11, so at least 12 characters are
    // needed before it can be cut out.
    if (reply.all.rfind("HTTP/1.", 0) == 0 && reply.all.size() >= 12)
        reply.status = std::stoi(reply.all.substr(9, 3));
    return reply;
}

// Puts `trailer` between the zero-size chunk and the closing blank line. Each trailer line must
// bring its own CRLF, because only the blank line is added here.
std::string chunkedPost(const std::string& trailer)
{
    return "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "5\r\nhello\r\n0\r\n" +
           trailer + "\r\n";
}

} // namespace

TEST_F(ServerTest, MalformedFramingAndHeadersAreRefused)
{
    router->add(RequestMethod::POST, "/up", bodySize);
    get("/ok", ok);
    Reqhub::ServerOptions options = defaultOptions();
    // Smaller than the 5000 characters of `big`, so one field or chunk extension built from it
    // passes the limit by itself.
    options.maxHeaderBytes = 4096;
    start(options);
    const std::string big(5000, 'x');
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"small trailer", chunkedPost("X-Sum: 1\r\n"), 200},
        {"trailer over the header limit", chunkedPost("X-Big: " + big + "\r\n"), 431},
        {"many trailer lines", chunkedPost([] {
             std::string lines;
             // No single line is long here, only their sum: 10 lines of 8 bytes, 90 of 9 and 400
             // of 10 make 4890 bytes, over the 4096 allowed.
             for (int i = 0; i < 500; ++i)
                 lines += "X-" + std::to_string(i) + ": v\r\n";
             return lines;
         }()),
         431},
        {"chunk extension over the header limit",
         "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=" + big + "\r\nhello\r\n0\r\n\r\n",
         431},
        {"coding that does not end in chunked",
         "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400},
        {"chunked before another coding",
         "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
        {"two Host headers", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
        {"two Origin headers",
         "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:1\r\nOrigin: http://evil.example\r\n\r\n",
         400},
        {"HTTP/1.1 without Host", "GET /ok HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /ok HTTP/1.0\r\n\r\n", 200},
        {"HTTP/1.0 with a foreign Host", "GET /ok HTTP/1.0\r\nHost: evil.example\r\n\r\n", 403},
    };
    for (const auto& c : cases) {
        const RawReply reply = rawRequest(port, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.all.substr(0, 200);
        // This holds for the 200 rows too: the small trailer request asks for the close, and
        // HTTP/1.0 closes by default. After a refusal the server closes unasked.
        EXPECT_TRUE(reply.closed) << c.name;
    }
}

TEST_F(ServerTest, ParserFailureIsAnsweredAndTheServerGoesOn)
{
    router->add(RequestMethod::POST, "/up", bodySize);
    Reqhub::ServerOptions options = defaultOptions();
    // Raised far above the 70000-byte trailer field, so that the 431 limit does not answer first
    // and the parser's own failure is reached.
    options.maxHeaderBytes = 1024 * 1024;
    start(options);
    // A trailer field longer than a message's fields can hold.
    const RawReply reply = rawRequest(port, chunkedPost("X-Huge: " + std::string(70000, 'x') + "\r\n"));
    EXPECT_EQ(reply.status, 400) << reply.all.substr(0, 200);
    EXPECT_TRUE(reply.closed);
    // A new request after the failure shows that only the one connection was lost.
    EXPECT_EQ(httpRequest("POST", url("/up"), "abc").body, "3");
}

TEST_F(ServerTest, HeadWithProgressHasNoBody)
{
    get("/ok", ok);
    // The handler passes the body "ok" for HEAD as well, so an empty rest after the header means
    // that the server held it back.
    router->add(RequestMethod::HEAD, "/ok", ok);
    start();
    const RawReply reply =
        rawRequest(port, "HEAD /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Progress: 1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    const size_t end = reply.all.find("\r\n\r\n");
    // Must stop the test here: with no blank line found, `end + 4` would wrap round to a small
    // offset.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(reply.all.substr(end + 4), "") << reply.all;
}

TEST_F(ServerTest, JsonRoutesHaveTheirOwnBodyCaps)
{
    router->add(RequestMethod::POST, "/json", bodySize);
    // Both routes share one handler, so this mark alone accounts for their different limits.
    router->markJsonBody("/json");
    router->add(RequestMethod::POST, "/raw", bodySize);
    Reqhub::ServerOptions options = defaultOptions();
    options.maxBodyBytes = 100000;
    options.maxJsonBodyBytes = 10000;
    options.maxJsonValues = 1000;
    start(options);
    // Builds an array that counts as `values` JSON values, itself included: 3 gives "[0,0]" and 1
    // gives "[]".
    auto array = [](size_t values) {
        std::string text = "[";
        for (size_t i = 1; i < values; ++i) // the array itself is a value
            text += i == 1 ? "0" : ",0";
        return text + "]";
    };
    // Grows a body to `size` bytes with spaces after its first character, leaving the value count
    // alone. array(10) is 19 bytes, so 9981 spaces bring it to 10000. `size` must not be below the
    // text's length, as the subtraction is unsigned.
    auto padded = [](std::string text, size_t size) {
        text.insert(1, size - text.size(), ' ');
        return text;
    };
    // At 9004 bytes it stays under the body cap, so only a count that took these commas for
    // separators could refuse it.
    const std::string strings = "[\"" + std::string(9000, ',') + "\"]"; // commas inside a string count nothing
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        std::vector<std::string> headers;
        long status;
    };
    // The nested row has 1001 arrays and not one comma, so brackets must count. In the comment
    // rows `substr(2)` drops the leading "[0", and the comment goes in before the remaining 1000
    // zeros. If its quote opened a string, the commas after it would be missed and the body
    // accepted.
    const Case cases[] = {
        {"JSON body at its cap", "/json", padded(array(10), 10000), {}, 200},
        {"JSON body over its cap", "/json", padded(array(10), 10001), {}, 413},
        {"chunked JSON body over its cap", "/json", padded(array(10), 10001), {"Transfer-Encoding: chunked"}, 413},
        {"raw body over the JSON cap", "/raw", std::string(50000, 'a'), {}, 200},
        {"raw body over its cap", "/raw", std::string(100001, 'a'), {}, 413},
        {"values at the bound", "/json", array(1000), {}, 200},
        {"values over the bound", "/json", array(1001), {}, 413},
        {"objects and arrays count", "/json", "[" + std::string(1000, '[') + std::string(1000, ']') + "]", {}, 413},
        {"commas in strings", "/json", strings, {}, 200},
        {"a quote in a comment", "/json", "[0 /* \" */" + array(1001).substr(2), {}, 413},
        {"a quote in a line comment", "/json", "[0 // \"\n" + array(1001).substr(2), {}, 413},
    };
    for (const auto& c : cases) {
        auto response = httpRequest("POST", url(c.path), c.body, c.headers);
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 413) {
            EXPECT_EQ(response.json()["Type"], "PayloadTooLargeError") << c.name;
        }
    }
}

TEST_F(ServerTest, ConnectionsBeyondTheCapGet503)
{
    get("/ok", ok);
    Reqhub::ServerOptions options = defaultOptions();
    options.maxConnections = 3;
    start(options);
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 3; ++i)
        open.push_back(std::make_unique<RawConnection>(port));
    // A connect can complete before the server has counted the connection, so the fourth must wait
    // until all three are seen.
    ASSERT_TRUE(eventually([&] { return stats()["OpenConnections"].asInt() == 3; }));

    const RawReply refused = rawRequest(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(refused.status, 503) << refused.all;
    EXPECT_TRUE(refused.closed);
    // The refused connection must not remain in the count, or refusals would use up the cap.
    EXPECT_EQ(stats()["OpenConnections"].asInt(), 3);

    open.pop_back();
    // Without this wait the next request could still find the cap reached and get 503.
    ASSERT_TRUE(eventually([&] { return stats()["OpenConnections"].asInt() == 2; }));
    EXPECT_EQ(httpRequest("GET", url("/ok")).status, 200);
}

TEST_F(ServerTest, AHeaderMustArriveInTime)
{
    get("/ok", ok);
    Reqhub::ServerOptions options = defaultOptions();
    options.headerTimeout = std::chrono::milliseconds(300);
    start(options);
    const auto started = std::chrono::steady_clock::now();
    RawConnection silent(port);
    RawConnection trickling(port);
    trickling.send("GET /ok HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Sent at half the time-out and still without the closing blank line.
    trickling.send("Host: 127.0.0.1\r\n"); // bytes still come, the header never ends
    EXPECT_EQ(silent.readToEnd(), "");
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_EQ(trickling.readToEnd(), "");
    EXPECT_TRUE(trickling.closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // A kept-alive connection may wait longer than that for its next request.
    testsupport::HttpClient client;
    EXPECT_EQ(client.request("GET", url("/ok")).status, 200);
    // Longer than the 300 ms header time-out, which therefore must not run between requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(client.request("GET", url("/ok")).status, 200);
    // Proves that the second request used the old connection; a quiet reconnect would also have
    // returned 200.
    EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST_F(ServerTest, ASlowSteadyDownloadIsNotCutOff)
{
    constexpr size_t kSize = 8u * 1024u * 1024u;
    get("/big", [](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        // `kSize` needs no capture, being a constexpr whose value alone is used.
        request.sendResponse(StatusCode::OK, std::vector<uint8_t>(kSize, 'b'), "application/octet-stream");
    });
    Reqhub::ServerOptions options = defaultOptions();
    options.idleTimeout = std::chrono::milliseconds(400);
    start(options);
    RawConnection slow(port, "127.0.0.1", 16 * 1024);
    slow.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // A slow reader: the download takes several idle time-outs, but bytes keep moving.
    size_t received = 0;
    while (true) {
        const std::string part = slow.readSome(std::chrono::milliseconds(3000), 64 * 1024);
        // Ends the loop on a close as well as after three seconds without data, so a download cut
        // short shows up as too small a count.
        if (part.empty())
            break;
        received += part.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Strictly greater, because the response header is counted along with the body.
    EXPECT_GT(received, kSize);
}

TEST_F(ServerTest, ServesIpv6LoopbackOnTheSamePort)
{
    get("/ok", ok);
    start();
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Port 0 lets the system choose, so this probe for an IPv6 loopback cannot collide with the
    // server's port.
    const bool hasIpv6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!hasIpv6)
        GTEST_SKIP() << "no IPv6 loopback here";
    const std::string text = "GET /ok HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    RawConnection v6(port, "::1");
    ASSERT_TRUE(v6.connected());
    v6.send(text);
    EXPECT_EQ(v6.readToEnd().rfind("HTTP/1.1 200", 0), 0u);
}

// POST and DELETE /kv/v1/webapi end to end, with the host program's web-API
// server: its allow list is checked when a connection is accepted.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Host/base/Json.h"
#include "Reqhub/HttpServer.h"
#include "WebAPIService.h"
#include "Zeduvo/ServiceLocator.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

using testsupport::ServexHost;

namespace {

// A status of 0 means that no HTTP response arrived. The tests for refused addresses rely on that,
// so keep the default.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// Write callback for libcurl, which may call it several times per body, so it appends. The data
// has no terminating zero, hence the explicit length. Returning any other number than the one
// received makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// GET on the web-API server from the given local address.
Reply getFrom(const std::string& localAddress, uint16_t port, const std::string& path = "/rvwebapi/scanner")
{
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_INTERFACE, localAddress.c_str());
    // Ignores proxies set in the environment. Through a proxy the server would see the proxy's
    // address instead of the chosen one.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    reply.code = curl_easy_perform(curl);
    // Leaves 0 in the status when the connection closed without a response.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
}

// Tells whether the port is free by binding it on all interfaces, which collides with a listener
// on any single address too. The socket is closed again, so the probe does not hold the port.
bool canBind(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without this, connections of a closed server that linger in TIME_WAIT could make a free port
    // look taken. On Linux the bind still fails while another socket listens there.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Runs a host with a fresh web-API service for each test. The routes find the service through the
// locator, while the test keeps its own pointer to look at the server directly. The host is
// declared first, so it exists before the service is registered.
class WebAPIRoute : public ::testing::Test {
protected:
    WebAPIRoute() : service_(std::make_shared<Kaven::WebAPIService>())
    {
        Yx::ServiceLocator::registerService<Yx::IWebAPIService>(service_);
    }
    testsupport::HttpResponse post(const std::string& body)
    {
        return testsupport::httpRequest("POST", host_.url("/kv/v1/webapi"), body,
                                        {"Content-Type: application/json"});
    }
    testsupport::HttpResponse del() { return testsupport::httpRequest("DELETE", host_.url("/kv/v1/webapi")); }
    // Starts the server and returns the port that the answer names. The checks are EXPECT because
    // fatal assertions need a function that returns void.
    uint16_t start(const std::string& body)
    {
        auto r = post(body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.json()["Port"].isUInt()) << r.body;
        return static_cast<uint16_t>(r.json()["Port"].asUInt());
    }

    ServexHost host_;
    std::shared_ptr<Kaven::WebAPIService> service_;
};

TEST_F(WebAPIRoute, BodiesThatAreRefusedStartNothing)
{
    struct Case {
        const char* body;
        const char* error;
    };
    // The first three bodies carry no list at all, which is a different error from a list of the
    // wrong type or with a bad entry. One bad entry refuses the whole list, as with the valid
    // address followed by 7.
    const Case cases[] = {
        {"{}", "MissingElementError"},
        {"[]", "MissingElementError"},
        {"", "MissingElementError"},
        {"{\"IpWhiteList\": \"127.0.0.1\"}", "InvalidValueError"},
        {"{\"IpWhiteList\": {}}", "InvalidValueError"},
        {"{\"IpWhiteList\": [\"192.168.1.300\"]}", "InvalidValueError"},
        {"{\"IpWhiteList\": [\"10.0.0.1:80\"]}", "InvalidValueError"},
        {"{\"IpWhiteList\": [\"10.0.0.1\", 7]}", "InvalidValueError"},
        {"{\"IpWhiteList\": [null]}", "InvalidValueError"},
        {"{\"IpWhiteList\": [\" 10.0.0.1\"]}", "InvalidValueError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post(c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["Cause"]["Type"], c.error);
        EXPECT_EQ(r.json()["Cause"]["Name"], "IpWhiteList");
        // A refused body must not leave a server behind, so the checks come before any start.
        EXPECT_EQ(service_->getServer(), nullptr);
    }
}

TEST_F(WebAPIRoute, AnEmptyOrNullListAllowsTheLocalAddressAlone)
{
    // Each pass has to stop its server, because a second start while one runs is refused.
    for (const char* body : {"{\"IpWhiteList\": []}", "{\"IpWhiteList\": null}"}) {
        SCOPED_TRACE(body);
        const uint16_t port = start(body);
        const Reply local = getFrom("127.0.0.1", port);
        EXPECT_EQ(local.status, 200);
        const Reply other = getFrom("127.0.0.2", port);
        EXPECT_EQ(other.status, 0);
        EXPECT_TRUE(other.body.empty());
        EXPECT_EQ(del().status, 200);
    }
}

TEST_F(WebAPIRoute, AnAddressIsAdmittedOnceListedAndRefusedAtAcceptOtherwise)
{
    // The unknown member "Other" does not prevent the start.
    uint16_t port = start("{\"IpWhiteList\": [\"127.0.0.3\"], \"scannerInfo\": {\"Type\": \"SIM-X1\", "
                          "\"FirmwareVersion\": \"2.4.1\", \"Other\": 1}}");
    const Reply refused = getFrom("127.0.0.2", port);
    // Closed before any byte was read or written: no reply at all.
    EXPECT_TRUE(refused.code == CURLE_GOT_NOTHING || refused.code == CURLE_RECV_ERROR) << refused.code;
    EXPECT_EQ(refused.status, 0);
    // Read before the listed client connects, so the figures describe the refused one alone: one
    // connection turned away and no request counted.
    Json::Value stats;
    ASSERT_TRUE(Yx::StringToJson(service_->getServer()->getStats(), stats));
    EXPECT_EQ(stats["RefusedConnections"].asInt(), 1);
    EXPECT_EQ(stats["Requests"].asInt(), 0);

    const Reply listed = getFrom("127.0.0.3", port);
    EXPECT_EQ(listed.status, 200);
    Json::Value description;
    ASSERT_TRUE(Yx::StringToJson(listed.body, description)) << listed.body;
    EXPECT_EQ(description["Type"], "SIM-X1");
    EXPECT_EQ(description["FirmwareVersion"], "2.4.1");

    // A second start while running is refused by the service.
    EXPECT_EQ(post("{\"IpWhiteList\": []}").status, 400);
    EXPECT_EQ(del().status, 200);

    port = start("{\"IpWhiteList\": [\"127.0.0.2\", \"127.0.0.1\"], \"scannerInfo\": {\"Type\": 5}}");
    const Reply now = getFrom("127.0.0.2", port);
    EXPECT_EQ(now.status, 200);
    ASSERT_TRUE(Yx::StringToJson(now.body, description)) << now.body;
    EXPECT_EQ(description["Type"], "");
    EXPECT_EQ(description["FirmwareVersion"], "");
    EXPECT_EQ(del().status, 200);
}

TEST_F(WebAPIRoute, StopClosesTheServerAndFreesItsPort)
{
    const uint16_t port = start("{\"IpWhiteList\": [], \"scannerInfo\": \"SIM\"}");
    // Shows that the probe does detect the running server, which gives the later success its
    // meaning.
    EXPECT_FALSE(canBind(port));
    EXPECT_EQ(del().status, 200);
    EXPECT_EQ(service_->getServer(), nullptr);
    EXPECT_EQ(getFrom("127.0.0.1", port).code, CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(canBind(port));
    // Stopping what is not running changes nothing.
    EXPECT_EQ(del().status, 200);
}

TEST(WebAPIRouteElsewhere, WithoutTheServiceBothRoutesAnswer500)
{
    ServexHost host;
    // The locator is shared by the whole process, and the fixture above leaves its service
    // registered. It has to be removed here for the test to hold in any order.
    Yx::ServiceLocator::unregisterService<Yx::IWebAPIService>();
    auto r = testsupport::httpRequest("POST", host.url("/kv/v1/webapi"), "{\"IpWhiteList\": []}",
                                      {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["Cause"]["Type"], "UnexpectedError");
    EXPECT_EQ(testsupport::httpRequest("DELETE", host.url("/kv/v1/webapi")).status, 500);
}

TEST(WebAPIRouteElsewhere, RestrictedEditionsAnswer403)
{
    for (const char* app : {"KAVEN Refine", "Pellor Modeler", "KAVEN Brisk"}) {
        SCOPED_TRACE(app);
        ServexHost::Options options;
        options.appName = app;
        ServexHost host(options);
        // With a service present the 403 can only come from the application name, since a missing
        // service would give 500.
        Yx::ServiceLocator::registerService<Yx::IWebAPIService>(std::make_shared<Kaven::WebAPIService>());
        auto r = testsupport::httpRequest("POST", host.url("/kv/v1/webapi"), "{\"IpWhiteList\": []}",
                                          {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 403);
        // The type stands at the top level here, not under "Cause" as in the other errors.
        EXPECT_EQ(r.json()["Type"], "RestrictedError");
        EXPECT_EQ(testsupport::httpRequest("DELETE", host.url("/kv/v1/webapi")).status, 403);
        // The scanner routes are in every app.
        EXPECT_EQ(testsupport::httpRequest("GET", host.url("/kv/v1/scanners/10.0.0")).status, 400);
    }
}

} // namespace

/*
 * Exercises the life of the HTTP service: it holds at most one server, refuses a second start,
 * lets go of the server on stop or after a failed start, and can then be started again. Most tests
 * start it through the fixture and send real requests to the port it got. Static content comes
 * from tar archives and a directory, which are built in a temporary folder. The statistics handler
 * is also called directly with a recording request, for the cases where no server could answer.
 * The last tests cover threads that start or stop the service at the same time as others use it,
 * and an application for which the statistics route is closed.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "FrameRoutesFixture.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/RequestCallback.h"

namespace {

using frametest::FrameRoutesFixture;
using frametest::TempDir;

// A tar archive (ustar) of the given files, written by hand so the test needs no tool.
std::string tarArchive(const std::vector<std::pair<std::string, std::string>>& files)
{
    // Each file becomes a 512-byte header followed by its content, padded to full blocks. For
    // "from archive", 12 bytes long, that is 512 + 12 + 500 = 1024 bytes.
    std::string out;
    for (const auto& [name, content] : files) {
        // Zeroing the block leaves unused fields empty and ends the name with a NUL, as at most 99
        // of its 100 bytes are filled.
        char header[512] = {};
        std::strncpy(header, name.c_str(), 99);
        // Numbers in a tar header are octal text. Seven digits and the NUL fill this 8-byte field
        // exactly.
        std::snprintf(header + 100, 8, "%07o", 0644);
        std::snprintf(header + 108, 8, "%07o", 0);
        std::snprintf(header + 116, 8, "%07o", 0);
        // Eleven octal digits and a NUL fill the 12 bytes. A 12-byte file is written as
        // 00000000014.
        std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(content.size()));
        std::snprintf(header + 136, 12, "%011o", 0);
        // Type '0' marks a regular file.
        header[156] = '0';
        // Six bytes take in the NUL after "ustar". The version after it is two characters without
        // one.
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        // The checksum is defined over the header with its own field read as spaces, so this must
        // come after all other fields are set and before the sum.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        // Adding unsigned bytes keeps the sum right for names with bytes above 127, where char may
        // be negative.
        for (unsigned char c : header)
            sum += c;
        // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits are
        // enough. They are followed by a NUL and then a space.
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';
        out.append(header, sizeof header);
        out += content;
        // The outer remainder avoids a needless extra block: 12 bytes get 500 zeros, while 0 or
        // 512 bytes get none.
        out.append((512 - content.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of the archive.
    out.append(1024, '\0');
    return out;
}

// A raw request that records the reply, for the handler's paths a running
// server cannot reach.
class RecordingRequest : public Reqhub::RequestCallback {
public:
    using Reqhub::RequestCallback::sendProgress;
    using Reqhub::RequestCallback::sendResponse;

    // Overriding one overload would hide the others of the same name, which is why the using
    // declarations above bring them back. The bytes are kept as a string so that tests can search
    // the text.
    void sendResponse(Reqhub::StatusCode s, const std::vector<uint8_t>& b, const std::string& type) override
    {
        status = s;
        body.assign(b.begin(), b.end());
        contentType = type;
    }
    void sendProgress(const std::vector<uint8_t>&, const std::string&) override {}
    bool supportsProgressAndCanceling() const override { return false; }
    bool isCanceled() const override { return false; }
    std::string getRoute() const override { return "/kv/v1/serverstats"; }
    Reqhub::ParameterMap getRouteParameters() const override { return {}; }
    Reqhub::TransportMethod getTransport() const override { return Reqhub::TransportMethod::HTTP; }
    std::string getQuery() const override { return {}; }
    Reqhub::ParameterMap getQueryParameters(bool) const override { return {}; }
    void setResponseHeader(Reqhub::ResponseHeaderField, const std::string&) override {}
    std::string getRequestHeader(Reqhub::RequestHeaderField) const override { return {}; }

    // The braces zero the status, so a handler that sends nothing does not leave a random value to
    // be compared.
    Reqhub::StatusCode status{};
    std::string body;
    std::string contentType;
};

class HttpServiceTest : public FrameRoutesFixture {};

TEST(HttpServiceConstants, DefaultResourcesNameTheArchiveInsideTheDirectory)
{
    EXPECT_EQ(Yx::IHttpService::HTML_RESOURCE_DIR_DEFAULT, L"HtmlResources");
    ASSERT_EQ(Yx::IHttpService::HTML_RESOURCE_ARCHIVES.size(), 1u);
    EXPECT_EQ(Yx::IHttpService::HTML_RESOURCE_ARCHIVES[0], L"HtmlResources\\resources.dat");
    EXPECT_TRUE(Yx::IHttpService::HTML_RESOURCE_CUSTOM_DIR.empty());
}

TEST_F(HttpServiceTest, SecondStartIsRefusedAndTheFirstServerKeepsServing)
{
    startServer();
    std::shared_ptr<Reqhub::HttpServer> first = http_->getServer();
    ASSERT_TRUE(first);

    // Port 0 asks for any free port, so a port clash cannot be the reason for the refusal. It
    // comes from the server already held.
    EXPECT_FALSE(http_->startHttpServer(routing_->getRouter(), false, 0, resources_.path().wstring(), {}));
    EXPECT_EQ(http_->getServer(), first);
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(request("GET", "/kv/v1/serverstats").status, 200);
}

TEST_F(HttpServiceTest, StopReleasesTheServerAndANewStartServesAgain)
{
    startServer();
    std::shared_ptr<Reqhub::HttpServer> first = http_->getServer();
    // The port is noted now because the URL is put together by hand after the stop.
    const uint16_t firstPort = first->getPort();

    http_->stopHttpServer();
    EXPECT_EQ(http_->getServer(), nullptr);
    // The test's own pointer keeps the server object alive, so it can still be asked after the
    // service has let go of it.
    EXPECT_FALSE(first->isRunning());
    // No HTTP reply has status 0, so this value means that none came.
    EXPECT_EQ(testsupport::httpRequest("GET", "http://127.0.0.1:" + std::to_string(firstPort) + "/kv/v1/serverstats",
                                       "", {}, 2000)
                  .status,
              0);
    first.reset();

    http_->stopHttpServer(); // nothing held: no effect
    EXPECT_EQ(http_->getServer(), nullptr);

    startServer();
    EXPECT_EQ(request("GET", "/kv/v1/serverstats").status, 200);
}

TEST_F(HttpServiceTest, ServerThatDoesNotRunIsReleased)
{
    // The port is taken by another server, so the service's server cannot listen.
    Reqhub::HttpServer other(routing_->getRouter(), false, 0);
    ASSERT_TRUE(other.isRunning());

    EXPECT_FALSE(http_->startHttpServer(routing_->getRouter(), false, other.getPort(), resources_.path().wstring(), {}));
    // A failed server must not stay behind in the service, or the start below would be refused as
    // a second one.
    EXPECT_EQ(http_->getServer(), nullptr);
    other.stopServer();

    startServer();
    EXPECT_TRUE(http_->getServer()->isRunning());
}

TEST_F(HttpServiceTest, MountsArchivesThenTheDirectoryWithWindowsSeparators)
{
    TempDir root;
    const std::filesystem::path dir = root.path() / "HtmlResources";
    // both.txt exists in the directory and in the archive with different content, so the reply
    // shows which source was used.
    root.write("HtmlResources/both.txt", "from directory");
    root.write("HtmlResources/dir-only.txt", "directory file");
    root.write("HtmlResources/resources.dat",
               tarArchive({{"both.txt", "from archive"}, {"archive-only.txt", "archive file"}}));

    // The host hands over Windows-style paths built from the default constants.
    const std::wstring base = root.path().wstring();
    // Where a backslash is an ordinary character in file names, these paths lead to the files only
    // if the service converts the separators.
    const std::wstring directory = base + L"\\" + Yx::IHttpService::HTML_RESOURCE_DIR_DEFAULT;
    const std::vector<std::wstring> archives = {base + L"\\" + Yx::IHttpService::HTML_RESOURCE_ARCHIVES[0]};
    ASSERT_TRUE(http_->startHttpServer(routing_->getRouter(), false, 0, directory, archives));

    auto archiveOnly = request("GET", "/archive-only.txt");
    EXPECT_EQ(archiveOnly.status, 200);
    EXPECT_EQ(archiveOnly.body, "archive file");
    auto dirOnly = request("GET", "/dir-only.txt");
    EXPECT_EQ(dirOnly.status, 200);
    EXPECT_EQ(dirOnly.body, "directory file");
    // The directory is mounted last, so it is consulted first.
    EXPECT_EQ(request("GET", "/both.txt").body, "from directory");
    EXPECT_EQ(request("GET", "/missing.txt").status, 404);
}

TEST_F(HttpServiceTest, MountFailuresDoNotStopTheStart)
{
    // Neither the directory nor the archive exists, yet the API routes must still be served.
    const std::wstring missing = (resources_.path() / "missing").wstring();
    ASSERT_TRUE(http_->startHttpServer(routing_->getRouter(), false, 0, missing, {missing + L"\\none.dat"}));
    EXPECT_EQ(request("GET", "/kv/v1/serverstats").status, 200);
}

TEST_F(HttpServiceTest, ServerStatsAnswersTheServersStatisticsAsJson)
{
    startServer();
    auto reply = request("GET", "/kv/v1/serverstats");
    EXPECT_EQ(reply.status, 200);
    // A search instead of an exact match leaves room for a charset after the type.
    EXPECT_NE(reply.header("Content-Type").find("application/json"), std::string::npos);
    EXPECT_TRUE(reply.json().isObject()) << reply.body;
    // An empty object would pass the check above.
    EXPECT_FALSE(reply.json().empty());
}

TEST_F(HttpServiceTest, ServerStatsWithoutServerOrServiceIs500)
{
    // The service is not started here, so the handler finds no server to ask.
    RecordingRequest noServer;
    ServerStatsHandler::get(noServer, {}, "");
    EXPECT_EQ(noServer.status, Reqhub::StatusCode::InternalServerError);
    EXPECT_NE(noServer.body.find("BFB4F022-C473-4187-9009-F83B0E8784E9"), std::string::npos) << noServer.body;

    // With the locator emptied even the service is gone. The answer carries the same identifier as
    // before.
    Yx::ServiceLocator::clear();
    RecordingRequest noService;
    ServerStatsHandler::get(noService, {}, "");
    EXPECT_EQ(noService.status, Reqhub::StatusCode::InternalServerError);
    EXPECT_NE(noService.body.find("BFB4F022-C473-4187-9009-F83B0E8784E9"), std::string::npos);
}

TEST_F(HttpServiceTest, ConcurrentStartsCreateOneServer)
{
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Just one of the eight calls may return true. The losers must get false, not a second
            // server.
            if (http_->startHttpServer(routing_->getRouter(), false, 0, resources_.path().wstring(), {}))
                ++started;
            // The result is ignored. The call is there to run getServer() while other threads are
            // starting.
            http_->getServer();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(started.load(), 1);
    ASSERT_TRUE(http_->getServer());
    EXPECT_EQ(request("GET", "/kv/v1/serverstats").status, 200);
}

TEST_F(HttpServiceTest, HandlerAskingForTheServerDuringStopDoesNotBlock)
{
    std::promise<void> entered;
    std::atomic<bool> stopping{false};
    // Starts as true, so the check at the end passes only if the handler really ran and saw no
    // server.
    std::atomic<bool> sawServer{true};
    auto http = http_;
    routing_->createRoute(
        Reqhub::RequestMethod::GET, L"/kv/v1/slow",
        Reqhub::RawHandler([&, http](Reqhub::RequestCallback& req, const std::vector<uint8_t>&, const std::string&) {
            entered.set_value();
            // Wait until the stop has begun (bounded), then ask for the server.
            for (int i = 0; i < 200 && !stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The loop above gives up after 200 * 5 ms = 1 s. The flag is set just before
            // stopHttpServer() is called, so the extra 50 ms give that call time to get under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // If the stop held a lock that getServer() needs while it waited for this handler,
            // neither of them could go on.
            sawServer = http->getServer() != nullptr;
            req.sendResponse(Reqhub::StatusCode::OK, std::string("done"));
        }),
        Yx::ALL_APPS, Yx::LOGGING_OFF);
    startServer();

    const std::string slowUrl = url("/kv/v1/slow");
    auto client = std::async(std::launch::async, [slowUrl] { return testsupport::httpRequest("GET", slowUrl, "", {}, 5000); });
    // The stop may begin only once the handler is running, otherwise there would be no request in
    // progress to test.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    auto stop = std::async(std::launch::async, [this, &stopping] {
        stopping = true;
        http_->stopHttpServer();
    });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stop blocked by getServer";
    // The service must have dropped its pointer while the handler was still at work.
    EXPECT_FALSE(sawServer.load());
    // The reply is not checked, since the stop may cut the connection before it arrives.
    client.wait();
}

class RestrictedServerStatsTest : public FrameRoutesFixture {
protected:
    // Another application name is all that differs from the other tests, so the 403 below depends
    // on it alone.
    std::string appName() const override { return "KAVEN"; }
};

TEST_F(RestrictedServerStatsTest, OutsideTheDeveloperAppTheRouteIs403)
{
    startServer();
    auto reply = request("GET", "/kv/v1/serverstats");
    EXPECT_EQ(reply.status, 403);
    // This error has its type at the top level of the reply, not under "Cause".
    EXPECT_EQ(reply.json()["Type"].asString(), "RestrictedError");
}

} // namespace

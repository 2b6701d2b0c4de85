// The HTTP client's four time-outs, each bounding its own phase, against
// the simulated scanner.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Host/net/HttpClient.h"
#include "peers/scanner/ScannerPeer.h"

using scannerpeer::Fault;
using scannerpeer::ScannerPeer;
using Clock = std::chrono::steady_clock;

namespace {

// The port is written into the address, so these tests do not need the redirection of port 80.
std::string url(const ScannerPeer& peer, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
}

TEST(HttpClientTimeouts, ASilentPeerIsGivenUpAfterTheReceiveTimeout)
{
    ScannerPeer peer;
    peer.setFault(ScannerPeer::INFO, Fault::hang());
    Yx::HttpClient client(RV_1_1::String::fromUTF8(url(peer, "/rvwebapi/scanner-infos")));
    // Just the last limit is short, so a request that ends after about 200 ms was ended by the
    // receive time-out.
    client.SetTimeouts(1000, 1000, 1000, 200);
    const auto started = Clock::now();
    EXPECT_FALSE(client.SendHttpRequest(Yx::HttpClient::GET));
    const auto took = Clock::now() - started;
    EXPECT_EQ(client.GetFailure(), Yx::HttpClient::Failure::Receive);
    EXPECT_EQ(client.GetResponseStatusCodeInt(), 0);
    // The lower bound leaves 10 ms for timer inaccuracy. The upper one stays under the 1000 ms of
    // the other limits, so none of them can pass for this one.
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::milliseconds(900));
    // The scanner has to notice too: the client must drop the connection, not merely return.
    EXPECT_TRUE(peer.waitForEvent("scanner-infos abandoned", std::chrono::seconds(3)));
}

TEST(HttpClientTimeouts, AReplyThatKeepsComingOutlastsTheReceiveTimeout)
{
    // An orientation of five steps 120 ms apart: 600 ms in all, no pause
    // longer than the 300 ms allowed.
    ScannerPeer::Options options;
    options.stepMs = 120;
    ScannerPeer peer(options);
    Yx::HttpClient connect(RV_1_1::String::fromUTF8(url(peer, "/rvwebapi/oscomp/connect")));
    connect.SetRequestBody("{\"Client\": \"test\"}", "application/json");
    ASSERT_TRUE(connect.SendHttpRequest(Yx::HttpClient::POST));
    ASSERT_EQ(connect.GetResponseStatusCodeInt(), 200) << connect.GetResponseContent();
    // Cuts 12 characters from the front and 2 from the end, leaving the bare session id. A reply
    // of 20 characters gives the 6 from index 12. This depends on the exact layout of the reply.
    const std::string session = connect.GetResponseContent().substr(12, connect.GetResponseContent().size() - 14);

    Yx::HttpClient client(RV_1_1::String::fromUTF8(url(peer, "/rvwebapi/oscomp/orientation?session=" + session)));
    client.SetTimeouts(1000, 1000, 1000, 300);
    client.SetAdditionalRequestHeaders({{"X-Progress", "1"}});
    int pieces = 0;
    // The comma expression counts the piece and then returns true, so that the transfer goes on.
    client.SetBodyObserver([&](const char*, size_t) { return ++pieces, true; });
    const auto started = Clock::now();
    EXPECT_TRUE(client.SendHttpRequest(Yx::HttpClient::POST)) << client.GetErrorText();
    // The request lasts longer than the 300 ms limit and still succeeds, which shows that the
    // limit applies to each pause and not to the whole reply.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(550));
    EXPECT_EQ(client.GetResponseStatusCodeInt(), 200);
    EXPECT_NE(client.GetResponseContent().find("\"Oriented\":true"), std::string::npos)
        << client.GetResponseContent();
    // A lower bound, because the network may split the reply into more pieces than there are
    // steps.
    EXPECT_GE(pieces, 5);
}

TEST(HttpClientTimeouts, ConnectFailuresAndAbortsEndTheRequestAtOnce)
{
    ScannerPeer peer;
    const uint16_t port = peer.port();
    {
        // Nothing listens on 127.0.0.9 at the peer's port: refused at once.
        Yx::HttpClient client(RV_1_1::String::fromUTF8("http://127.0.0.9:" + std::to_string(port) + "/"));
        // The long limits make the 500 ms bound below meaningful: a request that ended by time-out
        // would take at least 3000 ms.
        client.SetTimeouts(3000, 3000, 30000, 30000);
        const auto started = Clock::now();
        EXPECT_FALSE(client.SendHttpRequest(Yx::HttpClient::GET));
        EXPECT_EQ(client.GetFailure(), Yx::HttpClient::Failure::Connect);
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
    }
    {
        peer.setFault(ScannerPeer::INFO, Fault::hang());
        Yx::HttpClient client(RV_1_1::String::fromUTF8(url(peer, "/rvwebapi/scanner-infos")));
        client.SetTimeouts(3000, 3000, 30000, 30000);
        const auto until = Clock::now() + std::chrono::milliseconds(150);
        // The scanner is silent and the receive limit is 30 s, so it is this check, true after 150
        // ms, that ends the request.
        client.SetAbortCheck([&] { return Clock::now() > until; });
        EXPECT_FALSE(client.SendHttpRequest(Yx::HttpClient::GET));
        EXPECT_EQ(client.GetFailure(), Yx::HttpClient::Failure::Aborted);
        // Measured from the moment the check turns true, so this bounds the client's reaction time
        // alone.
        EXPECT_LT(Clock::now() - until, std::chrono::milliseconds(300));
    }
    {
        // The test cap bounds every phase.
        Yx::HttpClient::setTestTimeoutCap(100);
        Yx::HttpClient client(RV_1_1::String::fromUTF8(url(peer, "/rvwebapi/scanner-infos")));
        // No fault is set in this block: the hang from the block before must still be in force.
        // The 30 s asked for here is cut to the cap of 100 ms.
        client.SetTimeouts(3000, 3000, 30000, 30000);
        const auto started = Clock::now();
        EXPECT_FALSE(client.SendHttpRequest(Yx::HttpClient::GET));
        // The cap is static and would shorten the requests of later tests, so it is lifted right
        // after the request.
        Yx::HttpClient::setTestTimeoutCap(0);
        EXPECT_EQ(client.GetFailure(), Yx::HttpClient::Failure::Receive);
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(600));
    }
}

} // namespace

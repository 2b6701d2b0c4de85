// On-site compensation routes end to end: the real host and server, the
// host's compensation controller talking to the simulated scanner.

#include <curl/curl.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>
#include <filesystem>
#include <string>

#include "DevicesFixture.h"
#include "Host/devices/ScanCompCtrl.h"
#include "Servex/devices/OnSiteCompService.h"
#include "Zeduvo/ServiceLocator.h"

using devicestest::ProgressReply;
using scannerpeer::Fault;
using scannerpeer::ScannerPeer;

namespace {

// One path with three methods: POST connects, GET reads the scanner's information and DELETE
// disconnects.
constexpr const char* SCANNER = "/kv/v1/onsitecompensation/scanner";
constexpr const char* ORIENTATE = "/kv/v1/onsitecompensation/orientate";
constexpr const char* START = "/kv/v1/onsitecompensation/start";
constexpr const char* APPLY = "/kv/v1/onsitecompensation/applycompensation";

// The result the scanner's targets give, computed here from the peer's own
// target list: RMS over the targets used in the optimisation.
struct Truth {
    // The values before include the scanner's angle offsets, those after only the noise of the
    // targets. The totals combine both angles.
    double phiBefore, thetaBefore, totalBefore, phiAfter, thetaAfter, totalAfter;
    unsigned valid = 0, used = 0;
};

// At least one target must be used, because the sums are divided by that number. The result
// depends on the offsets at the time of the call, so it must be taken again after they change.
Truth truthOf(const ScannerPeer& peer)
{
    double pb = 0, tb = 0, pa = 0, ta = 0;
    Truth t{};
    for (const auto& target : peer.targets()) {
        if (!target.valid)
            continue;
        // A valid target counts here even if it is left out of the optimisation; only used ones
        // enter the sums.
        ++t.valid;
        if (!target.used)
            continue;
        ++t.used;
        pb += std::pow(ScannerPeer::residualPhiBefore(target, peer.phiOffset()), 2);
        tb += std::pow(ScannerPeer::residualThetaBefore(target, peer.thetaOffset()), 2);
        // The noise alone remains, as if the compensation had removed the offsets completely.
        pa += target.noisePhi * target.noisePhi;
        ta += target.noiseTheta * target.noiseTheta;
    }
    t.phiBefore = std::sqrt(pb / t.used);
    t.thetaBefore = std::sqrt(tb / t.used);
    // The total adds the squares of both angles per target and is no average of the two. With two
    // used targets and sums of 18 and 32, phi gives 3, theta 4 and the total 5.
    t.totalBefore = std::sqrt((pb + tb) / t.used);
    t.phiAfter = std::sqrt(pa / t.used);
    t.thetaAfter = std::sqrt(ta / t.used);
    t.totalAfter = std::sqrt((pa + ta) / t.used);
    return t;
}

class OnSiteCompRoutes : public devicestest::ScannerFixture {};

TEST_F(OnSiteCompRoutes, ConnectBodiesWithoutAnAddressStringAreRefused)
{
    struct Case {
        const char* body;
        const char* error;
    };
    // An array body has no members: it is refused like a missing key, not
    // with an exception from the JSON library.
    const Case cases[] = {
        {"", "MissingElementError"},
        {"{}", "MissingElementError"},
        {"[]", "MissingElementError"},
        {"[{\"IpAddress\": \"127.0.0.1\"}]", "MissingElementError"},
        {"{\"IpAddress\": 7}", "InvalidValueError"},
        {"{\"IpAddress\": null}", "InvalidValueError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The header is passed explicitly because call() adds it only for a body that is not
        // empty, and the empty body should be announced as JSON too.
        auto r = call("POST", SCANNER, c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["Cause"]["Type"], c.error);
        EXPECT_EQ(r.json()["Cause"]["Name"], "IpAddress");
    }
    // The refusal has to come before the host contacts the scanner at all.
    EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(OnSiteCompRoutes, EveryRouteWithoutAControllerFails)
{
    struct Case {
        const char* method;
        const char* path;
        long status;
    };
    const Case cases[] = {
        {"GET", SCANNER, 500}, {"DELETE", SCANNER, 500}, {"POST", ORIENTATE, 400},
        {"POST", START, 400},  {"POST", APPLY, 400},
    };
    // The first round runs before any connect, the second after a connect and a disconnect; both
    // must give the same answers.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.path);
            auto r = call(c.method, c.path);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.json()["Cause"]["Type"], "UnexpectedError");
        }
        // After a connect and a disconnect there is no controller again.
        ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
        ASSERT_EQ(call("DELETE", SCANNER).status, 200);
    }
}

TEST_F(OnSiteCompRoutes, ConnectReadOrientCompensateApplyDisconnect)
{
    // The value is 12884914233. Cut to 32 bits it would become 12345, so a narrowing anywhere on
    // the way shows up.
    const int64_t freeSpace = (int64_t(1) << 32) * 3 + 12345; // above 2^32
    peer_.setSdCard(true, true, freeSpace);
    peer_.setOnSiteLevel(3);
    // Taken before the run, because applying the compensation changes the offsets it is computed
    // from.
    const Truth truth = truthOf(peer_);

    ProgressReply connect = callWithProgress("POST", SCANNER, connectBody());
    EXPECT_EQ(connect.status, 200);
    EXPECT_EQ(connect.progress, (std::vector<double>{0.0, 50.0, 100.0}));
    EXPECT_TRUE(peer_.connected());

    auto info = call("GET", SCANNER);
    ASSERT_EQ(info.status, 200) << info.body;
    const Json::Value i = info.json();
    EXPECT_EQ(i["ScannerName"], "Simulated scanner");
    EXPECT_EQ(i["ScannerSerialNumber"], "SIM000001");
    EXPECT_EQ(i["ScannerType"], "SIM-X1");
    EXPECT_EQ(i["ScannerFirmwareVersion"], "2.4.1");
    EXPECT_EQ(i["ScannerOnSiteLevel"], 3);
    // The type is checked before the value: the field is the number -1 while there has been no
    // compensation and becomes a string after one.
    ASSERT_TRUE(i["ScannerDateLastOnSiteCompensation"].isInt()) << info.body;
    EXPECT_EQ(i["ScannerDateLastOnSiteCompensation"].asInt(), -1);
    ASSERT_TRUE(i["ScannerFreeSpaceSDCard"].isInt64());
    EXPECT_EQ(i["ScannerFreeSpaceSDCard"].asInt64(), freeSpace);
    EXPECT_NE(info.body.find(":" + std::to_string(freeSpace) + ","), std::string::npos) << info.body; // exact in the text too
    EXPECT_EQ(i["ScannerSDCardAccessible"], true);
    const std::filesystem::path folder = i["ScannerSubFolderPath"].asString();
    // The last part of the folder is the scanner's serial number, so the connect has to have read
    // it from the scanner.
    EXPECT_EQ(folder, host_.dataDir() / "onsitecompensation" / "SIM000001");
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // The orientation has to come before the run, which the scanner otherwise refuses.
    ProgressReply orient = callWithProgress("POST", ORIENTATE);
    EXPECT_EQ(orient.status, 200);
    EXPECT_EQ(orient.progress, (std::vector<double>{0, 25, 50, 75, 100}));

    ProgressReply run = callWithProgress("POST", START);
    ASSERT_EQ(run.status, 200) << run.body;
    ASSERT_EQ(run.progress.size(), 12u); // one per target, as the scanner reports them
    // Each of the twelve targets advances the progress by 8.33 percent, including the one that is
    // not valid and the one that is not used.
    EXPECT_DOUBLE_EQ(run.progress.front(), 100.0 / 12);
    EXPECT_DOUBLE_EQ(run.progress.back(), 100.0);
    const Json::Value& r = run.body;
    // The eleven members are the six errors, the two target counts, the verdict and the two
    // quality values checked below. An added or lost member fails here.
    EXPECT_EQ(r.size(), 11u);
    EXPECT_NEAR(r["RMSErrorTotalBefore"].asDouble(), truth.totalBefore, 1e-9);
    EXPECT_NEAR(r["RMSErrorPhiBefore"].asDouble(), truth.phiBefore, 1e-9);
    EXPECT_NEAR(r["RMSErrorThetaBefore"].asDouble(), truth.thetaBefore, 1e-9);
    EXPECT_NEAR(r["RMSErrorTotalAfter"].asDouble(), truth.totalAfter, 1e-9);
    EXPECT_NEAR(r["RMSErrorPhiAfter"].asDouble(), truth.phiAfter, 1e-9);
    EXPECT_NEAR(r["RMSErrorThetaAfter"].asDouble(), truth.thetaAfter, 1e-9);
    EXPECT_EQ(r["NumValidTargets"].asUInt(), truth.valid);
    EXPECT_EQ(r["NumTargetsOptimize"].asUInt(), truth.used);
    // Fixing the numbers proves that the target list has one invalid target and one valid but
    // unused, so mixing up the two counts cannot go unnoticed.
    EXPECT_EQ(truth.valid, 11u);
    EXPECT_EQ(truth.used, 10u);
    EXPECT_EQ(r["IsResultSignificantlyBetter"], true);
    EXPECT_EQ(r["QualityRMSBefore"], 2); // offsets of several millidegrees: red
    EXPECT_EQ(r["QualityRMSAfter"], 0);
    // The controller keeps the last result in the scanner's folder.
    Json::Value stored;
    std::ifstream file(folder / Yx::ScanCompCtrl::RESULT_FILE);
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(Yx::StringToJson(text, stored)) << text;
    EXPECT_EQ(stored, r);

    ProgressReply apply = callWithProgress("POST", APPLY);
    EXPECT_EQ(apply.status, 200);
    EXPECT_EQ(apply.progress, (std::vector<double>{0, 50, 100}));
    // Applying raises the level set at the start from 3 to 4 and clears the phi offset.
    EXPECT_EQ(peer_.onSiteLevel(), 4);
    EXPECT_EQ(peer_.phiOffset(), 0.0);

    info = call("GET", SCANNER);
    EXPECT_EQ(info.json()["ScannerOnSiteLevel"], 4);
    EXPECT_TRUE(info.json()["ScannerDateLastOnSiteCompensation"].isString()) << info.body;

    // A second run starts from the new parameters.
    ASSERT_EQ(callWithProgress("POST", ORIENTATE).status, 200);
    run = callWithProgress("POST", START);
    // The truth is computed again because the offsets have changed; the one from the start no
    // longer fits.
    EXPECT_NEAR(run.body["RMSErrorTotalBefore"].asDouble(), truthOf(peer_).totalBefore, 1e-9);
    EXPECT_EQ(run.body["IsResultSignificantlyBetter"], false);

    EXPECT_EQ(call("DELETE", SCANNER).status, 200);
    EXPECT_FALSE(peer_.connected());
    // The first disconnect removed the controller, so a second one finds none.
    EXPECT_EQ(call("DELETE", SCANNER).status, 500);
}

TEST_F(OnSiteCompRoutes, AFailingStepAnswersWithTheScannersError)
{
    ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
    // The failed orientation also sets up the next steps: the scanner stays unoriented, so the run
    // is refused, and without a run there is no result to apply.
    peer_.setFault(ScannerPeer::ORIENTATION, Fault::fail("tilt sensor out of range"));
    // No progress is asked for, so the failure appears directly in the HTTP status.
    auto r = call("POST", ORIENTATE);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("tilt sensor out of range"), std::string::npos) << r.body;

    // A run before an orientation is refused by the scanner.
    r = call("POST", START);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("not oriented"), std::string::npos) << r.body;
    // Parameters without a run as well.
    r = call("POST", APPLY);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("no compensation result"), std::string::npos) << r.body;
}

TEST_F(OnSiteCompRoutes, MalformedOrMissingScannerRepliesAreErrorsNotCrashes)
{
    ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
    // In turn: an array, text that is no JSON, an object with a member of the wrong type, a bare
    // string and an empty body.
    const char* replies[] = {"[1, 2]", "not json", "{\"Name\": 5}", "\"text\"", ""};
    for (const char* body : replies) {
        SCOPED_TRACE(body);
        // The scanner answers with status 200, so the host has to detect the error from the body
        // alone.
        peer_.setFault(ScannerPeer::STATE, Fault::reply(200, body));
        auto r = call("GET", SCANNER);
        EXPECT_EQ(r.status, 500);
    }
    // The session survives the bad replies: orientation works below without a new connect.
    peer_.clearFaults();
    // A run whose reply is no object, or has no usable targets.
    ASSERT_EQ(call("POST", ORIENTATE).status, 200);
    for (const char* body : {"[]", "{\"Targets\": [{\"Valid\": true}]}", "{\"Targets\": []}"}) {
        SCOPED_TRACE(body);
        peer_.setFault(ScannerPeer::COMPENSATION, Fault::reply(200, body));
        auto r = call("POST", START);
        EXPECT_EQ(r.status, 400);
    }
}

TEST_F(OnSiteCompRoutes, AFailedConnectKeepsItsControllerAndReconnectReplacesIt)
{
    // The scanner now drops connections, so the connect fails after the host has already created
    // its controller.
    peer_.setDropConnections(true);
    auto r = call("POST", SCANNER, connectBody());
    EXPECT_EQ(r.status, 500);
    // The new controller is in place; it answers that it is not connected.
    r = call("GET", SCANNER);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("no scanner is connected"), std::string::npos) << r.body;

    peer_.setDropConnections(false);
    ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
    ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
    // The scanner saw two sessions; the old controller was not closed.
    const auto events = peer_.events();
    // The dropped attempt leaves no event, so just the two successful connects are counted.
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "disconnected"), 0);
    EXPECT_EQ(call("GET", SCANNER).status, 200);
}

// Reads a progress reply and hangs up after the first progress line.
size_t hangUpAfterProgress(char* data, size_t size, size_t count, void* user)
{
    // The text is collected over all calls, because the word searched for may be split between two
    // pieces.
    auto* seen = static_cast<std::string*>(user);
    seen->append(data, size * count);
    // libcurl stops a transfer when the callback returns another number than it was given;
    // returning 0 therefore hangs up.
    return seen->find("\"Progress\"") != std::string::npos ? 0 : size * count;
}

class SlowScanner : public devicestest::ScannerFixture {
protected:
    // Static because it is called for the base class's constructor argument, before the object
    // exists. At 150 ms per step, a run over twelve targets takes about 1800 ms, long enough to
    // interrupt.
    static ScannerPeer::Options slow()
    {
        ScannerPeer::Options o;
        o.stepMs = 150;
        return o;
    }
    SlowScanner() : ScannerFixture(slow()) {}
};

TEST_F(SlowScanner, AClientCancelDuringARunReachesTheScanner)
{
    ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
    ASSERT_EQ(call("POST", ORIENTATE).status, 200);

    // libcurl is used directly because call() returns only a finished reply, while this test has
    // to hang up in the middle of one.
    CURL* curl = curl_easy_init();
    std::string seen;
    const std::string url = host_.url(START);
    curl_slist* headers = curl_slist_append(nullptr, "X-Progress: 1");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // With no body set, libcurl would otherwise ask its read callback for data; the explicit 0
    // makes it an empty POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Ignores any proxy set in the environment, which could not be relied on to reach the loopback
    // address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, hangUpAfterProgress);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
    const auto started = std::chrono::steady_clock::now();
    // The write error is the expected outcome: it shows that the callback ended the transfer, not
    // the server.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_WRITE_ERROR);
    // libcurl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // The host notices the lost client and passes the cancel on; both events are waited for
    // because they come after the client has gone.
    EXPECT_TRUE(peer_.waitForEvent("cancel requested", std::chrono::seconds(5)));
    EXPECT_TRUE(peer_.waitForEvent("compensation cancelled", std::chrono::seconds(5)));
    // Well before the run's twelve targets would have been measured.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(12 * 150));
    const auto events = peer_.events();
    // The run must not have completed as well as having been cancelled.
    EXPECT_EQ(std::count(events.begin(), events.end(), "compensated"), 0);
    // The controller stays usable.
    EXPECT_EQ(call("GET", SCANNER).status, 200);
}

} // namespace

namespace {

TEST_F(SlowScanner, ConnectAndDisconnectDuringARunLeaveTheRunItsController)
{
    ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
    ASSERT_EQ(call("POST", ORIENTATE).status, 200);
    testsupport::HttpResponse run;
    // The thread writes the reply into a local variable, which may be read only after the join.
    std::thread runner([&] { run = call("POST", START); });
    // Longer than one step of 150 ms and far shorter than the whole run, so the run is under way
    // when the new connect arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A new controller takes the member while the run still uses the old one;
    // the disconnect then closes the new one.
    const auto reconnect = call("POST", SCANNER, connectBody());
    const auto disconnect = call("DELETE", SCANNER);
    // The checks wait until after the join. A failed ASSERT before it would leave the test with a
    // running thread, and destroying that thread object ends the process.
    runner.join();
    EXPECT_EQ(reconnect.status, 200);
    EXPECT_EQ(disconnect.status, 200);
    // The scanner's new session ended the old one, so the run may be refused; it ends either way.
    EXPECT_TRUE(run.status == 200 || run.status == 400) << run.status << " " << run.body;
    EXPECT_EQ(call("GET", SCANNER).status, 500); // no controller left
}

} // namespace

namespace {

TEST_F(OnSiteCompRoutes, TheControllersFolderLiesInTheOnSiteCompensationSetting)
{
    const std::filesystem::path chosen = host_.dataDir() / "chosen compensation folder";
    std::filesystem::create_directories(chosen);
    Json::Value settings(Json::objectValue);
    settings["OnSiteCompensationPath"] = chosen.string();
    // The setting is changed before the connect, which creates the controller and its folder.
    ASSERT_EQ(call("PUT", "/kv/v1/settings", settings.toStyledString()).status, 200);

    ASSERT_EQ(call("POST", SCANNER, connectBody()).status, 200);
    auto info = call("GET", SCANNER);
    // The serial number follows the chosen folder directly, without the "onsitecompensation" level
    // that the default path has.
    EXPECT_EQ(std::filesystem::path(info.json()["ScannerSubFolderPath"].asString()), chosen / "SIM000001");
    ASSERT_EQ(call("POST", ORIENTATE).status, 200);
    ASSERT_EQ(call("POST", START).status, 200);
    EXPECT_TRUE(std::filesystem::is_regular_file(chosen / "SIM000001" / Yx::ScanCompCtrl::RESULT_FILE));
}

} // namespace

namespace {

// Reads and replacements of the service's controller from two threads at
// once (ThreadSanitizer reports an unguarded member).
TEST_F(OnSiteCompRoutes, ConcurrentConnectsAndReadsShareTheControllerSafely)
{
    // The service is called directly, without HTTP, so that both threads reach the controller with
    // as little delay between calls as possible.
    auto service = Yx::ServiceLocator::getService<Yx::IOnSiteCompService>();
    ASSERT_TRUE(service);
    const RV_1_1::String address = RV_1_1::String::fromUTF8(peer_.options().bindAddress);
    // A null return means success. This first connect gives the reader a controller to start with.
    ASSERT_EQ(service->connectScanner(address, nullptr), nullptr);
    // Atomic because both threads count failures.
    std::atomic<int> failures{0};
    std::thread reader([&] {
        for (int i = 0; i < 30; ++i) {
            Json::Value info(Json::objectValue);
            // A read may meet the scanner between two sessions; it must not crash.
            if (service->getScannerInfo(info) == nullptr && info["ScannerSerialNumber"] != "SIM000001")
                ++failures;
        }
    });
    // Unlike the reads, each connect has to succeed, since this thread is the only one that
    // replaces the controller.
    for (int i = 0; i < 30; ++i)
        if (service->connectScanner(address, nullptr) != nullptr)
            ++failures;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // A controller must still be in place after all the replacements, so the disconnect succeeds.
    EXPECT_EQ(service->disconnectScanner(), nullptr);
}

} // namespace

/*
 * Runs the host and a simulated scanner in one process and gives device tests short calls to reach
 * them. Requests go to the host over HTTP, and the host in turn contacts the scanner through the
 * redirected port. Replies with progress arrive as lines of JSON, which are split into progress
 * values and one final result. The redirection and the time-out cap are static settings of the
 * HTTP client, so they are reset after each test.
 */
#pragma once

// The host in-process with a simulated scanner on a loopback address; the
// host's outgoing requests to port 80 go to the scanner's port.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Json.h"
#include "Host/net/HttpClient.h"
#include "peers/scanner/ScannerPeer.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace devicestest {

// A reply with progress: the progress values and the final reply line.
struct ProgressReply {
    std::vector<double> progress;
    // Stays 0 when no final reply line arrives, so a check for 200 fails.
    int status = 0;
    Json::Value body;
};

inline ProgressReply parseProgressReply(const std::string& text)
{
    ProgressReply out;
    std::istringstream lines(text);
    // Lines that are not JSON are skipped and other types ignored. If several final lines came,
    // the last would count.
    for (std::string line; std::getline(lines, line);) {
        Json::Value v;
        if (!Yx::StringToJson(line, v))
            continue;
        if (v["Type"] == "Progress")
            out.progress.push_back(v["Body"].asDouble());
        else if (v["Type"] == "Response") {
            out.status = v["Status"].asInt();
            out.body = v["Body"];
        }
    }
    return out;
}

class ScannerFixture : public ::testing::Test {
protected:
    explicit ScannerFixture(scannerpeer::ScannerPeer::Options options = {}) : peer_(options)
    {
        EXPECT_TRUE(peer_.running());
        Yx::HttpClient::setTestPortFor80(peer_.port());
    }
    ~ScannerFixture() override
    {
        // This runs before the members are destroyed, so the host still exists when the settings
        // go back to 0.
        Yx::HttpClient::setTestPortFor80(0);
        Yx::HttpClient::setTestTimeoutCap(0);
    }

    testsupport::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                                   std::vector<std::string> headers = {})
    {
        if (!body.empty())
            headers.push_back("Content-Type: application/json");
        return testsupport::httpRequest(method, host_.url(path), body, headers, 20000);
    }
    ProgressReply callWithProgress(const std::string& method, const std::string& path, const std::string& body = "")
    {
        // The HTTP status is 200 even when the step itself fails; the step's own status is in the
        // final line, so callers check ProgressReply::status.
        auto r = call(method, path, body, {"X-Progress: 1"});
        EXPECT_EQ(r.status, 200) << r.error;
        return parseProgressReply(r.body);
    }
    std::string connectBody() const
    {
        return "{\"IpAddress\": \"" + peer_.options().bindAddress + "\"}";
    }

    // The declaration order matters: the scanner is created before the host and destroyed after
    // it.
    scannerpeer::ScannerPeer peer_;
    testsupport::ServexHost host_;
};

} // namespace devicestest

// GET /kv/v1/scanners/{ip} end to end against the simulated scanner, which
// listens on 127.0.0.10 (every 127.x address is the loopback).

#include <string>

#include "DevicesFixture.h"

using scannerpeer::Fault;
using scannerpeer::ScannerPeer;

namespace {

class ScannersRoute : public devicestest::ScannerFixture {
protected:
    // Static because its result is an argument to the base constructor, which runs before this
    // object is built.
    static ScannerPeer::Options at10()
    {
        ScannerPeer::Options o;
        o.bindAddress = "127.0.0.10";
        // The second hex escape ends at "t" because that is no hex digit. A letter from a to f in
        // its place would be read as part of the escape.
        o.name = "Scanner \xc3\xa9tage 2"; // UTF-8 passes through
        return o;
    }
    ScannersRoute() : ScannerFixture(at10()) {}

    testsupport::HttpResponse ask(const std::string& ip) { return call("GET", "/kv/v1/scanners/" + ip); }
};

TEST_F(ScannersRoute, TheAddressTable)
{
    struct Case {
        const char* ip;
        long status;
    };
    // Refused addresses never reach a scanner. "127.0.0.010" is decimal:
    // read as octal it would be 127.0.0.8, where nothing listens.
    const Case cases[] = {
        {"192.168.0.256", 400}, {"10.0.0", 400},     {"10.0.0.1:80", 400}, {"127.0.0.10.5", 400},
        {"0x7f.0.0.10", 400},   {"127.0.0.1%20", 400}, {"-1.0.0.0", 400},  {"1234.0.0.1", 400},
        {"127.0.0.10", 200},    {"127.0.0.010", 200},  {"127.000.000.010", 200},
    };
    // Only rows that expect 200 raise this, and it is compared after every row. A refused address
    // that still reached the scanner would thus fail under its own trace. It ends at 3.
    size_t expectedRequests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        auto r = ask(c.ip);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.json()["Cause"]["Type"], "InvalidValueError");
            EXPECT_EQ(r.json()["Cause"]["Name"], "ip");
        } else {
            ++expectedRequests;
            const Json::Value v = r.json();
            EXPECT_EQ(v["IpAddress"], c.ip); // as asked, leading zeros included
            EXPECT_EQ(v["Name"], "Scanner \xc3\xa9tage 2");
            EXPECT_EQ(v["Type"], "SIM-X1");
            EXPECT_EQ(v["FirmwareVersion"], "2.4.1");
            EXPECT_EQ(v["SerialNumber"], "SIM000001");
            EXPECT_EQ(v["HasHtmlUi"], true);
            // The six members checked above are the whole answer, so an extra one fails here.
            EXPECT_EQ(v.size(), 6u);
        }
        EXPECT_EQ(peer_.requests().size(), expectedRequests);
    }
    for (const auto& request : peer_.requests())
        EXPECT_EQ(request, "GET /rvwebapi/scanner-infos");
}

TEST_F(ScannersRoute, EveryFailingReplyAnswers500)
{
    struct Case {
        const char* what;
        Fault fault;
    };
    // The replies fail at different depths: by status, as unparsable text, as JSON that is no
    // object, and as an object with a member missing, numeric or null. All must end in the same
    // 500.
    const Case cases[] = {
        {"404", Fault::reply(404, "{}")},
        {"500", Fault::fail()},
        {"empty", Fault::reply(200, "")},
        {"no JSON", Fault::reply(200, "<html>scanner</html>")},
        {"an array", Fault::reply(200, "[\"name\", \"model\"]")},
        {"a text", Fault::reply(200, "\"name\"")},
        {"no serial number",
         Fault::reply(200, "{\"name\": \"a\", \"model\": \"b\", \"firmware-version\": \"c\"}")},
        {"a numeric serial number",
         Fault::reply(200, "{\"name\": \"a\", \"model\": \"b\", \"firmware-version\": \"c\", \"serial-number\": 7}")},
        {"a null name",
         Fault::reply(200, "{\"name\": null, \"model\": \"b\", \"firmware-version\": \"c\", \"serial-number\": \"d\"}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.setFault(ScannerPeer::INFO, c.fault);
        auto r = ask("127.0.0.10");
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(r.json()["Cause"]["Type"], "UnexpectedError");
    }
    // A good answer after the faults shows that they caused the failures and that none of them
    // left the route broken.
    peer_.clearFaults();
    EXPECT_EQ(ask("127.0.0.10").status, 200);

    // A scanner that closes the connection, one where nothing listens, and
    // one that never answers (its time-outs capped for the test).
    peer_.setDropConnections(true);
    EXPECT_EQ(ask("127.0.0.10").status, 500);
    peer_.setDropConnections(false);
    EXPECT_EQ(ask("127.0.0.11").status, 500);
    peer_.setFault(ScannerPeer::INFO, Fault::hang());
    // The cap must be in place before the request it should shorten.
    Yx::HttpClient::setTestTimeoutCap(300);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("127.0.0.10").status, 500);
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the request waited for the silent scanner instead of failing at
    // once, and the upper bound shows that the cap took effect.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
}

} // namespace

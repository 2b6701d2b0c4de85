// The Tessel session routes end to end: the real server, the cloud peer.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "Host/cloud/Logger.h"
#include "Servex/cloud/TesselLoginService.h"
#include "Zeduvo/ServiceLocator.h"
#include "cloud/CloudRoutesFixture.h"

namespace {

using cloudtest::CloudRoutesTest;
using cloudtest::loginBody;

// Login, logout and whoami have to work with no project open.
class TesselLoginRoutesTest : public CloudRoutesTest {
    bool withProject() override { return false; }
};

TEST_F(TesselLoginRoutesTest, ABodyThatCannotLogInIsRefusedBeforeTheCloudIsAsked)
{
    // Both helpers start from a body that would log in, so a case differs from it in just the one
    // key named.
    auto without = [](const char* key) {
        Json::Value body = loginBody();
        body.removeMember(key);
        return body;
    };
    auto with = [](const char* key, const Json::Value& value) {
        Json::Value body = loginBody();
        body[key] = value;
        return body;
    };
    // The right shape, an array of integers, so only the deciphering itself can refuse it.
    Json::Value notDecipherable(Json::arrayValue);
    for (int i = 0; i < 32; ++i)
        notDecipherable.append(i);
    // Two faults at once: the subdomain is missing and the domain is a number. The reply must name
    // the subdomain as missing, so an earlier key is reported before a later one's wrong type.
    Json::Value noSubdomainBadDomain = without("Tessel.Subdomain");
    noSubdomainBadDomain["Tessel.Domain"] = 5;
    // type and key are the Type and Name expected in the reply's Cause. A body that is empty or no
    // object counts as one lacking the first key.
    struct Case {
        const char* name;
        std::string body;
        const char* type;
        const char* key;
    } cases[] = {
        {"empty body", "", "MissingElementError", "Tessel.Subdomain"},
        {"empty object", "{}", "MissingElementError", "Tessel.Subdomain"},
        {"array", "[1]", "MissingElementError", "Tessel.Subdomain"},
        {"first missing key wins", cloudtest::compact(noSubdomainBadDomain), "MissingElementError", "Tessel.Subdomain"},
        {"no domain", cloudtest::compact(without("Tessel.Domain")), "MissingElementError", "Tessel.Domain"},
        {"no user", cloudtest::compact(without("Tessel.Username")), "MissingElementError", "Tessel.Username"},
        {"no cipher", cloudtest::compact(without("Tessel.PasswordCipher")), "MissingElementError",
         "Tessel.PasswordCipher"},
        {"domain not text", cloudtest::compact(with("Tessel.Domain", 5)), "InvalidValueError", "Tessel.Domain"},
        {"user null", cloudtest::compact(with("Tessel.Username", Json::Value())), "InvalidValueError",
         "Tessel.Username"},
        {"cipher as text", cloudtest::compact(with("Tessel.PasswordCipher", "s3cret")), "InvalidValueError",
         "Tessel.PasswordCipher"},
        {"cipher of reals", cloudtest::compact(with("Tessel.PasswordCipher", Json::Value(Json::arrayValue).append(1.5))),
         "InvalidValueError", "Tessel.PasswordCipher"},
        {"cipher that does not decipher", cloudtest::compact(with("Tessel.PasswordCipher", notDecipherable)),
         "InvalidValueError", "Tessel.PasswordCipher"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = post("/kv/v1/tessel/login", c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Type"], c.type) << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Name"], c.key) << reply.body;
    }
    // Checked once for all cases: not one of them reached the peer.
    EXPECT_TRUE(peer().requests().empty());
}

// Wrong credentials and missing access keep the cloud's meaning as 401 and 403 without a cause. A
// refusal that concerns the input becomes 400, and a reply that cannot be used becomes 500 with a
// ReadError.
TEST_F(TesselLoginRoutesTest, CloudFailuresAnswerTheirStatus)
{
    // Rows with a failStatus replace the peer's reply to the login. They stand after the rows that
    // need the peer's own answer, so a replaced reply cannot reach those.
    struct Case {
        const char* name;
        std::string user, password;
        int failStatus;       // 0: the peer answers as itself
        const char* failBody;
        int status;
        const char* causeType; // nullptr: no cause
        const char* causeName;
    } cases[] = {
        {"wrong password", "anna", "wrong", 0, "", 401, nullptr, nullptr},
        {"unknown user", "nobody", "x", 0, "", 401, nullptr, nullptr},
        {"no access", "eve", "pw", 0, "", 403, nullptr, nullptr},
        {"terms of service", "tom", "pw", 0, "", 400, "ValidationError", nullptr},
        {"other refusal", "anna", "s3cret", 400, R"({"element": "username"})", 400, "InvalidValueError", "username"},
        {"garbage", "anna", "s3cret", 200, "<html>hello</html>", 500, "ReadError", nullptr},
        {"server error", "anna", "s3cret", 503, "{}", 500, "ReadError", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failStatus)
            peer().failCall("login", c.failStatus, c.failBody);
        auto reply = post("/kv/v1/tessel/login", loginBody(c.user, c.password));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const Json::Value json = reply.json();
        if (!c.causeType) {
            EXPECT_FALSE(json.isMember("Cause")) << reply.body;
        } else {
            EXPECT_EQ(json["Cause"]["Type"], c.causeType) << reply.body;
            // The cause is a single level deep; no inner cause is passed on to the caller.
            EXPECT_FALSE(json["Cause"].isMember("Cause")) << reply.body;
        }
        // The terms of service case carries Messages as an empty array, not as a missing member.
        if (c.causeType && std::string(c.causeType) == "ValidationError") {
            EXPECT_EQ(json["Cause"]["Messages"], Json::Value(Json::arrayValue)) << reply.body;
        }
        if (c.causeName) {
            EXPECT_EQ(json["Cause"]["Name"], c.causeName) << reply.body;
        }
    }

    // No service at the address: the connection is refused.
    peer().stop();
    // Getting no answer is told apart from an unreadable one by the type, NetworkError against
    // ReadError; the status is 500 for both.
    auto reply = post("/kv/v1/tessel/login", loginBody());
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"], "NetworkError") << reply.body;
}

// Without a session whoami still answers 200, with an empty role list, so a caller has to look at
// RoleIds and not at the status.
TEST_F(TesselLoginRoutesTest, WhoAmIFollowsLoginAndLogout)
{
    auto who = get("/kv/v1/tessel/whoami");
    ASSERT_EQ(who.status, 200);
    EXPECT_EQ(cloudtest::compact(who.json()), R"({"RoleIds":[]})");

    login();
    who = get("/kv/v1/tessel/whoami");
    ASSERT_EQ(who.status, 200);
    EXPECT_EQ(cloudtest::compact(who.json()), R"({"RoleIds":[3,5]})");
    // The peer holds the session as well, which lets the logout below be checked at both ends.
    EXPECT_EQ(peer().sessionCount(), 1u);

    // The logout's body is ignored.
    auto out = post("/kv/v1/tessel/logout", R"({"anything": [1, 2]})");
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.json(), Json::Value(Json::objectValue));
    // The logout ended the session at the cloud and did not merely forget it in the host.
    EXPECT_EQ(peer().sessionCount(), 0u);
    EXPECT_EQ(cloudtest::compact(get("/kv/v1/tessel/whoami").json()), R"({"RoleIds":[]})");
    // A second logout has no session to end and asks nothing.
    EXPECT_EQ(post("/kv/v1/tessel/logout", "").status, 200);
    // Two logouts were posted, but only the first was passed on.
    EXPECT_EQ(peer().requests("logout").size(), 1u);
}

TEST_F(TesselLoginRoutesTest, AHandOverDuringALoginCopiesOneWholeSession)
{
    // Login and hand-over run on request threads at once: a hand-over made
    // while a login is under way copies the session before it or the one
    // after it, never the new credentials without their session.
    auto service = Yx::ServiceLocator::getService<Yx::ITesselLoginService>();
    // The host runs in this process, so the locator gives the test the service behind the routes.
    // The ASSERT has to stand before the thread starts: leaving the test with a joinable
    // std::thread would terminate the process. Up to the join only EXPECT is used.
    ASSERT_TRUE(service);
    peer().delayCall("login", std::chrono::milliseconds(400));
    std::thread loginThread([&] {
        auto reply = post("/kv/v1/tessel/login", loginBody());
        EXPECT_EQ(reply.status, 200) << reply.body;
    });
    // The login is under way (the peer answers it after its delay).
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    RV_1_1::SmartPtr<Yx::CloudClient> during(new Yx::CloudClient());
    // The peer answers about 400 ms after the login and the hand-over starts at about 150. One
    // that waited for the login would take some 250 ms and break the limit of 200.
    const auto start = std::chrono::steady_clock::now();
    service->transferSessionTo(during);
    // The hand-over does not wait for the cloud.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    loginThread.join();
    // These checks run after the login has finished, so they also show that the client got a copy,
    // which the later session does not change.
    EXPECT_EQ(during->getUsername(), RV_1_1::String(L""));
    EXPECT_TRUE(during->getSession().token.empty());
    EXPECT_TRUE(during->getRoleIds().empty());

    RV_1_1::SmartPtr<Yx::CloudClient> after(new Yx::CloudClient());
    // The same call after the join must bring user, token and roles together.
    service->transferSessionTo(after);
    EXPECT_EQ(after->getUsername(), RV_1_1::String(L"anna"));
    EXPECT_FALSE(after->getSession().token.empty());
    EXPECT_EQ(after->getRoleIds(), (std::vector<int>{3, 5}));
}

TEST_F(TesselLoginRoutesTest, LoginWithATargetWritesIntoItsLogAndHandsTheSessionOver)
{
    auto service = Yx::ServiceLocator::getService<Yx::ITesselLoginService>();
    RV_1_1::SmartPtr<Yx::CloudClient> target(new Yx::CloudClient());
    RV_1_1::SmartPtr<Yx::Logger> logger(new Yx::Logger());
    // The log is started before the target gets the logger, so the calls of the first login have a
    // file to go to.
    ASSERT_TRUE(logger->startLog(L"target", L"test-logs", L"target log"));
    target->setLogger(logger);
    // A failed login still hands its credentials over.
    auto failed = service->login(L"acme", L"example.com", L"anna", L"wrong", target);
    // login returns an error object on failure and a null pointer on success, hence EXPECT_FALSE
    // for the good login below.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->getStatusCode(), Reqhub::StatusCode::Unauthorized);
    // The password is replaced although the login failed, while the token stays empty: credentials
    // and session are handed over separately from success.
    EXPECT_EQ(target->getPassword(), RV_1_1::String(L"wrong"));
    EXPECT_TRUE(target->getSession().token.empty());
    EXPECT_FALSE(service->login(L"acme", L"example.com", L"anna", L"s3cret", target));
    EXPECT_FALSE(target->getSession().token.empty());
    // The logger is still alive while the file is read, so its lines must have reached the file by
    // now and not only when it closes.
    std::ifstream in(logger->getFile());
    std::stringstream text;
    text << in.rdbuf();
    // The log names the call and its status; the password sent with that call must not appear.
    EXPECT_NE(text.str().find("api/v1/session -> 200"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("s3cret"), std::string::npos);
}

// The same host setup without a project, but with a peer that speaks TLS.
class TesselLoginTlsTest : public TesselLoginRoutesTest {
    cloudpeer::CloudPeer::Options options() override
    {
        cloudpeer::CloudPeer::Options o;
        o.tls = true;
        return o;
    }
};

TEST_F(TesselLoginTlsTest, AnUntrustedCertificateIsRefusedUntilItsCaIsConfigured)
{
    // rfind with position 0 tests for a prefix. It makes sure the peer really uses TLS, as the
    // rest would prove nothing over plain HTTP.
    ASSERT_EQ(peer().root().rfind("https://", 0), 0u);
    auto refused = post("/kv/v1/tessel/login", loginBody());
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.json()["Cause"]["Type"], "NetworkError") << refused.body;
    // The connection fails in the handshake, so the peer never sees a request, and with it no
    // credentials.
    EXPECT_TRUE(peer().requests().empty());

    // The host shares this process's environment and must pick the variable up at the next login,
    // without a restart.
    setenv("KAVEN_CLOUD_CA", peer().caFile().c_str(), 1);
    auto accepted = post("/kv/v1/tessel/login", loginBody());
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    // One login request in all: the accepted one.
    ASSERT_EQ(peer().requests("login").size(), 1u);
}

} // namespace

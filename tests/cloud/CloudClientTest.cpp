// The host's cloud client against the cloud peer: the wire protocol, the
// session, the listing calls and the mapping of failures to exceptions.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Host/cloud/CloudClient.h"
#include "cloud/CloudFixture.h"

namespace {

using cloudtest::CloudPeerTest;

// Adds nothing to the base; the name only groups these tests. The base builds a new peer for each
// test, so a failure or delay planned in one test, and the requests it records, never reach the
// next.
class CloudClientTest : public CloudPeerTest {};

// Logs in as anna, the one user in content() with role ids and the project manager flag. A null
// result means success. The check is an EXPECT because the bare return of an ASSERT does not
// compile in a function that returns a value, so after a failed login the caller still gets the
// client.
RV_1_1::SmartPtr<Yx::CloudDownloader> loggedIn(Yx::JSONException** failure = nullptr)
{
    RV_1_1::SmartPtr<Yx::CloudDownloader> client(new Yx::CloudDownloader());
    auto result = client->login(L"acme", L"example.com", L"anna", L"s3cret");
    EXPECT_FALSE(result) << (result ? result->getClass().getName() : "");
    if (failure)
        *failure = result.get();
    return client;
}

TEST_F(CloudClientTest, LoginCarriesTheSessionAndTheHeadersOfTheProtocol)
{
    auto client = loggedIn();
    // The ids and the flag come from anna's entry in content(), by way of the login's answer.
    EXPECT_EQ(client->getRoleIds(), (std::vector<int>{3, 5}));
    EXPECT_TRUE(client->getIsProjectManager());
    EXPECT_FALSE(client->getSession().token.empty());
    EXPECT_EQ(client->getSession().cookies.size(), 0u);

    Json::Value projects(Json::arrayValue);
    ASSERT_FALSE(client->getProjects(projects));
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0]["DisplayName"], "Sample");

    // This is a copy of the log taken now, so the calls made further down do not change it. Two
    // entries mean that the login and the listing cost one request each.
    const auto requests = peer().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].call, "login");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/session");
    EXPECT_EQ(requests[0].contentType, "application/json; charset=utf-8");
    // No token exists before the login, so this request must go out without the header; the next
    // one carries the token.
    EXPECT_EQ(requests[0].authorization, "");
    EXPECT_EQ(requests[1].authorization, "Bearer " + client->getSession().token);
    for (const auto& r : requests) {
        EXPECT_EQ(r.accept, "application/json");
        EXPECT_EQ(r.subdomain, "acme");
    }

    // A client that takes the session over calls without logging in.
    RV_1_1::SmartPtr<Yx::CloudDownloader> other(new Yx::CloudDownloader());
    other->setCredentials(L"acme", L"example.com", L"anna", L"s3cret");
    other->setSession(client->getSession());
    Json::Value again(Json::arrayValue);
    EXPECT_FALSE(other->getProjects(again));
    EXPECT_EQ(again, projects);

    EXPECT_FALSE(client->logout());
    EXPECT_TRUE(client->getSession().token.empty());
    EXPECT_TRUE(client->getRoleIds().empty());
    // The peer's own count shows that the logout reached the service and did not merely clear the
    // client's fields.
    EXPECT_EQ(peer().sessionCount(), 0u);
    // The session ended at the service: the copy is refused now.
    auto refused = other->getProjects(again);
    ASSERT_TRUE(refused);
    // Class objects are compared by address, so the exact exception class is required; a related
    // class would not pass.
    EXPECT_EQ(&refused->getClass(), &Yx::AuthenticationException::Class());
}

TEST_F(CloudClientTest, ListsClassesCategoriesTagsAndObjectsByScopeAndFilter)
{
    auto client = loggedIn();
    // The listing calls below work within one project; its id shows up in the query path checked
    // at the end.
    client->setProjectId(RV_1_1::String::fromUTF8(cloudtest::PROJECT_ID));
    Json::Value own, shared, all;
    ASSERT_FALSE(client->getClasses(own, false, false));
    // The first flag alone swaps the own classes for the shared ones instead of adding them: Sign
    // comes back without Pole. Both flags together give all three, including Tree, whose scope is
    // "other".
    ASSERT_FALSE(client->getClasses(shared, true, false));
    ASSERT_FALSE(client->getClasses(all, true, true));
    EXPECT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["ClassName"], "Pole");
    EXPECT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0]["ClassName"], "Sign");
    EXPECT_EQ(all.size(), 3u);

    std::vector<RV_1_1::String> categories, tags;
    ASSERT_FALSE(client->getCategories(categories, false, false));
    ASSERT_FALSE(client->getTags(tags, true, true));
    EXPECT_EQ(categories, (std::vector<RV_1_1::String>{L"Street"}));
    EXPECT_EQ(tags, (std::vector<RV_1_1::String>{L"new", L"old"}));

    Json::Value objects;
    // The class is named by its route, "poles", not by its name, "Pole". The first flag admits
    // shared objects: with it all three poles come back, without it two, as p-3 is marked shared.
    ASSERT_FALSE(client->getObjectsOfClass(objects, L"poles", true, false, false, false, {}, {}));
    EXPECT_EQ(objects.size(), 3u);
    ASSERT_FALSE(client->getObjectsOfClass(objects, L"poles", false, false, false, false, {}, {}));
    EXPECT_EQ(objects.size(), 2u);
    // Only p-2 carries the tag "old", and it is also the only pole with a parent, so ParentUuid
    // identifies it below.
    ASSERT_FALSE(client->getObjectsOfClass(objects, L"poles", true, true, false, true, {}, {L"old"}));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["ParentUuid"], "p-1");
    // Three object queries have been made by now; the last one holds the flags and the tag filter.
    const auto query = peer().requests("objects").back();
    EXPECT_EQ(query.path, "/api/v1/projects/" + std::string(cloudtest::PROJECT_ID) + "/objects/poles/query");
    Json::Value body;
    ASSERT_TRUE(cloudtest::parse(query.body, body));
    EXPECT_EQ(body["projectManagerAccess"], true);
    EXPECT_EQ(body["tags"][0], "old");
}

TEST_F(CloudClientTest, FailuresMapToTheExceptionsOfTheProtocol)
{
    // Status 200 is not enough for a login: the last two rows answer with text that is no JSON and
    // with a token that is a number, and both must fail. In the 400 rows the info is the body's
    // "element", or empty when the body is an array.
    struct Case {
        const char* name;
        int status;
        const char* body;
        const RV_1_1::YxClass* expected;
        // A null text leaves the info unchecked, while an empty one demands that the info be
        // empty.
        const wchar_t* text;
    } cases[] = {
        {"unauthorized", 401, "{}", &Yx::AuthenticationException::Class(), L""},
        {"forbidden", 403, "{}", &Yx::AuthorizationException::Class(), L""},
        {"terms", 400, R"({"element": "TermsOfService"})", &Yx::BadRequestException::Class(), L"TermsOfService"},
        {"other refusal", 400, R"({"element": "username"})", &Yx::BadRequestException::Class(), L"username"},
        {"refusal without element", 400, "[]", &Yx::BadRequestException::Class(), L""},
        {"server error", 502, "{}", &Yx::ServerResponseException::Class(), nullptr},
        {"garbage", 200, "this is not json", &Yx::ServerResponseException::Class(), nullptr},
        {"not a session", 200, R"({"token": 5})", &Yx::ServerResponseException::Class(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test relies on a planned answer serving a single login. If the last row's answer
        // stayed in force, the wrong password after the loop would give a ServerResponseException
        // instead of the expected AuthenticationException.
        peer().failCall("login", c.status, c.body);
        RV_1_1::SmartPtr<Yx::CloudClient> client(new Yx::CloudClient());
        auto failure = client->login(L"acme", L"example.com", L"anna", L"s3cret");
        ASSERT_TRUE(failure);
        EXPECT_EQ(&failure->getClass(), c.expected) << failure->getClass().getName();
        if (c.text) {
            EXPECT_EQ(failure->getInfo(), RV_1_1::String(c.text));
        }
        // A failed login must leave no half-read session behind, even where the answer did contain
        // a token field.
        EXPECT_TRUE(client->getSession().token.empty());
        // The failed login's credentials stay with the client.
        EXPECT_EQ(client->getUsername(), RV_1_1::String(L"anna"));
    }

    // A wrong password is the service's 401.
    RV_1_1::SmartPtr<Yx::CloudClient> client(new Yx::CloudClient());
    auto wrong = client->login(L"acme", L"example.com", L"anna", L"wrong");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(&wrong->getClass(), &Yx::AuthenticationException::Class());

    // A peer that is gone: the connection is refused.
    peer().stop();
    // The environment variable still names the stopped peer's port, so the client tries an address
    // where nothing listens.
    auto gone = client->login(L"acme", L"example.com", L"anna", L"s3cret");
    ASSERT_TRUE(gone);
    EXPECT_EQ(&gone->getClass(), &Yx::ConnectionException::Class());
}

TEST_F(CloudClientTest, AnAnswerThatTakesTooLongIsAConnectionFailure)
{
    // Of the three limits only the 300 lies below the peer's delay of 1500 ms, so it is the one
    // that must end the call. The delay applies to "projects" alone, which lets the login through.
    Yx::CloudClient::setTimeouts({2000, 300, 2000});
    peer().delayCall("projects", std::chrono::milliseconds(1500));
    auto client = loggedIn();
    Json::Value projects(Json::arrayValue);
    auto failure = client->getProjects(projects);
    ASSERT_TRUE(failure);
    EXPECT_EQ(&failure->getClass(), &Yx::ConnectionException::Class());
    EXPECT_EQ(projects.size(), 0u);
}

TEST_F(CloudClientTest, OnlyUsableAddressesAreCalled)
{
    struct Case {
        const char* root; // KAVEN_CLOUD_ROOT, nullptr: from the credentials
        const wchar_t* subdomain;
        // In an address a slash ends the host, so "evil.com/#" would make evil.com the host and
        // turn the rest into a fragment. In "b@c" the part before the @ would count as user
        // information, leaving c as the host.
        const wchar_t* domain;
    } cases[] = {
        {"http://192.0.2.7/", L"a", L"b"},        // plain http off the machine
        {"ftp://127.0.0.1/", L"a", L"b"},
        {"http://127.0.0.1:1/no-slash", L"a", L"b"},
        {"relative/", L"a", L"b"},
        {nullptr, L"evil.com/#", L"x"},            // credentials that are no host name
        {nullptr, L"a", L"b@c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root ? c.root : "credentials");
        // A row without a root must unset the variable, since SetUp or the row before has left a
        // value in it and the credentials would not be used for the address.
        if (c.root)
            setenv("KAVEN_CLOUD_ROOT", c.root, 1);
        else
            unsetenv("KAVEN_CLOUD_ROOT");
        RV_1_1::SmartPtr<Yx::CloudClient> client(new Yx::CloudClient());
        auto failure = client->login(c.subdomain, c.domain, L"anna", L"s3cret");
        ASSERT_TRUE(failure);
        EXPECT_EQ(&failure->getClass(), &Yx::ConnectionException::Class());
    }
    EXPECT_TRUE(peer().requests().empty());
    // A root with a path works; the calls go below it.
    setenv("KAVEN_CLOUD_ROOT", (peer().root() + "tenant/x/").c_str(), 1);
    RV_1_1::SmartPtr<Yx::CloudClient> client(new Yx::CloudClient());
    // The result is not looked at, because only the path matters here. The call's path is appended
    // to the root, which therefore has to end in a slash.
    client->login(L"a", L"b", L"anna", L"s3cret");
    ASSERT_EQ(peer().requests().size(), 1u);
    EXPECT_EQ(peer().requests()[0].path, "/tenant/x/api/v1/session");
}

} // namespace

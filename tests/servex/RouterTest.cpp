/*
 * Registers routes on a routing service and checks over loopback HTTP what became of them: which
 * were accepted, which handler serves a path, and what is logged. The handlers are small stubs
 * with recognizable replies, so a reply body tells which registration produced it. Tests register
 * first, then call startServer, then send requests, because the server is given the service's
 * router when it starts. Acceptance and access are separate matters: a method route meant for
 * other applications registers successfully and then answers 403.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "Host/app/AppInterface.h"
#include "Host/model/Models.h"
#include "RouterTestFixture.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/RestrictedRouter.h"

namespace {

using routertest::answer;
using routertest::kavenOnly;
using routertest::RouterFixture;
using Reqhub::RequestMethod;

// Replies with its own name and ignores the body and content type, so the reply shows which
// factory made the handler.
class NamedHttpHandler : public Reqhub::HttpHandler {
public:
    explicit NamedHttpHandler(std::string name) : name_(std::move(name)) {}
    void handle(Reqhub::RequestCallback& request, const std::vector<uint8_t>&, const std::string&) override
    {
        request.sendResponse(Reqhub::StatusCode::OK, name_);
    }

private:
    std::string name_;
};

// Exists only so that a factory has something to make. The tests in this file register and look up
// WebSocket routes but open no connection, so the callbacks can stay empty.
class SilentWebsocket : public Reqhub::WebsocketHandler {
public:
    void onConnect(Reqhub::RequestParameters&&) override {}
    void onDisconnect() override {}
    void onReceive(std::string&&) override {}
    void onReceive(Reqhub::Data&&) override {}
};

Reqhub::HttpHandlerFactory httpFactory(std::string name)
{
    // The factory keeps its own copy of the name and passes a copy to each handler, so it can be
    // called any number of times.
    return [name = std::move(name)]() -> std::unique_ptr<Reqhub::HttpHandler> {
        return std::make_unique<NamedHttpHandler>(name);
    };
}

Reqhub::WebsocketHandlerFactory wsFactory()
{
    return []() -> std::unique_ptr<Reqhub::WebsocketHandler> { return std::make_unique<SilentWebsocket>(); };
}

// Wraps the text in an object, so "lower" is answered as {"Answer": "lower"}. The declared return
// type matters: it makes createRoute take the JSON form of the handler and not the raw one.
Yx::JsonHandler jsonAnswer(std::string text)
{
    return [text = std::move(text)](Yx::JsonRequestCallback& request) {
        Json::Value v(Json::objectValue);
        v["Answer"] = text;
        request.sendResponse(Reqhub::StatusCode::OK, v);
    };
}

// The two-parameter form is the one that receives a parsed body. It answers 200 with an empty
// object, so in the restricted test a 403 shows that this handler did not run.
Yx::JsonBodyHandler jsonBodyAnswer()
{
    return [](Yx::JsonRequestCallback& request, const Json::Value&) {
        request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
    };
}

// Compared as text, including the three-space indent, the spaces around the colon and the final
// newline. A change in how the JSON is written fails these tests even if its content stays the
// same.
const std::string RESTRICTED_BODY = "{\n   \"Type\" : \"RestrictedError\"\n}\n";

// The first half checks the result of each registration, the second half checks over HTTP that
// refused registrations left no trace and disturbed no earlier route.
TEST_F(RouterFixture, RegistrationRules)
{
    const Yx::AppList none;
    const Yx::AppList lowerCase = {L"kaven"};
    // "KAVEN Brisk" begins with the fixture's own application name, so the refusals expected below
    // hold only if whole names are compared and not prefixes.
    const Yx::AppList otherApps = {L"KAVEN Brisk", L"Pellor Modeler"};
    using S = Yx::RoutingService;
    // All steps run against the same service and in this order. Many depend on what earlier ones
    // left behind: the second GET is refused only because the first was accepted, so moving a row
    // can change its expected result.
    struct Step {
        const char* what;
        std::function<bool(S&)> run;
        bool expected;
    };
    // A template holds either method handlers, or one HTTP factory, or one WebSocket factory, and
    // the kinds do not mix. Among method handlers, each method may be taken once. An empty
    // application list is refused for every kind. Letter case in application names does not
    // matter. A list of other applications is accepted for a method route, which then answers 403,
    // but refused for both kinds of factory.
    const Step steps[] = {
        {"GET on a new template", [](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/things", answer("get-first"), kavenOnly(), Yx::LOGGING_OFF); }, true},
        {"POST on the same template", [](S& s) { return s.createRoute(RequestMethod::POST, L"/kv/v1/things", answer("post"), kavenOnly(), Yx::LOGGING_OFF); }, true},
        {"second GET on it", [](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/things", answer("get-second"), kavenOnly(), Yx::LOGGING_OFF); }, false},
        {"second GET as JSON route", [](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/things", jsonAnswer("json"), kavenOnly(), Yx::LOGGING_OFF); }, false},
        {"WebSocket factory on a method template", [](S& s) { return s.createRoute(std::string("/kv/v1/things"), wsFactory(), kavenOnly()); }, false},
        {"HTTP factory on a method template", [](S& s) { return s.createRoute(std::string("/kv/v1/things"), httpFactory("f"), kavenOnly()); }, false},
        {"WebSocket factory on a new template", [](S& s) { return s.createRoute(std::string("/kv/v1/socket"), wsFactory(), kavenOnly()); }, true},
        {"GET on a WebSocket template", [](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/socket", answer("x"), kavenOnly(), Yx::LOGGING_OFF); }, false},
        {"HTTP factory on a WebSocket template", [](S& s) { return s.createRoute(std::string("/kv/v1/socket"), httpFactory("f"), kavenOnly()); }, false},
        {"HTTP factory on a new template", [](S& s) { return s.createRoute(std::string("/kv/v1/factory"), httpFactory("factory"), kavenOnly()); }, true},
        {"PUT on an HTTP factory template", [](S& s) { return s.createRoute(RequestMethod::PUT, L"/kv/v1/factory", answer("x"), kavenOnly(), Yx::LOGGING_OFF); }, false},
        {"WebSocket factory on an HTTP factory template", [](S& s) { return s.createRoute(std::string("/kv/v1/factory"), wsFactory(), kavenOnly()); }, false},
        {"raw route, empty app list", [&](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/empty", answer("x"), none, Yx::LOGGING_OFF); }, false},
        {"JSON route, empty app list", [&](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/empty", jsonAnswer("x"), none, Yx::LOGGING_ON); }, false},
        {"JSON body route, empty app list", [&](S& s) { return s.createRoute(RequestMethod::POST, L"/kv/v1/empty", jsonBodyAnswer(), none, Yx::LOGGING_OFF); }, false},
        {"WebSocket factory, empty app list", [&](S& s) { return s.createRoute(std::string("/kv/v1/empty-ws"), wsFactory(), none); }, false},
        {"HTTP factory, empty app list", [&](S& s) { return s.createRoute(std::string("/kv/v1/empty-f"), httpFactory("x"), none); }, false},
        {"app name in other letter case", [&](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/lower", jsonAnswer("lower"), lowerCase, Yx::LOGGING_OFF); }, true},
        {"WebSocket factory, app name in other letter case", [&](S& s) { return s.createRoute(std::string("/kv/v1/lower-ws"), wsFactory(), lowerCase); }, true},
        {"method route of other apps (restricted)", [&](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/elsewhere", answer("x"), otherApps, Yx::LOGGING_OFF); }, true},
        {"WebSocket factory of other apps", [&](S& s) { return s.createRoute(std::string("/kv/v1/elsewhere-ws"), wsFactory(), otherApps); }, false},
        {"HTTP factory of other apps", [&](S& s) { return s.createRoute(std::string("/kv/v1/elsewhere-f"), httpFactory("x"), otherApps); }, false},
        {"empty template", [](S& s) { return s.createRoute(RequestMethod::GET, L"", answer("x"), kavenOnly(), Yx::LOGGING_OFF); }, false},
        {"empty factory template", [](S& s) { return s.createRoute(std::string(), wsFactory(), kavenOnly()); }, false},
        {"unusable template", [](S& s) { return s.createRoute(RequestMethod::GET, L"kv/{a}{b}", answer("x"), kavenOnly(), Yx::LOGGING_OFF); }, false},
        {"empty handler", [](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/nohandler", Reqhub::RawHandler(), kavenOnly(), Yx::LOGGING_OFF); }, false},
        {"empty JSON handler", [](S& s) { return s.createRoute(RequestMethod::GET, L"/kv/v1/nohandler", Yx::JsonHandler(), kavenOnly(), Yx::LOGGING_OFF); }, false},
    };
    // A failed step does not stop the loop, so one run reports each row that went wrong, by its
    // description.
    for (const Step& step : steps)
        EXPECT_EQ(step.run(*service_), step.expected) << step.what;

    startServer();
    // One request and its expected outcome. The body is compared exactly wherever one is given.
    struct Probe {
        const char* method;
        const char* path;
        long status;
        const char* body; // null: not checked
    };
    // The statuses tell refusal from restriction: /kv/v1/empty was never registered and gives 404,
    // while /kv/v1/elsewhere was registered for other applications and gives 403. GET on
    // /kv/v1/things must still answer "get-first" after the later attempts to take it over.
    const Probe probes[] = {
        {"GET", "/kv/v1/things", 200, "get-first"},
        {"POST", "/kv/v1/things", 200, "post"},
        {"GET", "/kv/v1/factory", 200, "factory"},
        {"GET", "/kv/v1/empty", 404, nullptr},
        {"POST", "/kv/v1/empty", 404, nullptr},
        {"GET", "/kv/v1/lower", 200, nullptr},
        {"GET", "/kv/v1/elsewhere", 403, RESTRICTED_BODY.c_str()},
        {"GET", "/kv/v1/nohandler", 404, nullptr},
    };
    for (const Probe& p : probes) {
        // The content type is sent without a value, so these raw and JSON routes have to answer
        // without one. Only routes that take a JSON body check it.
        const auto r = request(p.method, p.path, "", {"Content-Type:"});
        EXPECT_EQ(r.status, p.status) << p.method << " " << p.path;
        if (p.body) {
            EXPECT_EQ(r.body, p.body) << p.method << " " << p.path;
        }
    }
    // This route was registered for "kaven" in lower case and still serves the application named
    // KAVEN.
    EXPECT_EQ(request("GET", "/kv/v1/lower").json()["Answer"].asString(), "lower");

    // The factory lookups only see the factory routes that were registered.
    auto router = service_->getRouter();
    const Reqhub::Route* route = nullptr;
    // Filled in by the lookup. Passing a WebSocket factory here asks for WebSocket routes only,
    // which is why /kv/v1/things is not found below although it answers GET and POST.
    Reqhub::WebsocketHandlerFactory ws;
    EXPECT_TRUE(router->findRoute("/kv/v1/socket", route, ws));
    EXPECT_TRUE(router->findRoute("/kv/v1/lower-ws", route, ws));
    EXPECT_FALSE(router->findRoute("/kv/v1/elsewhere-ws", route, ws));
    EXPECT_FALSE(router->findRoute("/kv/v1/things", route, ws));
}

TEST_F(RouterFixture, RestrictedRouteAnswers403WithoutLookingAtTheRequest)
{
    // The fixture runs as KAVEN, so this list does not include the running application. Both
    // registrations succeed all the same and are restricted.
    const Yx::AppList otherApps = {L"KAVEN Gather"};
    ASSERT_TRUE(service_->createRoute(RequestMethod::POST, L"/kv/v1/restricted/body", jsonBodyAnswer(), otherApps,
                                      Yx::LOGGING_OFF));
    ASSERT_TRUE(service_->createRoute(RequestMethod::GET, L"/kv/v1/restricted/logged", answer("x"), otherApps,
                                      Yx::LOGGING_ON));
    startServer();

    // Neither the content type nor the body is checked: no 415, no 400.
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"Content-Type: application/xml", "<a/>"}, {"Content-Type: application/json", "42"}}) {
        // On a permitted body route the XML type would give 415 and the body 42 would give 400, as
        // the body route tests show. Getting 403 for both means that the restriction is applied
        // before either check.
        const auto r = request("POST", "/kv/v1/restricted/body", body, {type});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, RESTRICTED_BODY);
        // Tests for a prefix, so a charset after the media type is allowed.
        EXPECT_EQ(r.header("Content-Type").find("application/json"), 0u);
    }

    const auto r = request("GET", "/kv/v1/restricted/logged");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, RESTRICTED_BODY);
    // A restricted route still honours its logging switch: the request is recorded although its
    // handler does not run. The whole log is searched, since other entries may surround this one.
    bool logged = false;
    for (const auto& e : logEntries())
        logged = logged || e.text == "GET /kv/v1/restricted/logged";
    EXPECT_TRUE(logged);
}

TEST_F(RouterFixture, MissingApplicationInterfaceRestrictsEveryRoute)
{
    // Without an application interface there is no name to compare, so even the list that names
    // KAVEN does not match. The outcome is the same as for a list of other applications: the
    // method route is accepted but restricted, and the factory is refused.
    runtime_->models().setAppInterface(nullptr);
    EXPECT_TRUE(service_->createRoute(RequestMethod::GET, L"/kv/v1/noapp", answer("x"), kavenOnly(), Yx::LOGGING_OFF));
    EXPECT_FALSE(service_->createRoute(std::string("/kv/v1/noapp-ws"), wsFactory(), kavenOnly()));
    // The interface is back before the server starts, so the 403 below cannot come from its
    // absence at request time.
    runtime_->models().setAppInterface(&runtime_->app());
    startServer();
    // Gating was decided at registration; the application's later return changes nothing.
    EXPECT_EQ(request("GET", "/kv/v1/noapp").status, 403);
}

TEST_F(RouterFixture, RequestLoggingWritesQueryOnlyWhenPresent)
{
    ASSERT_TRUE(service_->createRoute(RequestMethod::GET, L"/kv/v1/logged/{id}", jsonAnswer("ok"), kavenOnly(),
                                      Yx::LOGGING_ON));
    ASSERT_TRUE(service_->createRoute(RequestMethod::DELETE, L"/kv/v1/quiet", answer("ok"), kavenOnly(),
                                      Yx::LOGGING_OFF));
    startServer();
    // Drops whatever startup and registration logged, so the count below covers only the three
    // requests that follow.
    runtime_->memoryLog()->clear();

    ASSERT_EQ(request("GET", "/kv/v1/logged/7").status, 200);
    ASSERT_EQ(request("GET", "/kv/v1/logged/8?recursive=true&directory=%2Ftmp").status, 200);
    // This route has logging off. Its request would be a third record if the switch were ignored,
    // and the count of two below rules that out.
    ASSERT_EQ(request("DELETE", "/kv/v1/quiet?x=1").status, 200);

    // Keeps only records whose action is "request". The record and the action are both checked for
    // presence before use, because an entry may lack either.
    std::vector<Yx::LogEntry> requests;
    for (const auto& e : logEntries())
        if (e.record && e.record->find("action") && e.record->find("action")->asString() == "request")
            requests.push_back(e);
    ASSERT_EQ(requests.size(), 2u);

    EXPECT_EQ(requests[0].level, 2);
    EXPECT_EQ(requests[0].text, "GET /kv/v1/logged/7");
    EXPECT_EQ(requests[0].record->find("route")->asString(), "/kv/v1/logged/7");
    EXPECT_EQ(requests[0].record->find("method")->asString(), "GET");
    // Without a query the field is absent altogether, not present with an empty string.
    EXPECT_EQ(requests[0].record->find("query"), nullptr);

    EXPECT_EQ(requests[1].level, 2);
    EXPECT_EQ(requests[1].text, "GET /kv/v1/logged/8");
    EXPECT_EQ(requests[1].record->find("route")->asString(), "/kv/v1/logged/8");
    ASSERT_NE(requests[1].record->find("query"), nullptr);
    // The query is logged as it was sent: %2F stays encoded and is not turned into a slash. The
    // text and the route above hold the path alone, so the query appears in one place.
    EXPECT_EQ(requests[1].record->find("query")->asString(), "recursive=true&directory=%2Ftmp");
}

// In character order "{" comes after the lower-case letters, so the table reads "posted",
// "special", "{id}". Literal templates are therefore tried before the braced one in this set.
TEST_F(RouterFixture, FirstTemplateInTextOrderServesThePath)
{
    // Registered braced first: the table's order, not the registration's, decides.
    ASSERT_TRUE(service_->createRoute(
        RequestMethod::GET, L"/kv/v1/items/{id}",
        Yx::JsonHandler([](Yx::JsonRequestCallback& request) {
            Json::Value v(Json::objectValue);
            // The parameter is the path segment that stood in place of {id}, so /kv/v1/items/other
            // gives "other".
            v["Id"] = request.getRouteParameters()["id"];
            request.sendResponse(Reqhub::StatusCode::OK, v);
        }),
        kavenOnly(), Yx::LOGGING_OFF));
    ASSERT_TRUE(service_->createRoute(RequestMethod::GET, L"/kv/v1/items/special", answer("literal"), kavenOnly(),
                                      Yx::LOGGING_OFF));
    // Has POST only, while {id} has GET only. A GET on this path stops at this template and gives
    // 405; if the search went on, {id} would answer 200 with the Id "posted".
    ASSERT_TRUE(service_->createRoute(RequestMethod::POST, L"/kv/v1/items/posted", answer("posted"), kavenOnly(),
                                      Yx::LOGGING_OFF));
    startServer();

    EXPECT_EQ(request("GET", "/kv/v1/items/special").body, "literal");
    EXPECT_EQ(request("GET", "/kv/v1/items/other").json()["Id"].asString(), "other");
    // Only the first matching template's handlers count, even when a later one has the method.
    EXPECT_EQ(request("GET", "/kv/v1/items/posted").status, 405);
    EXPECT_EQ(request("POST", "/kv/v1/items/posted").body, "posted");
}

TEST_F(RouterFixture, UnknownPathMethodAndThrowingHandler)
{
    ASSERT_TRUE(service_->createRoute(RequestMethod::GET, L"/kv/v1/only-get", answer("got"), kavenOnly(),
                                      Yx::LOGGING_OFF));
    ASSERT_TRUE(service_->createRoute(
        RequestMethod::GET, L"/kv/v1/throws",
        Yx::JsonHandler([](Yx::JsonRequestCallback&) { throw std::runtime_error("handler failed"); }), kavenOnly(),
        Yx::LOGGING_OFF));
    startServer();

    // No template matches this path, so it is 404. On the next line the path is known and only the
    // method is not, which gives 405.
    EXPECT_EQ(request("GET", "/kv/v1/nothing-here").status, 404);
    EXPECT_EQ(request("DELETE", "/kv/v1/only-get").status, 405);
    // Each failure is followed by a normal request, and the pair is repeated, to show that an
    // exception from a handler ends as a 500 for that request and leaves the server working.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(request("GET", "/kv/v1/throws").status, 500);
        const auto after = request("GET", "/kv/v1/only-get");
        EXPECT_EQ(after.status, 200);
        EXPECT_EQ(after.body, "got");
    }
}

} // namespace

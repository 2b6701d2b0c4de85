/*
 * Checks Route alone, without a server: which templates it takes, which paths a template matches
 * and what parameters it extracts, and how routes sort. Two tables carry most of the cases, and a
 * failing row names its template or path in the message. The ordering matters beyond this class,
 * since a router that keeps routes in a sorted map tries them in that order.
 */
#include <gtest/gtest.h>

#include "Reqhub/Route.h"

using Reqhub::ParameterMap;
using Reqhub::Route;

TEST(RouteTemplate, AcceptsAndRefuses)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"/", true},
        {"/kv/v1/views", true},
        {"/kv/v1/views/{uuid}/activate", true},
        {"/a/{x}/{y_2}", true},
        {"/a.b-c_d~e", true},
        {"", false},
        {"kv/v1", false},         // no leading slash
        {"/kv/v1/", false},       // trailing slash
        {"//kv", false},          // empty segment
        {"/a//b", false},
        {"/a/{}", false},         // empty name
        {"/a/{x", false},
        {"/a/x}", false},
        {"/a/{x}y", false},       // braces must be the whole segment
        {"/a/pre{x}", false},
        {"/a/{x-y}", false},      // name of letters, digits and '_'
        {"/a/{x}/{x}", false},    // a name used twice
        {"/a/{{x}}", false},
    };
    for (const auto& c : cases) {
        Route route;
        EXPECT_EQ(route.setTemplate(c.text), c.accepted) << c.text;
        // A fresh route that refused its text still has an empty template, so both the return
        // value and the stored text are checked.
        EXPECT_EQ(route.getTemplate(), c.accepted ? std::string(c.text) : std::string()) << c.text;
    }
}

// A refused setTemplate keeps the old template. The constructor can't return a result, so refused
// text leaves the route empty, and an empty route matches nothing, not even the text it was given.
TEST(RouteTemplate, RefusedTextLeavesRouteUnchanged)
{
    Route route("/a/{id}");
    EXPECT_FALSE(route.setTemplate("/a/"));
    EXPECT_EQ(route.getTemplate(), "/a/{id}");
    Route bad("no-slash");
    EXPECT_TRUE(bad.empty());
    EXPECT_FALSE(bad.matchesRoute("/"));
    EXPECT_FALSE(bad.matchesRoute("no-slash"));
}

TEST(RouteMatch, WholePathTable)
{
    struct Case {
        const char* tmpl;
        const char* path;
        bool matches;
        ParameterMap parameters;
    };
    const Case cases[] = {
        {"/", "/", true, {}},
        {"/", "", false, {}},
        {"/", "/a", false, {}},
        {"/kv/v1/projects", "/kv/v1/projects", true, {}},
        {"/kv/v1/projects", "/kv/v1/projects/", false, {}},   // no trailing-slash tolerance
        {"/kv/v1/projects", "/kv/v1/project", false, {}},
        {"/kv/v1/projects", "/kv/v1/projectsX", false, {}},
        {"/kv/v1/projects", "/kv/v1", false, {}},             // prefix only
        {"/kv/v1/projects", "/KV/v1/projects", false, {}},     // case-sensitive
        {"/kv/v1/projects", "kv/v1/projects", false, {}},
        {"/v/{uuid}", "/v/123", true, {{"uuid", "123"}}},
        {"/v/{uuid}", "/v/", false, {}},                       // a parameter is never empty
        {"/v/{uuid}", "/v//x", false, {}},
        {"/v/{uuid}", "/v/1/2", false, {}},                    // exactly one segment
        {"/v/{uuid}/activate", "/v/abc/activate", true, {{"uuid", "abc"}}},
        {"/v/{uuid}/activate", "/v/abc/activate/", false, {}},
        {"/v/{a}/{b}", "/v/x%20y/z", true, {{"a", "x%20y"}, {"b", "z"}}}, // raw segment text
        {"/v/{a}/{b}", "/v/x/", false, {}},
        {"/a//b", "/a//b", false, {}},                         // unusable template matches nothing
    };
    for (const auto& c : cases) {
        Route route(c.tmpl);
        // The map starts with a leftover entry to show that matchesRoute replaces its content:
        // after "/v/123" it holds just uuid=123, and after a mismatch it is empty.
        ParameterMap parameters{{"stale", "value"}};
        // Both overloads must agree, with and without parameters.
        EXPECT_EQ(route.matchesRoute(c.path), c.matches) << c.tmpl << " ~ " << c.path;
        EXPECT_EQ(route.matchesRoute(c.path, parameters), c.matches) << c.tmpl << " ~ " << c.path;
        EXPECT_EQ(parameters, c.parameters) << c.tmpl << " ~ " << c.path;
    }
}

// The order is what lets a first-match router prefer "/v/list" to "/v/{id}": 'l' (0x6C) comes
// before '{' (0x7B). A template that is a prefix of another sorts before it.
TEST(RouteOrder, ByTemplateText)
{
    // A literal segment sorts before a braced one at the same place.
    EXPECT_TRUE(Route("/v/list") < Route("/v/{id}"));
    EXPECT_TRUE(Route("/v") < Route("/v/x"));
    EXPECT_TRUE(Route("/v/x") == Route("/v/x"));
}

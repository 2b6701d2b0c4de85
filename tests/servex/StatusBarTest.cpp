/*
 * Drives the /kv/v1/statusbar routes over HTTP and checks what the status bar shows afterwards.
 * POST sets a held text and answers with its id, PUT shows a text without an id, and DELETE
 * releases by id or, without one, clears the bar. Results are read back through static queries of
 * Yx::StatusBar, the current text and the list of texts shown so far, so SetUp resets that list
 * and TearDown releases a held text. Some tests bypass HTTP and use the service directly, to
 * prepare a held text or to swap or remove the service behind the routes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameRoutesFixture.h"
#include "Host/model/Models.h"
#include "Host/ui/StatusBar.h"
#include "Servex/frame/StatusBarService.h"

namespace {

using frametest::FrameRoutesFixture;

// Converts to UTF-8 so that results compare directly with the narrow literals in the tests,
// including the non-ASCII "Grüße".
std::string shown()
{
    return Yx::StatusBar::currentText().stringUTF8();
}

class StatusBarTest : public FrameRoutesFixture {
protected:
    void SetUp() override
    {
        FrameRoutesFixture::SetUp();
        startServer();
        // Comes last, so the history a test sees holds just the texts shown by the test itself.
        Yx::StatusBar::resetHistory();
    }

    void TearDown() override
    {
        // Releases a text a test left held, so the next test starts empty.
        statusBar_->endSetExclusive(-1);
        // The base teardown must follow the release above, which still uses the base fixture's
        // statusBar_.
        FrameRoutesFixture::TearDown();
    }

    testsupport::HttpResponse post(const std::string& text)
    {
        // The text is spliced into the JSON unescaped, so callers must pass one without quotes,
        // backslashes or control characters.
        return request("POST", "/kv/v1/statusbar", R"({"Text": ")" + text + "\"}");
    }
};

TEST_F(StatusBarTest, ExclusiveTextsGetIncreasingIdsAndOnlyTheCurrentIdReleasesThem)
{
    auto first = post("Loading");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json(), Json::Value(1));
    // The raw body is compared as well, to pin the reply to a bare number rather than an object
    // holding the id.
    EXPECT_EQ(first.body, "1");
    EXPECT_EQ(shown(), "Loading");

    auto second = post("Saving");
    EXPECT_EQ(second.json(), Json::Value(2));
    EXPECT_EQ(shown(), "Saving"); // replaces the first at once

    // The replaced text's id changes nothing.
    auto stale = request("DELETE", "/kv/v1/statusbar?id=1");
    // A stale id is no error: the reply is 200 with an empty object, so a caller can't tell from
    // it whether a text was released.
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.json(), Json::Value(Json::objectValue));
    EXPECT_EQ(shown(), "Saving");

    EXPECT_EQ(request("DELETE", "/kv/v1/statusbar?id=2").status, 200);
    EXPECT_EQ(shown(), "");
    // Ids are never reused.
    EXPECT_EQ(post("Again").json(), Json::Value(3));
}

TEST_F(StatusBarTest, DeleteWithoutIdClearsWhateverIsHeldAndEmptiesTheBar)
{
    ASSERT_EQ(post("Held").status, 200);
    EXPECT_EQ(request("DELETE", "/kv/v1/statusbar").status, 200);
    EXPECT_EQ(shown(), "");

    // Nothing held: the status bar is still emptied.
    Yx::StatusBar::resetHistory();
    EXPECT_EQ(request("DELETE", "/kv/v1/statusbar").status, 200);
    auto texts = Yx::StatusBar::shownTexts();
    // The bar was already empty, so the current text would prove nothing. With the history reset,
    // an entry here can only come from the DELETE, and it must be the empty text.
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts.back().isEmpty());
}

// The id follows the rules of std::stol: leading white space and a sign are accepted, and
// characters after the digits are ignored, so "7x", "%207" (a space) and "%2B7" (a plus) all mean
// 7. Without leading digits the answer is 400. The id -1 releases whatever is held.
TEST_F(StatusBarTest, DeleteIdIsReadLikeStolWithinThe32BitRange)
{
    struct Case {
        const char* query;
        int status; // 200: accepted as the id `releasesHeld` tells
        // False covers two outcomes: an accepted id that isn't the current one, such as 8, and a
        // refused one.
        bool releasesHeld;
    };
    // The held text has id 7 in every case (ids 1 to 6 are used up first).
    const Case cases[] = {
        {"id=7", 200, true},
        {"id=7x", 200, true},
        {"id=%207", 200, true},
        {"id=%2B7", 200, true},
        {"id=8", 200, false},
        {"id=-1", 200, true},
        {"id=abc", 400, false},
        {"id=", 400, false},
        {"id=x7", 400, false},
        // Outside the 32-bit range: refused, not narrowed (4294967303 would narrow to 7).
        {"id=4294967303", 400, false},
        {"id=99999999999", 400, false},
        {"id=99999999999999999999999", 400, false},
        {"id=-2147483649", 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // A new service restarts the ids at 1, which lets each case hold its text under id 7. It
        // takes the place of the registered service while the server runs, so the route has to
        // look the service up per request.
        auto fresh = std::make_shared<Yx::StatusBarService>();
        Yx::ServiceLocator::registerService<Yx::IStatusBarService>(fresh);
        int id = 0;
        // Each round replaces the text of the round before and overwrites id, which ends at 7.
        for (int i = 0; i < 7; ++i)
            ASSERT_EQ(fresh->beginSetExclusive(L"Held", id), nullptr);
        ASSERT_EQ(id, 7);

        auto reply = request("DELETE", std::string("/kv/v1/statusbar?") + c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "InvalidValueError");
            EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), "id");
        }
        EXPECT_EQ(shown(), c.releasesHeld ? "" : "Held");
        // The refused and stale cases leave "Held" on the bar. It is released through the service
        // that holds it, before the next case brings another one.
        fresh->endSetExclusive(-1);
    }
}

// A "Text" key with a value that isn't a string, null included, is an InvalidValueError. A body
// without that exact key, an array or an empty body is a MissingElementError. Both name "Text" as
// the cause.
TEST_F(StatusBarTest, BodiesWithoutAStringTextAre400)
{
    struct Case {
        const char* method;
        const char* body;
        const char* type;
    };
    const Case cases[] = {
        {"PUT", R"({"Text": 5})", "InvalidValueError"},
        {"PUT", R"({"Text": null})", "InvalidValueError"},
        {"PUT", R"({"text": "lower case key"})", "MissingElementError"},
        {"PUT", "[]", "MissingElementError"},
        {"POST", R"({"Text": ["x"]})", "InvalidValueError"},
        {"POST", "", "MissingElementError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        auto reply = request(c.method, "/kv/v1/statusbar", c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), c.type) << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), "Text");
    }
    // Checks the history rather than the current text, so a text shown briefly by a refused
    // request would be caught too.
    EXPECT_TRUE(Yx::StatusBar::shownTexts().empty());
}

// PUT takes no id: after two PUTs the first POST still gets id 1.
TEST_F(StatusBarTest, PutTextStaysShownUntilReplacedOrCleared)
{
    auto put = request("PUT", "/kv/v1/statusbar", R"({"Text": "Grüße"})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.json(), Json::Value(Json::objectValue));
    EXPECT_EQ(shown(), "Grüße");
    EXPECT_EQ(request("GET", "/kv/v1/jobs").status, 200);
    EXPECT_EQ(shown(), "Grüße") << "still shown after other requests";

    ASSERT_EQ(request("PUT", "/kv/v1/statusbar", R"({"Text": "Second"})").status, 200);
    EXPECT_EQ(shown(), "Second");

    // An exclusive text replaces it; a PUT while it is held replaces the
    // shown text and leaves the held id current.
    ASSERT_EQ(post("Held").json(), Json::Value(1));
    EXPECT_EQ(shown(), "Held");
    EXPECT_EQ(request("PUT", "/kv/v1/statusbar", R"({"Text": "Once"})").status, 200);
    EXPECT_EQ(shown(), "Once");
    // Id 1 is still current although the bar shows "Once", so releasing it empties the bar and
    // takes the PUT text away.
    EXPECT_EQ(request("DELETE", "/kv/v1/statusbar?id=1").status, 200);
    EXPECT_EQ(shown(), "");

    // Clearing without an id empties a PUT text too.
    ASSERT_EQ(request("PUT", "/kv/v1/statusbar", R"({"Text": "Again"})").status, 200);
    EXPECT_EQ(request("DELETE", "/kv/v1/statusbar").status, 200);
    EXPECT_EQ(shown(), "");
    auto texts = Yx::StatusBar::shownTexts();
    // The history runs from oldest to newest, so its front is the first PUT of this test.
    EXPECT_EQ(texts.front().stringUTF8(), "Grüße");
}

TEST_F(StatusBarTest, WithoutApplicationInterfaceTheServiceFailsAndNothingChanges)
{
    int id = 0;
    // Held while the interface is still there, so that the last check can show that the failed
    // requests left it alone.
    ASSERT_EQ(statusBar_->beginSetExclusive(L"Held", id), nullptr);
    Yx::AppInterface* app = runtime_->models().appInterface();
    runtime_->models().setAppInterface(nullptr);

    auto put = request("PUT", "/kv/v1/statusbar", R"({"Text": "x"})");
    auto postReply = post("y");
    auto del = request("DELETE", "/kv/v1/statusbar");
    // Put back before the checks and TearDown, which again work on the status bar.
    runtime_->models().setAppInterface(app);

    // Each route reports its own Id, also different from those for a missing service in the next
    // test, so the Id tells which step failed.
    EXPECT_EQ(put.status, 500);
    EXPECT_EQ(put.json()["Cause"]["Id"].asString(), "19DF0FFA-145B-4415-B5F5-D04C5547C7FC");
    EXPECT_EQ(postReply.status, 500);
    EXPECT_EQ(postReply.json()["Cause"]["Id"].asString(), "91758903-1021-4171-9437-EFB9F39FA66F");
    EXPECT_EQ(del.status, 500);
    EXPECT_EQ(del.json()["Cause"]["Id"].asString(), "E63B0253-4ABE-4729-A807-F0340A2624D9");
    EXPECT_EQ(shown(), "Held");
}

TEST_F(StatusBarTest, RoutesWithoutTheServiceAnswer500AfterCheckingTheInput)
{
    // Just the lookup is taken away; TearDown still releases through the fixture's statusBar_.
    Yx::ServiceLocator::unregisterService<Yx::IStatusBarService>();
    EXPECT_EQ(request("PUT", "/kv/v1/statusbar", R"({"Text": "x"})").json()["Cause"]["Id"].asString(),
              "60B33EB7-343D-4614-99B6-9D234FA551FA");
    EXPECT_EQ(post("x").json()["Cause"]["Id"].asString(), "56CB92B9-1D95-4D2D-BA8B-75728CEE3E71");
    EXPECT_EQ(request("DELETE", "/kv/v1/statusbar").json()["Cause"]["Id"].asString(),
              "C59C52A6-4356-4879-8A63-975BF4D02278");
    // Bad input is answered before the service is looked up.
    EXPECT_EQ(request("DELETE", "/kv/v1/statusbar?id=abc").status, 400);
    EXPECT_EQ(request("PUT", "/kv/v1/statusbar", "{}").status, 400);
}

} // namespace

// End-to-end tests of the news routes: the real host and server, the feed
// served by a local HTTP server of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "CompactJson.h"
#include "FeedServer.h"
#include "Host/app/AppInterface.h"
#include "Host/app/NewsAttributes.h"
#include "Host/base/VersionNum.h"
#include "Servex/shell/CryptoHelper.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

using testsupport::ServexHost;

namespace {

using shelltest::compact;

// A news id whose last digits are `n`.
std::string id(int n)
{
    // The number is padded with zeros to 12 digits, so id(7) ends in 000000000007. With the 24
    // characters before it that makes 36, and the buffer has room for the closing null. The
    // letters are lower case, the form in which dismissals are expected to be stored.
    char text[40];
    std::snprintf(text, sizeof text, "6f1c2a3b-4d5e-4f60-8a7b-%012d", n);
    return text;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The smallest item the listing keeps: an id and a text. Tests add members with with() to see what
// makes an item drop out.
Json::Value item(int n)
{
    Json::Value v;
    v["Uuid"] = id(n);
    v["Html"] = "<p>news " + std::to_string(n) + "</p>";
    return v;
}

// Works on its own copy, so calls can be nested and the item passed in stays as it was. A null
// value turns into an object when its first key is set.
Json::Value with(Json::Value v, const std::string& key, const Json::Value& value)
{
    v[key] = value;
    return v;
}

Json::Value list(std::initializer_list<Json::Value> values)
{
    Json::Value a(Json::arrayValue);
    for (const auto& v : values)
        a.append(v);
    return a;
}

// The running application's version with its major number moved: with a major of 5, version(1)
// carries 6 and version(-1) carries 4. The shift is made on a copy, and deriving it from the real
// version keeps the cases valid after a release.
std::string version(int majorDelta)
{
    Yx::VersionNum v = *Yx::version.getAppVersion();
    v.majorNumber += majorDelta;
    return v.getReleaseNumbers().stringUTF8();
}

// A get() goes to the host, which in turn fetches from feed_, so a test first sets what the feed
// answers and then asks the host. Dismissals live in the host's application attributes, where
// dismissedSet() reads them without going through a route.
class NewsRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        app().setLocale(L"de");
        setBaseUrl(feed_.url("/feed"));
    }

    Yx::AppInterface& app() { return host_.runtime().app(); }

    // The address is looked up at each listing, so a test can change it between two requests.
    void setBaseUrl(const std::string& url)
    {
        app().ensureAttribute(Yx::APP_ATTR_NEWS_BASE_URL)->setValue(RV_1_1::String::fromUTF8(url));
    }

    // Wraps the items in the object a feed consists of. The answer stands until the next one is
    // set, so several listings can follow one call.
    void serve(const Json::Value& news)
    {
        Json::Value root;
        root["News"] = news;
        feed_.answer(200, compact(root));
    }

    testsupport::HttpResponse get(const std::string& query = "")
    {
        return testsupport::httpRequest("GET", host_.url("/kv/v1/news" + query));
    }

    // Dismissing changes only what the host remembers; the feed goes on serving the item.
    testsupport::HttpResponse dismiss(const std::string& uuid)
    {
        return testsupport::httpRequest("DELETE", host_.url("/kv/v1/news/" + uuid));
    }

    // The ids of a reply's items, in order.
    static std::vector<std::string> ids(const testsupport::HttpResponse& reply)
    {
        std::vector<std::string> out;
        for (const auto& v : reply.json())
            out.push_back(v["Uuid"].asString());
        return out;
    }

    // A missing attribute, or one holding another type, gives an empty set: the pointer form of
    // std::any_cast returns null where the reference form would throw.
    std::set<std::string> dismissedSet()
    {
        std::set<std::string> out;
        const Yx::Attribute* attribute = app().getAttribute(Yx::APP_ATTR_DISMISSED_NEWS);
        if (attribute)
            if (const auto* set = std::any_cast<Yx::DismissedNews>(&attribute->valueData().value))
                for (const auto& text : *set)
                    out.insert(text.stringUTF8());
        return out;
    }

    // Declared before host_ and therefore destroyed after it, so the feed is there for as long as
    // the host may ask.
    newstest::FeedServer feed_;
    ServexHost host_;
};

TEST_F(NewsRoutes, KeepsOnlyTheItemsRelevantToThisInstallation)
{
    struct Case {
        Json::Value item;
        bool kept;
    };
    // Holds item 40. The enciphered cases below put it under different outer ids, and only the one
    // whose outer id is also 40 is kept.
    const std::string sealedGood = CryptoHelper::encodeJsonEntry(compact(with(item(40), "Extra", "from cipher")));
    // The version limits include the running version, and a limit that cannot be read drops the
    // item. Products and Languages ignore letter case, Channels does not. An empty Products list
    // matches nothing, while an empty Channels list sets no limit. In Products an entry that is
    // not a text is skipped, so 7 does not spoil the match after it.
    const std::vector<Case> cases = {
        {with(item(1), "Extra", list({1, 2})), true}, // other members pass unchanged
        {with(Json::Value(), "Uuid", id(2)), false},   // no "Html"
        {with(item(3), "Uuid", 3), false},
        {Json::Value("not an object"), false},
        {with(item(5), "MinVersion", version(0)), true},
        {with(item(6), "MinVersion", version(1)), false},
        {with(item(7), "MaxVersion", version(0)), true},
        {with(item(8), "MaxVersion", version(-1)), false},
        {with(item(9), "MinVersion", "soon"), false},
        {with(item(10), "MaxVersion", 2), false},
        {with(item(11), "Products", list({"kaven"})), true},
        {with(item(12), "Products", Json::Value(Json::arrayValue)), false},
        {with(item(13), "Products", list({7, "KAVEN"})), true},
        {with(item(14), "Products", list({"Pellor Modeler"})), false},
        {with(item(15), "Languages", list({"DE"})), true},
        {with(item(16), "Languages", list({"fr"})), false},
        {with(item(17), "Channels", Json::Value(Json::arrayValue)), true},
        {with(item(18), "Channels", list({"KAVEN Beta", "Pellor Modeler Beta"})), true},
        {with(item(19), "Channels", list({"KAVEN Beta", "Nightly"})), false},
        {with(item(20), "Channels", list({"kaven beta"})), false},
        {with(item(21), "Buttons", Json::Value(Json::arrayValue)), true},
        {with(item(22), "Buttons", list({with(with(Json::Value(), "Caption", "Go"), "Url", "https://x")})), true},
        {with(item(23), "Buttons", list({with(Json::Value(), "Caption", "Go")})), false},
        {with(item(24), "Buttons", "Go"), false},
        // Enciphered items: decoded in place when they decode to the same id.
        {with(with(Json::Value(), "Uuid", id(40)), "Encrypted", sealedGood), true},
        {with(with(Json::Value(), "Uuid", id(41)), "Encrypted", lower(sealedGood)), false}, // decodes to item 40
        {with(with(Json::Value(), "Uuid", id(42)), "Encrypted", "ZZ" + sealedGood), false},
        {with(with(Json::Value(), "Uuid", id(43)), "Encrypted", sealedGood.substr(2)), false},
        {with(with(Json::Value(), "Uuid", id(44)), "Encrypted", 12), false},
        {with(with(Json::Value(), "Uuid", id(45)),
              "Encrypted", CryptoHelper::encodeJsonEntry(compact(with(item(45), "Products", list({"Other"}))))),
         false},
    };
    Json::Value news(Json::arrayValue);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        news.append(c.item);
        // The id is read for kept cases only, because one of the dropped items is a plain text and
        // cannot be indexed.
        if (c.kept)
            expected.push_back(c.item["Uuid"].asString());
    }
    serve(news);

    auto reply = get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Comparing whole lists also checks that the items keep the order of the feed.
    EXPECT_EQ(ids(reply), expected);
    const Json::Value& items = reply.json();
    EXPECT_EQ(items[0]["Extra"], list({1, 2}));
    // The enciphered item is the last kept case: 11 are kept, so it is at index 10. A kept case
    // added after it would move this index. The cast picks the int overload of operator[].
    const Json::Value& decoded = items[static_cast<int>(expected.size()) - 1];
    EXPECT_EQ(decoded["Extra"].asString(), "from cipher");
    EXPECT_FALSE(decoded.isMember("Encrypted"));

    // The feed is asked for this application, version and language.
    ASSERT_FALSE(feed_.targets().empty());
    EXPECT_EQ(feed_.targets().back(), "/feed?application=KAVEN&version=" + version(0) + "&language=de");
}

TEST_F(NewsRoutes, DismissalsMatchIdsWhateverTheirLetterCaseOrBraces)
{
    // The feed writes item 1's id in upper case within braces.
    serve(list({with(item(1), "Uuid", "{" + upper(id(1)) + "}"), item(2)}));

    ASSERT_EQ(dismiss(upper(id(1))).status, 200);
    // Dismissing again is no error and adds no second entry. The three spellings of the id, in the
    // feed and in the two requests, end up as one lower-case entry without braces.
    auto twice = dismiss(id(1));
    EXPECT_EQ(twice.status, 200);
    EXPECT_EQ(twice.json(), Json::Value(Json::objectValue));
    EXPECT_EQ(dismissedSet(), std::set<std::string>{id(1)});

    EXPECT_EQ(ids(get()), std::vector<std::string>{id(2)});
    EXPECT_EQ(ids(get("?all=true")).size(), 2u);
    // Only the exact "true" lists all.
    EXPECT_EQ(ids(get("?all=True")), std::vector<std::string>{id(2)});
    EXPECT_EQ(ids(get("?all=1")), std::vector<std::string>{id(2)});
    // The plain listings above did not drop the entry, because the feed still serves item 1.
    EXPECT_EQ(dismissedSet(), std::set<std::string>{id(1)});

    // A dismissed id the feed no longer serves is forgotten at the next
    // listing, and listing all items prunes nothing.
    ASSERT_EQ(dismiss(id(9)).status, 200);
    get("?all=true");
    EXPECT_EQ(dismissedSet(), (std::set<std::string>{id(1), id(9)}));
    get();
    // The plain listing prunes id 9, which the feed does not have, and keeps id 1, which it does.
    EXPECT_EQ(dismissedSet(), std::set<std::string>{id(1)});

    auto bad = dismiss("not-an-id");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["Cause"]["Type"].asString(), "InvalidValueError");
    EXPECT_EQ(bad.json()["Cause"]["Name"].asString(), "uuid");
}

// A plain listing also prunes the set of dismissals. If it read the set, and wrote it back after a
// dismissal had come in between, that dismissal would be lost; the listings running in a loop are
// there to provoke this.
TEST_F(NewsRoutes, DismissalsMadeDuringListingsAreKept)
{
    serve(list({item(1), item(2)}));
    std::atomic<bool> stop{false};
    std::thread lister([&] {
        while (!stop)
            get();
    });
    for (int n = 1; n <= 2; ++n)
        ASSERT_EQ(dismiss(id(n)).status, 200);
    // The lister has to end before the attribute is read directly, as that read does not pass
    // through the server.
    stop = true;
    lister.join();
    EXPECT_EQ(dismissedSet(), (std::set<std::string>{id(1), id(2)}));
    EXPECT_TRUE(ids(get()).empty());
}

TEST_F(NewsRoutes, BadFeedsAnswerTheirErrorsAndChangeNothing)
{
    ASSERT_EQ(dismiss(id(1)).status, 200);
    // The errors name the full address requested, query included, and not just the base address
    // that was set.
    const std::string address = feed_.url("/feed") + "?application=KAVEN&version=" + version(0) + "&language=de";
    struct Case {
        int status;
        std::string body;
        long expected;
        const char* cause;
    };
    // A null "News" counts as an empty list, while a missing one is an error, as is a top level
    // that is not an object.
    const std::vector<Case> cases = {
        {200, "not json", 500, "InvalidValueError"},
        {200, R"({"News": 3})", 500, "InvalidValueError"},
        {200, R"({"Items": []})", 500, "InvalidValueError"},
        {200, R"([{"News": []}])", 500, "InvalidValueError"},
        {200, R"({"News": null})", 200, nullptr},
        // The status is not looked at: a feed is a feed.
        {503, compact(with(Json::Value(), "News", list({item(2)}))), 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        feed_.answer(c.status, c.body);
        // Listing all items is essential here: the good feeds among the cases lack item 1, so a
        // plain listing would prune its dismissal and the last check would fail.
        auto reply = get("?all=true");
        EXPECT_EQ(reply.status, c.expected) << reply.body;
        if (c.cause) {
            EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), c.cause);
            EXPECT_EQ(reply.json()["Cause"]["Name"].asString(), address);
        }
    }
    // This time a plain listing, the kind that prunes. A feed that cannot be read must not be
    // taken for an empty one, or all dismissals would be forgotten.
    feed_.answer(200, "not json");
    EXPECT_EQ(get().status, 500);
    EXPECT_EQ(dismissedSet(), std::set<std::string>{id(1)});
}

TEST_F(NewsRoutes, UnreachableAndMissingFeedsAnswerPromptly)
{
    using Clock = std::chrono::steady_clock;
    // A closed loopback port: the connection is refused.
    int port = 0;
    {
        // Started only to be given a free port. Leaving the block destroys the server, so nothing
        // listens there when the host connects.
        newstest::FeedServer closed;
        port = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
    }
    setBaseUrl("http://127.0.0.1:" + std::to_string(port) + "/feed");
    auto start = Clock::now();
    auto reply = get();
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnknownResourceError");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    // The host's default address never resolves.
    setBaseUrl(RV_1_1::String(Yx::DEFAULT_NEWS_BASE_URL).stringUTF8());
    start = Clock::now();
    EXPECT_EQ(get().status, 404);
    // The limit is wider than for the refused connection, since a failing name lookup can take
    // longer.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(7));

    // An empty address is answered with an error before any request goes out, which the unchanged
    // number of requests at the feed confirms.
    const size_t asked = feed_.targets().size();
    setBaseUrl("");
    reply = get();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");
    EXPECT_EQ(feed_.targets().size(), asked);
}

TEST(NewsCipher, EncodesAndDecodesEntries)
{
    // The feed's producer enciphers with the same key and vector.
    EXPECT_EQ(CryptoHelper::encodeJsonEntry("{}"), "C8AA91CDD97811660C77F031DD860881");

    // The result is hexadecimal in upper case, two digits per byte, so 32 digits are one block of
    // 16 bytes.
    const std::string empty = CryptoHelper::encodeJsonEntry("");
    EXPECT_EQ(empty.size(), 32u);
    EXPECT_EQ(empty, upper(empty));
    EXPECT_EQ(CryptoHelper::decodeJsonEntry(empty), "");
    // A text that fills its block exactly still gets a whole block of padding: 16 characters
    // become 32 bytes, or 64 digits.
    EXPECT_EQ(CryptoHelper::encodeJsonEntry(std::string(16, 'x')).size(), 64u);

    // Covers a text shorter than a block, one with a character of two bytes in UTF-8, and one of
    // several blocks. Decoding takes lower-case digits as well, though encoding writes upper case.
    for (const std::string& text : std::vector<std::string>{"a", "{\"Uuid\":\"x\",\"Html\":\"\xc3\xa4\"}", std::string(100, 'q')}) {
        const std::string sealed = CryptoHelper::encodeJsonEntry(text);
        EXPECT_EQ(CryptoHelper::decodeJsonEntry(sealed), text);
        EXPECT_EQ(CryptoHelper::decodeJsonEntry(lower(sealed)), text);
    }

    // Broken texts decode to nothing, or to the blocks before the break.
    const std::string text(40, 'k');
    // 40 characters are padded to 48 bytes, three blocks or 96 digits, so there are whole blocks
    // before the one that gets broken.
    const std::string sealed = CryptoHelper::encodeJsonEntry(text);
    std::string brokenLast = sealed;
    // Swaps the last digit for one that surely differs, which damages the last block and leaves
    // the length right.
    brokenLast[brokenLast.size() - 1] = brokenLast.back() == '0' ? '1' : '0';
    // The first text lacks its last byte, so 47 bytes no longer divide into blocks; the third has
    // 2 bytes, less than one block.
    for (const std::string& broken : {sealed.substr(0, sealed.size() - 2), brokenLast, std::string("0123")}) {
        const std::string partial = CryptoHelper::decodeJsonEntry(broken);
        EXPECT_NE(partial, text);
        EXPECT_EQ(partial.size() % 16, 0u);
        // What was decoded must be a true beginning of the text; an empty result meets this too.
        EXPECT_EQ(text.compare(0, partial.size(), partial), 0);
    }
}

} // namespace

// Two hosts run one after the other on the same configuration directory. The inner block ends the
// first, so the second can know of the dismissal only from what was stored there.
TEST(NewsDismissals, SurviveARestart)
{
    const auto config = std::filesystem::temp_directory_path() /
                        ("news-config-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(config);
    {
        ServexHost host(ServexHost::Options{"KAVEN", {}, config});
        ASSERT_EQ(testsupport::httpRequest("DELETE", host.url("/kv/v1/news/" + upper(id(7)))).status, 200);
    }
    ServexHost host(ServexHost::Options{"KAVEN", {}, config});
    // Read from the attribute without a listing, because a plain listing could prune the entry
    // before it is checked.
    const Yx::Attribute* attribute = host.runtime().app().getAttribute(Yx::APP_ATTR_DISMISSED_NEWS);
    ASSERT_NE(attribute, nullptr);
    const auto* set = std::any_cast<Yx::DismissedNews>(&attribute->valueData().value);
    ASSERT_NE(set, nullptr);
    // The id was dismissed in upper case and is found in lower case, so the stored form is the
    // normalized one.
    EXPECT_EQ(set->count(RV_1_1::String::fromUTF8(id(7))), 1u);
    std::filesystem::remove_all(config);
}

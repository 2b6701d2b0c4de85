// What the installation configures in the settings file (the news feed's
// address, the UI cipher key) against what the user chose (dismissed news):
// read at start, kept or reset by the global reset, and stored so that a
// restart finds what the running program used. Over the real server, the
// feed served by the tests' own HTTP server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>

#include "CompactJson.h"
#include "FeedServer.h"
#include "Host/app/AppInterface.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/NewsAttributes.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using shelltest::compact;
using testsupport::ServexHost;

namespace {

// Settings sections are named by this path, a backslash and the section's own name.
constexpr const char* kAppKey = "HKEY_CURRENT_USER\\Software\\Halvex\\KAVEN";

// Gives a fixed, readable identifier per number: id(7) ends in 000000000007. The text is 36
// characters long, so it fits the buffer with its terminator.
std::string id(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "0b7e2c41-9d3a-4e55-8f10-%012d", n);
    return text;
}

Json::Value feedOf(std::initializer_list<int> numbers)
{
    Json::Value root;
    // Set explicitly so that an empty list still yields an array and not null.
    root["News"] = Json::Value(Json::arrayValue);
    for (int n : numbers) {
        Json::Value item;
        item["Uuid"] = id(n);
        item["Html"] = "<p>" + std::to_string(n) + "</p>";
        root["News"].append(item);
    }
    return root;
}

// Gives each test a settings directory of its own, a feed server and a host that can be restarted
// on the same directory. The order matters: writeSettings() before start(), since the file is read
// at start, and useFeed() after it, since it needs a running host.
class InstallationConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        // The process id separates test programs running at the same time, the counter separates
        // tests within one process.
        config_ = fs::temp_directory_path() /
                  ("servex-installation-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(config_);
        fs::create_directories(config_);
    }
    void TearDown() override
    {
        // The host goes before its settings directory is removed.
        host_.reset();
        // The UI cipher key is static state that outlives the host, so it is cleared here to keep
        // a test's key from reaching the next test.
        Yx::CryptoWrapper::setUiCipherKey({});
        std::error_code ignored;
        fs::remove_all(config_, ignored);
    }

    // A settings file holding only these sections below the application's key.
    void writeSettings(const Json::Value& sectionsBelowAppKey)
    {
        Json::Value root;
        root["Version"] = 1;
        root["Sections"] = Json::Value(Json::objectValue);
        // A member "News" becomes the section whose name is the application's key followed by
        // \News.
        for (const std::string& name : sectionsBelowAppKey.getMemberNames())
            root["Sections"][std::string(kAppKey) + "\\" + name] = sectionsBelowAppKey[name];
        std::ofstream(config_ / "settings.json") << compact(root);
    }

    // Reads the file afresh on each call, so it shows what was stored and not what the host holds
    // in memory. A section that is absent comes back as null.
    Json::Value storedSection(const std::string& name)
    {
        Json::Value root;
        std::ifstream in(config_ / "settings.json");
        in >> root;
        return root["Sections"][std::string(kAppKey) + "\\" + name];
    }

    void start()
    {
        // The old host must be gone before the new one is built on the same directory. The
        // assignment alone would construct the new one first.
        host_.reset();
        host_ = std::make_unique<ServexHost>(ServexHost::Options{"KAVEN", {}, config_});
    }

    // Points the running host at the test's feed.
    void useFeed()
    {
        host_->runtime().app().ensureAttribute(Yx::APP_ATTR_NEWS_BASE_URL)->setValue(
            RV_1_1::String::fromUTF8(feed_.url("/feed")));
    }

    testsupport::HttpResponse send(const std::string& method, const std::string& path)
    {
        return testsupport::httpRequest(method, host_->url(path), "", {"Content-Type: application/json"});
    }

    // Keeps the order of the reply, so comparisons also check the order of the items.
    std::vector<std::string> listed()
    {
        auto reply = send("GET", "/kv/v1/news");
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::vector<std::string> ids;
        for (const auto& item : reply.json())
            ids.push_back(item["Uuid"].asString());
        return ids;
    }

    std::set<std::string> dismissed()
    {
        std::set<std::string> out;
        // Looks at the attribute in the host directly, without a request that could change it. A
        // missing attribute or one of another type counts as nothing dismissed.
        const Yx::Attribute* attribute = host_->runtime().app().getAttribute(Yx::APP_ATTR_DISMISSED_NEWS);
        if (attribute)
            if (const auto* set = std::any_cast<Yx::DismissedNews>(&attribute->valueData().value))
                for (const auto& text : *set)
                    out.insert(text.stringUTF8());
        return out;
    }

    fs::path config_;
    newstest::FeedServer feed_;
    // Declared after the feed, so it is destroyed before it. The feed keeps its address over
    // restarts of the host.
    std::unique_ptr<ServexHost> host_;
};

TEST_F(InstallationConfig, TheFeedAddressComesFromTheSettingsFileAndOutlivesTheGlobalReset)
{
    Json::Value sections;
    sections["News"]["BaseUrl"] = feed_.url("/feed");
    writeSettings(sections);
    feed_.answer(200, compact(feedOf({1, 2})));
    start();
    EXPECT_EQ(listed(), (std::vector<std::string>{id(1), id(2)}));
    ASSERT_FALSE(feed_.targets().empty());
    // rfind with position 0 matches at the start alone, which makes this a prefix test; the
    // version's value is left open.
    EXPECT_EQ(feed_.targets().back().rfind("/feed?application=KAVEN&version=", 0), 0u) << feed_.targets().back();

    // Dismissals are the user's: the reset forgets them, in memory and in
    // the file. The address is the installation's: it stays in both.
    ASSERT_EQ(send("DELETE", "/kv/v1/news/" + id(1)).status, 200);
    EXPECT_EQ(listed(), std::vector<std::string>{id(2)});
    ASSERT_EQ(send("POST", "/kv/v1/globalreset").status, 200);
    EXPECT_TRUE(dismissed().empty());
    EXPECT_EQ(listed(), (std::vector<std::string>{id(1), id(2)}));
    EXPECT_EQ(storedSection("News")["BaseUrl"].asString(), feed_.url("/feed"));
    // The address is not set again here, so the listing works only if the restarted host finds it
    // in the file.
    start();
    EXPECT_EQ(listed(), (std::vector<std::string>{id(1), id(2)}));
}

TEST_F(InstallationConfig, AListingThatPrunesDismissalsStoresThePrunedSet)
{
    feed_.answer(200, compact(feedOf({1, 2, 3})));
    start();
    useFeed();
    for (int n : {1, 2})
        ASSERT_EQ(send("DELETE", "/kv/v1/news/" + id(n)).status, 200);
    // Both 1 and 2 are dismissed at this point. The next listing shows 3 alone and drops 2 from
    // the dismissed set, while 1 stays because the feed still carries it.
    feed_.answer(200, compact(feedOf({1, 3}))); // item 2 is no longer served
    EXPECT_EQ(listed(), std::vector<std::string>{id(3)});
    EXPECT_EQ(dismissed(), std::set<std::string>{id(1)});
    // No listing follows this start, so the set checked next was stored by the earlier one and not
    // pruned anew.
    start();
    EXPECT_EQ(dismissed(), std::set<std::string>{id(1)});
}

TEST_F(InstallationConfig, FeedsWithTooManyValuesOrTooDeepAreRefused)
{
    start();
    useFeed();
    // Two bodies go over different limits: this one is valid JSON with 1,000,001 numbers in a flat
    // array, the other opens 100,000 nested arrays.
    std::string numbers = "{\"News\": [0";
    for (int i = 0; i < 1000000; ++i)
        numbers += ",1";
    numbers += "]}";
    for (const std::string& body : {numbers, "{\"News\": " + std::string(100000, '[')}) {
        // Trace and failure text are cut short because the bodies run to megabytes.
        SCOPED_TRACE(body.substr(0, 20));
        feed_.answer(200, body);
        auto reply = send("GET", "/kv/v1/news?all=true");
        EXPECT_EQ(reply.status, 500) << reply.body.substr(0, 200);
        EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "InvalidValueError");
    }
    // A large feed within the cap is read.
    feed_.answer(200, compact(feedOf({1})).insert(10, std::string(3000000, ' ')));
    // The three million spaces go in after the first ten characters, {"News":[{ in compact form,
    // where JSON allows white space. The feed is large in bytes but still holds a single item.
    EXPECT_EQ(listed(), std::vector<std::string>{id(1)});
}

TEST_F(InstallationConfig, TheGlobalResetDropsTheUiCipherKeyFromTheFileAndFromUse)
{
    const std::string hex = "00112233445566778899aabbccddeeff";
    Json::Value sections;
    sections["Keys"][Yx::CryptoWrapper::UI_CIPHER_KEY_SETTING] = hex;
    writeSettings(sections);
    start();
    std::vector<int> configured;
    // Encrypts in the test's own process, where the host has just loaded the configured key, so
    // the result depends on that key.
    ASSERT_EQ(Yx::CryptoWrapper::encryptAESForUI(configured, L"secret"), 0);
    // Checks the text as well as the return code, so a decryption that reports success but yields
    // other text does not count.
    auto decrypts = [](const std::vector<int>& cipher) {
        RV_1_1::String plain;
        return Yx::CryptoWrapper::decryptAESFromUI(plain, cipher) == 0 && plain == L"secret";
    };
    // Establishes that the round trip works before the reset; otherwise the later failure to
    // decrypt would prove nothing.
    ASSERT_TRUE(decrypts(configured));

    ASSERT_EQ(send("POST", "/kv/v1/globalreset").status, 200);
    // The key in use is the one a restart would read: the built-in one.
    EXPECT_FALSE(storedSection("Keys").isMember(Yx::CryptoWrapper::UI_CIPHER_KEY_SETTING));
    // Encrypted after the reset and decrypted after the restart, this shows that both use the same
    // key.
    std::vector<int> afterReset;
    ASSERT_EQ(Yx::CryptoWrapper::encryptAESForUI(afterReset, L"secret"), 0);
    EXPECT_FALSE(decrypts(configured));
    start();
    EXPECT_TRUE(decrypts(afterReset));
    EXPECT_FALSE(decrypts(configured));
}

} // namespace

/*
 * Posts JSON bodies to the log route of a running server and checks both the HTTP answer and what
 * lands in the in-memory log. The fixture starts the server and then empties that log, and a
 * filter on the writing function keeps entries from other code out of the counts. Accepted bodies
 * are checked for level, text and the structured record attached to the entry, refused ones for
 * the error's cause and for leaving no entry. The last test calls the JSON conversion directly,
 * without a server.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "FrameRoutesFixture.h"
#include "Host/model/Models.h"
#include "Servex/frame/LogHandler.h"

namespace {

using frametest::FrameRoutesFixture;

Json::Value parse(const std::string& text)
{
    // As the check does not abort, bad text yields a recorded failure and the test carries on with
    // the value as the reader left it.
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

class LogRouteTest : public FrameRoutesFixture {
protected:
    void SetUp() override
    {
        FrameRoutesFixture::SetUp();
        startServer();
        // Comes after the start so that entries written while the server was being set up are gone
        // before a test begins.
        runtime_->memoryLog()->clear();
    }

    // Entries written by the log route.
    std::vector<Yx::LogEntry> routeEntries() const
    {
        std::vector<Yx::LogEntry> found;
        for (const Yx::LogEntry& entry : runtime_->memoryLog()->entries()) {
            // Matches on the function name stored in the entry, so renaming the handler method
            // requires a change here; otherwise the checks for an empty result would pass without
            // proving anything.
            if (entry.function == "LogHandler::post")
                found.push_back(entry);
        }
        return found;
    }
};

TEST_F(LogRouteTest, RefusesBadBodiesWith400AndLogsNothing)
{
    // The type and name are those expected in the error's cause. An absent member counts as
    // missing, whereas one that is present but null or of the wrong type counts as invalid.
    struct Case {
        const char* body;
        const char* type;
        const char* name;
    };
    const Case cases[] = {
        {R"({"level": "Info"})", "MissingElementError", "message"},
        {R"({"message": 5, "level": "Info"})", "InvalidValueError", "message"},
        {R"({"message": null, "level": "Info"})", "InvalidValueError", "message"},
        {R"({"message": "x"})", "MissingElementError", "level"},
        {R"({"message": "x", "level": "info"})", "InvalidValueError", "level"},
        {R"({"message": "x", "level": "INFO"})", "InvalidValueError", "level"},
        {R"({"message": "x", "level": "Verbose"})", "InvalidValueError", "level"},
        {R"({"message": "x", "level": 5})", "InvalidValueError", "level"},
        // A body that is not an object has no members.
        {"", "MissingElementError", "message"},
        {"null", "MissingElementError", "message"},
        {R"([{"message": "x", "level": "Info"}])", "MissingElementError", "message"},
        // The order of the checks: message before level.
        {R"({"message": 1, "level": "bad"})", "InvalidValueError", "message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = request("POST", "/kv/v1/log", c.body);
        EXPECT_EQ(reply.status, 400);
        const Json::Value json = reply.json();
        EXPECT_EQ(json["Cause"]["Type"].asString(), c.type) << reply.body;
        EXPECT_EQ(json["Cause"]["Name"].asString(), c.name) << reply.body;
    }
    // The log is not cleared between cases, so this one check covers all of them.
    EXPECT_TRUE(routeEntries().empty());
}

TEST_F(LogRouteTest, WritesOneEntryAtTheLevelWithTheLevelAsRecord)
{
    const struct {
        const char* name;
        Yx::YxLogLevel level;
    } levels[] = {{"Fatal", Yx::YxLogLevel::Fatal}, {"Error", Yx::YxLogLevel::Error},
                  {"Warning", Yx::YxLogLevel::Warning}, {"Info", Yx::YxLogLevel::Info},
                  {"Debug", Yx::YxLogLevel::Debug}, {"Trace", Yx::YxLogLevel::Trace}};
    for (const auto& level : levels) {
        SCOPED_TRACE(level.name);
        // Each pass expects exactly one entry, so the one from the previous level has to go first.
        runtime_->memoryLog()->clear();
        auto reply = request("POST", "/kv/v1/log",
                             std::string(R"({"message": "page says hi", "level": ")") + level.name + "\"}");
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json(), Json::Value(Json::objectValue));

        auto entries = routeEntries();
        ASSERT_EQ(entries.size(), 1u);
        // The entry stores its level as a plain integer, hence the cast of the enum value.
        EXPECT_EQ(entries[0].level, static_cast<int>(level.level));
        EXPECT_EQ(entries[0].text, "page says hi");
        EXPECT_EQ(entries[0].line, 76);
        ASSERT_TRUE(entries[0].record);
        // The record holds the level alone, since the message has already become the entry's text.
        Json::Value expected(Json::objectValue);
        expected["level"] = level.name;
        EXPECT_EQ(entries[0].record->toJson(), expected);
    }
}

TEST_F(LogRouteTest, ExtraMembersOfEveryTypeComeThroughInTheRecord)
{
    const std::string body = R"({
        "message": "x", "level": "Debug",
        "count": -3, "big": 18446744073709551615, "ratio": 0.5, "name": "n", "flag": true,
        "nothing": null, "list": [1, "two", [3], {"k": false}],
        "nested": {"message": "inner", "level": "inner level", "deep": {"a": 1}}
    })";
    auto reply = request("POST", "/kv/v1/log", body);
    ASSERT_EQ(reply.status, 200) << reply.body;

    auto entries = routeEntries();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].record);
    const Jotlog::Message& record = *entries[0].record;
    ASSERT_TRUE(record.isMap());
    // The level comes first; the top-level message is not repeated.
    ASSERT_FALSE(record.asMap().empty());
    // The map is a sequence of pairs, so order can be seen here; the JSON comparison at the end of
    // the test would not notice a different one.
    EXPECT_EQ(record.asMap().front().first, "level");
    EXPECT_EQ(record.find("message"), nullptr);

    // A lookup gives null for an absent member, so each one is tested before its value is read.
    ASSERT_TRUE(record.find("count") && record.find("count")->isInt());
    EXPECT_EQ(record.find("count")->asInt(), -3);
    // An unsigned value keeps its 64 bits.
    ASSERT_TRUE(record.find("big") && record.find("big")->isInt());
    // The record has only a signed integer type: 18446744073709551615 is held as -1, and casting
    // back to unsigned restores the original number.
    EXPECT_EQ(static_cast<uint64_t>(record.find("big")->asInt()), 18446744073709551615ull);
    ASSERT_TRUE(record.find("ratio") && record.find("ratio")->isDouble());
    EXPECT_DOUBLE_EQ(record.find("ratio")->asDouble(), 0.5);
    ASSERT_TRUE(record.find("name") && record.find("name")->isString());
    ASSERT_TRUE(record.find("flag") && record.find("flag")->isBool());
    EXPECT_TRUE(record.find("flag")->asBool());
    ASSERT_TRUE(record.find("nothing"));
    // A JSON null stays in the record as an empty message, unlike an absent member, for which the
    // lookup itself gives null.
    EXPECT_TRUE(record.find("nothing")->isEmpty());

    const Jotlog::Message* list = record.find("list");
    ASSERT_TRUE(list && list->isList());
    ASSERT_EQ(list->asList().size(), 4u);
    EXPECT_TRUE(list->asList()[0].isInt());
    EXPECT_TRUE(list->asList()[1].isString());
    EXPECT_TRUE(list->asList()[2].isList());
    EXPECT_TRUE(list->asList()[3].isMap());

    // Members named "message" and "level" inside nested objects stay.
    const Jotlog::Message* nested = record.find("nested");
    // Only the top level is treated specially, so the nested message is kept although the outer
    // one was taken out.
    ASSERT_TRUE(nested && nested->isMap());
    ASSERT_TRUE(nested->find("message"));
    EXPECT_EQ(nested->find("message")->asString(), "inner");
    ASSERT_TRUE(nested->find("level"));
    EXPECT_EQ(nested->find("level")->asString(), "inner level");
    ASSERT_TRUE(nested->find("deep") && nested->find("deep")->isMap());

    // Compares the whole record, which also catches members that should not be there. The large
    // number reads as -1 because the bits are interpreted as signed.
    EXPECT_EQ(record.toJson(), parse(R"({
        "level": "Debug", "big": -1, "count": -3, "flag": true,
        "list": [1, "two", [3], {"k": false}], "name": "n",
        "nested": {"deep": {"a": 1}, "level": "inner level", "message": "inner"},
        "nothing": null, "ratio": 0.5})"));
}

TEST_F(LogRouteTest, WithoutApplicationInterfaceAnswers500AndLogsNothing)
{
    Yx::AppInterface* app = runtime_->models().appInterface();
    runtime_->models().setAppInterface(nullptr);
    auto reply = request("POST", "/kv/v1/log", R"({"message": "x", "level": "Info"})");
    // Put back before the checks, so that a failing expectation cannot leave the runtime without
    // its interface during teardown.
    runtime_->models().setAppInterface(app);

    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Id"].asString(), "ed5fc44a-4357-43f6-90c7-7a3fefe12c21") << reply.body;
    EXPECT_TRUE(routeEntries().empty());
}

TEST(JsonToLogMessage, ConvertsEachJsonType)
{
    EXPECT_TRUE(jsonToLogMessage(Json::Value()).isEmpty());
    EXPECT_EQ(jsonToLogMessage(Json::Value(Json::Int64(-7))).asInt(), -7);
    // 1 shifted left by 63 is 9223372036854775808, one more than the signed maximum, so the same
    // bits read as the smallest signed value.
    EXPECT_EQ(jsonToLogMessage(Json::Value(Json::UInt64(1) << 63)).asInt(), std::numeric_limits<int64_t>::min());
    // A double with a whole-number value stays a double: the conversion follows the JSON type and
    // not the value.
    EXPECT_TRUE(jsonToLogMessage(Json::Value(2.0)).isDouble());
    EXPECT_TRUE(jsonToLogMessage(Json::Value(false)).isBool());
    EXPECT_EQ(jsonToLogMessage(Json::Value("t")).asString(), "t");
    EXPECT_TRUE(jsonToLogMessage(Json::Value(Json::arrayValue)).isList());
    EXPECT_TRUE(jsonToLogMessage(Json::Value(Json::objectValue)).isMap());
}

} // namespace

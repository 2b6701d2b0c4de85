/*
 * Covers small building blocks of the host that depend little on each other: a re-entrant lock
 * with a depth counter, JSON text conversion, resource lookup, a log sink, structured log messages
 * and a progress bar's block counter. Each test builds its own objects and shares no state with
 * the others. Tests that need files put them in the temp directory under a name with the process
 * id, so parallel runs do not collide, and delete them at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Host/base/CriticalSection.h"
#include "Host/base/Json.h"
#include "Host/base/Module.h"
#include "Host/log/Log.h"
#include "Host/ui/ProgressBar.h"

TEST(BaseTest, CriticalSectionGuardCountsNestedEntries)
{
    Yx::CriticalSection section;
    {
        Yx::CriticalSectionGuard outer(section);
        {
            Yx::CriticalSectionGuard inner(section);
            EXPECT_EQ(section.depth, 2);
        }
        EXPECT_EQ(section.depth, 1);
        // Starts as true so that only a refused try_lock can turn it false. The attempt runs on
        // another thread because the owning thread may enter a re-entrant lock again.
        bool free = true;
        std::thread([&] {
            free = section.section.try_lock();
            if (free)
                section.section.unlock();
        }).join();
        EXPECT_FALSE(free);
    }
    EXPECT_EQ(section.depth, 0);
    EXPECT_TRUE(section.section.try_lock());
    section.section.unlock();
}

TEST(BaseTest, JsonTextForms)
{
    Json::Value v(Json::objectValue);
    v["b"] = 1;
    v["a"] = Json::Value(Json::arrayValue);
    v["a"].append("x");
    // Members come out sorted by key, so "a" precedes "b" although it was set later. The compact
    // form has no line end, while the styled one closes with a newline.
    const auto compact = Yx::JsonToVector(v, false);
    EXPECT_EQ(std::string(compact.begin(), compact.end()), R"({"a":["x"],"b":1})");
    const auto styled = Yx::JsonToVector(v, true);
    EXPECT_EQ(std::string(styled.begin(), styled.end()), "{\n   \"a\" : [ \"x\" ],\n   \"b\" : 1\n}\n");

    Json::Value parsed;
    ASSERT_TRUE(Yx::StringToJson(R"({"k": [1, 2]})", parsed));
    EXPECT_EQ(parsed["k"][1], 2);
    EXPECT_FALSE(Yx::StringToJson("{\"k\": ", parsed));
}

TEST(BaseTest, ModuleFindsFileAndMemoryResources)
{
    const auto dir = std::filesystem::temp_directory_path() / ("h2-module-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "resources" / "HTML");
    std::ofstream(dir / "resources" / "HTML" / "index.html") << "<p>hi</p>";
    std::ofstream(dir / "secret.txt") << "no";

    RV_1_1::Module module;
    size_t size = 99;
    EXPECT_EQ(module.getResource("index.html", "HTML", false, size), nullptr);
    EXPECT_FALSE(module.internalInit(""));
    // Only the folder of this path matters here: no such library file exists, and resources are
    // found under resources/HTML next to it.
    ASSERT_TRUE(module.internalInit(dir / "libservex.so"));
    EXPECT_TRUE(module.isInitialized());

    const char* bytes = module.getResource("index.html", "HTML", false, size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes, size), "<p>hi</p>");
    EXPECT_EQ(module.getResource("missing", "HTML", false, size), nullptr);
    // The size still held 9 from the lookup before, so a failed lookup has to reset it.
    EXPECT_EQ(size, 0u);
    // From resources/HTML this path leads to a file that does exist, so the null shows that names
    // may not leave the resource folder.
    EXPECT_EQ(module.getResource("../../secret.txt", "HTML", false, size), nullptr);

    module.addResource("MainMenu", "MENU", {'m', 'n'});
    bytes = module.getResource("MainMenu", "MENU", true, size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes, size), "mn");

    module.internalTerm();
    EXPECT_FALSE(module.isInitialized());
    EXPECT_EQ(module.getResource("other.html", "HTML", false, size), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(BaseTest, StreamLogSinkWritesOneLinePerEntry)
{
    const auto path = std::filesystem::temp_directory_path() / ("h2-log-" + std::to_string(::getpid()) + ".txt");
    std::filesystem::remove(path);
    {
        // The sink lives in an inner scope so that its output has reached the file before the file
        // is read back.
        Yx::StreamLogSink sink(path.string());
        Yx::LogEntry entry;
        entry.level = 1;
        entry.text = "two\nlines";
        Jotlog::Message record = Jotlog::Message::map();
        record.set("k", true);
        entry.record = record;
        sink.write(entry);
        entry.level = 8;
        entry.record.reset();
        entry.text = "plain";
        sink.write(entry);
    }
    std::ifstream in(path);
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    // A third line would mean that the newline inside the first text was written raw instead of as
    // a backslash and n.
    EXPECT_FALSE(std::getline(in, third));
    EXPECT_NE(first.find(" Error two\\nlines {\"k\":true}"), std::string::npos) << first;
    EXPECT_NE(second.find(" Debug plain"), std::string::npos) << second;
    std::filesystem::remove(path);

    EXPECT_EQ(Yx::YxLogger::stringToLevel("Debug"), Yx::YxLogLevel::Debug);
    // Level names are case-sensitive, and an unknown name falls back to Info.
    EXPECT_EQ(Yx::YxLogger::stringToLevel("debug"), Yx::YxLogLevel::Info);
    EXPECT_EQ(Yx::YxLogger::levelToString(1), "Error");
    EXPECT_EQ(Yx::YxLogger::levelToString(5), "Info");
}

TEST(BaseTest, JotlogMessageFields)
{
    Jotlog::Message m;
    m.set("a", 1);
    m.set("b", "x");
    m.set("a", 2.5); // replaced in place
    ASSERT_TRUE(m.isMap());
    ASSERT_EQ(m.asMap().size(), 2u);
    EXPECT_EQ(m.asMap()[0].first, "a");
    EXPECT_DOUBLE_EQ(m.find("a")->asDouble(), 2.5);
    EXPECT_EQ(m.find("zz"), nullptr);
    Jotlog::Message list;
    // This value needs more than 32 bits, so it proves that integers keep their full width on the
    // way to JSON.
    list.append(int64_t(1) << 40);
    list.append(Jotlog::Message());
    const Json::Value j = list.toJson();
    EXPECT_EQ(j[0].asInt64(), int64_t(1) << 40);
    EXPECT_TRUE(j[1].isNull());
}

TEST(BaseTest, ProgressBarGlobalBlockDepth)
{
    Yx::ProgressBar::ProgressBarControl bar;
    bar.enterGlobalBlock();
    bar.enterGlobalBlock();
    bar.leaveGlobalBlock();
    EXPECT_EQ(bar.globalBlockDepth(), 1);
    bar.leaveGlobalBlock();
    // One leave more than there were enters: the depth stops at 0 and does not go negative.
    bar.leaveGlobalBlock();
    EXPECT_EQ(bar.globalBlockDepth(), 0);
}

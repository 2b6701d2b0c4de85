/*
 * Exercises the log from the sinks up to the runtime that installs them. The file tests write
 * entries to a StreamLogSink, directly or through a HostRuntime and the static Models call, and
 * read the file back to see when entries arrive, how they are escaped and how files are rotated.
 * The memory tests push far more data than the budget allows and look at what remains. The last
 * test calls clipLogEntry directly and checks the shortened entry. Where a test is about the
 * finished file, an inner block ends the sink or runtime before the file is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Host/app/HostRuntime.h"
#include "Host/base/Json.h"
#include "Host/log/Log.h"
#include "Host/model/Models.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty directory of its own and removes it with all log files afterwards. The
// process id separates test processes, the counter the tests within one process.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        dir_ = fs::temp_directory_path() / ("host-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Opens the file anew on each call, so it returns what has reached the file by then. A file
    // that cannot be opened gives an empty string, which lets a caller poll for one that is not
    // there yet.
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static Yx::LogEntry entry(int level, std::string text)
    {
        Yx::LogEntry e;
        e.level = level;
        e.text = std::move(text);
        return e;
    }

    fs::path dir_;
};

int levelOf(Yx::YxLogLevel level)
{
    return static_cast<int>(level);
}

} // namespace

TEST_F(LogFileTest, WarningsReachTheFileAtOnceAndLowerEntriesWithinASecond)
{
    const fs::path path = dir_ / "host.log";
    Yx::StreamLogSink sink(path.string());
    sink.write(entry(levelOf(Yx::YxLogLevel::Info), "first"));
    sink.write(entry(levelOf(Yx::YxLogLevel::Warning), "warned"));
    // The sink is still alive and nothing has waited, so only a flush during the write of the
    // warning can make this pass.
    EXPECT_NE(read(path).find("Warning warned"), std::string::npos);

    // No entry comes after this one; the timer alone brings it to the file.
    sink.write(entry(levelOf(Yx::YxLogLevel::Debug), "no one follows"));
    // One second is what the sink has to keep; the other half is slack for a busy machine. The
    // loop polls every 20 ms and ends as soon as the entry is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (read(path).find("Debug no one follows") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read once more, because the loop also ends when the deadline passes.
    EXPECT_NE(read(path).find("Debug no one follows"), std::string::npos);
}

TEST_F(LogFileTest, EntriesLeftAtShutDownReachTheFile)
{
    const fs::path path = dir_ / "kaven.log";
    {
        Yx::HostRuntime::Options options;
        options.logFile = path.string();
        // Both entries are below Warning and the block ends right after them, so the runtime's
        // destructor has to write out what is pending.
        Yx::HostRuntime runtime(options);
        Yx::Models::logCustomizedMsgOnline(levelOf(Yx::YxLogLevel::Info), "one", Jotlog::Message(), "f", "g", 1);
        Yx::Models::logCustomizedMsgOnline(levelOf(Yx::YxLogLevel::Trace), "last", Jotlog::Message(), "f", "g", 2);
    }
    const std::string text = read(path);
    EXPECT_NE(text.find("Info one"), std::string::npos) << text;
    EXPECT_NE(text.find("Trace last"), std::string::npos) << text;
}

TEST_F(LogFileTest, ControlCharactersAreEscapedInTheFile)
{
    const fs::path path = dir_ / "host.log";
    {
        Yx::StreamLogSink sink(path.string());
        // C2 9B is the UTF-8 form of the control character U+009B, while C3 A4 is a printable
        // letter that must come through unchanged. The literal backslash has to be doubled, or it
        // could not be told from the start of an escape.
        Yx::LogEntry e = entry(levelOf(Yx::YxLogLevel::Error), "esc\x1b[31m bell\a del\x7f csi\xC2\x9B tab\t cr\r "
                                                               "lf\n back\\slash \xC3\xA4");
        Jotlog::Message record = Jotlog::Message::map();
        record.set("k", "esc\x1b del\x7f csi\xC2\x9B \xC3\xA4");
        e.record = record;
        sink.write(e);
    }
    const std::string text = read(path);
    ASSERT_FALSE(text.empty());
    // The first line break is also the last byte, so the "\n" inside the text was not written raw.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    // Stops before the final line break, which is allowed, and so text[i + 1] stays in range.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20
        // without the cast.
        const auto c = static_cast<unsigned char>(text[i]);
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << "raw control character " << int(c) << " at " << i;
        EXPECT_FALSE(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) == 0x9B) << "raw C1 control at " << i;
    }
    EXPECT_NE(text.find(R"(Error esc\x1b[31m bell\x07 del\x7f csi\u009b tab\t cr\r lf\n back\\slash )"
                        "\xC3\xA4"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"k":"esc\u001b del\u007f csi\u009b )" "\xC3\xA4\"}"), std::string::npos) << text;
}

TEST_F(LogFileTest, TheFileIsRotatedKeepingTheConfiguredNumberOfEarlierFiles)
{
    const fs::path path = dir_ / "kaven.log";
    const size_t maxBytes = 2000;
    {
        Yx::HostRuntime::Options options;
        options.logFile = path.string();
        options.logFileMaxBytes = maxBytes;
        options.logFilesKept = 3;
        Yx::HostRuntime runtime(options);
        // 100 entries of over 200 bytes make more than 20,000 bytes, while four files of 2000
        // bytes hold 8000, so the oldest files have to be deleted on the way.
        for (int i = 0; i < 100; ++i)
            Yx::Models::logCustomizedMsgOnline(levelOf(Yx::YxLogLevel::Info), "entry " + std::to_string(i) + " " +
                                                   std::string(200, 'x'), Jotlog::Message(), "f", "g", 1);
    }
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(dir_))
        names.push_back(file.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kaven.1.log", "kaven.2.log", "kaven.3.log", "kaven.log"}));
    // The limit holds for the finished files, so the sink must change files before an entry that
    // would not fit, not after it.
    for (const std::string& name : names)
        EXPECT_LE(fs::file_size(dir_ / name), maxBytes) << name;
    // The newest entries are in the current file, older ones in the numbered files.
    EXPECT_NE(read(path).find("entry 99 "), std::string::npos);
    EXPECT_EQ(read(dir_ / "kaven.3.log").find("entry 99 "), std::string::npos);
    EXPECT_EQ(read(dir_ / "kaven.3.log").find("entry 0 "), std::string::npos) << "the oldest file went";
}

TEST(MemoryLogTest, StaysWithinItsByteBudgetUnderLargeEntries)
{
    const size_t budget = 1 << 20;
    // The limit of 1000 entries is out of reach for 200 writes, so the byte budget alone drops
    // entries. With 81,920 bytes of strings in each, 1,048,576 / 81,920 leaves room for 12 whole
    // entries.
    Yx::MemoryLogSink sink(1000, budget);
    Yx::LogEntry e;
    e.level = 5;
    for (int i = 0; i < 200; ++i) {
        e.text = std::to_string(i) + std::string(60 * 1024, 'q');
        Jotlog::Message record = Jotlog::Message::map();
        record.set("query", std::string(20 * 1024, 'r'));
        e.record = record;
        sink.write(e);
        ASSERT_LE(sink.bytes(), budget);
    }
    const auto entries = sink.entries();
    ASSERT_FALSE(entries.empty());
    // Each entry holds 80 KB of text: at most 13 fit into 1 MB.
    EXPECT_LE(entries.size(), budget / (80 * 1024));
    // Entries are listed oldest first, so the last one written is at the back.
    EXPECT_EQ(entries.back().text.substr(0, 4), "199q");

    // An entry larger than the whole budget is not kept; the others stay.
    e.text = std::string(budget + 1, 'z');
    sink.write(e);
    // The entry must be turned away before room is made for it; otherwise it would push out all
    // the others and then not fit either.
    EXPECT_EQ(sink.entries().size(), entries.size());
    EXPECT_EQ(sink.entries().back().text.substr(0, 4), "199q");
    EXPECT_LE(sink.bytes(), budget);
    sink.clear();
    EXPECT_EQ(sink.bytes(), 0u);
}

TEST(MemoryLogTest, TheRuntimesMemoryLogHoldsTheConfiguredBudget)
{
    Yx::HostRuntime::Options options;
    options.memoryLogBytes = 256 * 1024;
    Yx::HostRuntime runtime(options);
    // 300 queries of 60 KB offer about 18,000 KB to a budget of 256 KB, so older entries must give
    // way while the newest is kept.
    for (int i = 0; i < 300; ++i) {
        Jotlog::Message fields = Jotlog::Message::map();
        fields.set("query", std::string(60 * 1024, 'q'));
        Yx::Models::logCustomizedMsgOnline(2, "GET /kv/v1/echo " + std::to_string(i), fields, "f", "g", 1);
    }
    const auto entries = runtime.memoryLog()->entries();
    EXPECT_LE(runtime.memoryLog()->bytes(), options.memoryLogBytes);
    ASSERT_FALSE(entries.empty());
    EXPECT_LT(entries.size(), 300u);
    EXPECT_EQ(entries.back().text, "GET /kv/v1/echo 299");
}

TEST(LogClipTest, TextAndFieldsAreCutAtAFewKilobytesWithAMarker)
{
    using Jotlog::Message;
    const size_t limit = Yx::LOG_FIELD_BYTES;
    const std::string marker = "...[cut, ";

    // Short values stay as they are, whatever their type.
    {
        Yx::LogEntry e;
        e.text = std::string(limit, 't');
        Message list = Message::list();
        for (int i = 0; i < 1000; ++i)
            list.append(0); // many values, but a short text: "[0,0,...]"
        Message record = Message::map();
        record.set("list", list);
        record.set("s", std::string(limit, 's'));
        e.record = record;
        // Taken before the call, so that the comparison shows the record came through unchanged,
        // the list still a list.
        const Json::Value before = e.record->toJson();
        Yx::clipLogEntry(e);
        EXPECT_EQ(e.text, std::string(limit, 't'));
        EXPECT_EQ(e.record->toJson(), before);
    }

    // A long text and a long string field are cut at a character boundary.
    {
        Yx::LogEntry e;
        // The two-byte letter lies across the limit: its first byte is the last one that fits. A
        // cut at the limit would leave half a character, so the text ends one byte earlier. The
        // marker gives the length before the cut: (limit - 1) + 2 + 10000.
        e.text = std::string(limit - 1, 't') + "\xC3\xA4" + std::string(10000, 't');
        Message record = Message::map();
        record.set("query", "q=" + std::string(60 * 1024, 'x'));
        record.set("route", "/kv/v1/echo");
        e.record = record;
        Yx::clipLogEntry(e);
        EXPECT_EQ(e.text, std::string(limit - 1, 't') + marker + std::to_string(limit + 1 + 10000) + " bytes in all]");
        const Message* query = e.record->find("query");
        ASSERT_TRUE(query && query->isString());
        // All ASCII, so exactly limit bytes are kept, the "q=" among them. The full length is 2 +
        // 60 * 1024 = 61442.
        EXPECT_EQ(query->asString(), "q=" + std::string(limit - 2, 'x') + marker + "61442 bytes in all]");
        EXPECT_EQ(e.record->find("route")->asString(), "/kv/v1/echo");
    }

    // A large structured field becomes the start of its JSON text; a record
    // with very many fields keeps those that fit and says how many went.
    {
        Yx::LogEntry e;
        Message list = Message::list();
        for (int i = 0; i < 100000; ++i)
            list.append("item");
        Message record = Message::map();
        record.set("level", "Info");
        record.set("big", list);
        const int many = 10000; // each field takes about 40 bytes
        for (int i = 0; i < many; ++i)
            record.set("field-" + std::to_string(i) + "-" + std::string(24, 'n'), i);
        e.record = record;
        Yx::clipLogEntry(e);
        ASSERT_TRUE(e.record->isMap());
        EXPECT_EQ(e.record->find("level")->asString(), "Info");
        const Message* big = e.record->find("big");
        ASSERT_TRUE(big && big->isString());
        // rfind with position 0 matches only at the very start, so this is a test for a prefix.
        EXPECT_EQ(big->asString().rfind("[\"item\",\"item\",", 0), 0u);
        EXPECT_NE(big->asString().find(marker), std::string::npos);
        // The marker comes on top of the limit; the 64 bytes leave room for it.
        EXPECT_LT(big->asString().size(), limit + 64);
        const auto& fields = e.record->asMap();
        EXPECT_LT(fields.size(), many + 2u);
        EXPECT_EQ(fields.back().first, "...");
        // The map holds the fields kept plus the "..." entry, hence the - 1. If it had 501
        // entries, 500 of the 10,002 fields would be kept and the note would say 9502.
        EXPECT_EQ(fields.back().second.asString(), std::to_string(many + 2 - (fields.size() - 1)) + " more fields cut");
        EXPECT_LE(Yx::JsonToVector(e.record->toJson(), false).size(), Yx::LOG_RECORD_BYTES + limit);
    }
}

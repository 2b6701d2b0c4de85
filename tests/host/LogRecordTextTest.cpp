/*
 * Writes a table of records through a StreamLogSink and compares each line of the file with the
 * JSON text made from the same record by Yx::JsonToVector. The sink has to be gone before the file
 * is read, and lines are matched to records by their position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Host/base/Json.h"
#include "Host/log/Log.h"

namespace fs = std::filesystem;
using Jotlog::Message;

namespace {

Message fields(Message::Fields list)
{
    return Message::map(std::move(list));
}

} // namespace

// The log file's record text is the compact JSON text of the record, however
// it is written: members in the byte order of their names, strings escaped
// by the JSON writer's rules.
TEST(LogRecordTextTest, TheRecordInTheFileIsTheJsonWritersText)
{
    Message nested = Message::map();
    nested.set("inner", Message::list());
    // The name of a case is also the text of its entry and the label of a failure. The expected
    // text is computed from the record, so for "same name twice" the table does not say which
    // value wins, only that both writers must agree.
    const std::vector<std::pair<const char*, Message>> cases = {
        {"request", fields({{"action", "request"}, {"route", "/kv/v1/echo"}, {"method", "POST"}, {"query", "a=1&b=%20"}})},
        {"integers", fields({{"z", int64_t(0)}, {"min", std::numeric_limits<int64_t>::min()},
                             {"max", std::numeric_limits<int64_t>::max()}, {"neg", -42}})},
        {"empty", Message::map()},
        {"same name twice", fields({{"a", "first"}, {"a", "second"}})},
        {"names by byte", fields({{"b", "1"}, {"B", "2"}, {"ab", "3"}, {"a", "4"}, {"", "5"}})},
        {"quote and backslash", fields({{"say \"hi\"", "back\\slash"}, {"k", "\"quoted\""}})},
        {"utf-8 and tab", fields({{"k", "\xC3\xA4 and\ttab"}})},
        {"other types", fields({{"d", 0.1}, {"t", true}, {"n", Message()}, {"nested", nested}})},
        {"not a map", Message("text only")},
    };

    std::string pattern = (fs::temp_directory_path() / "log-record-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so from here on pattern holds the real
    // path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path path = dir / "host.log";
    {
        // The end of this block destroys the sink, which brings entries still held back to the
        // file.
        Yx::StreamLogSink sink(path.string());
        for (const auto& [name, record] : cases) {
            Yx::LogEntry entry;
            entry.level = 2;
            entry.text = name;
            entry.record = record;
            sink.write(entry);
        }
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    fs::remove_all(dir);

    // A raw line break in a record would add a line and shift the ones after it, so the count is
    // checked before lines are paired with cases.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<uint8_t> json = Yx::JsonToVector(cases[i].second.toJson(), false);
        // For the last case this gives: L2 not a map "text only".
        const std::string expected = "L2 " + std::string(cases[i].first) + " " + std::string(json.begin(), json.end());
        const std::string& line = lines[i];
        // Only the end of the line is compared; what stands before the level is left open. This
        // check also keeps the subtraction below from wrapping around.
        ASSERT_GE(line.size(), expected.size()) << line;
        EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << cases[i].first;
    }
}

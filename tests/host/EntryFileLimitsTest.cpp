// The check of JSON text that runs before an entry file is parsed, and a
// save that would write an entry file the reader refuses.

#include "ProjectFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Host/base/JsonFile.h"
#include "Host/project/ProjectDocument.h"

using namespace projecttest;

namespace {

// Each text goes through both the quick check and the real parser, which must give the same
// verdict. A check stricter than the parser would refuse files that can be read, and a laxer one
// would let broken text through.
TEST(JsonTextCheckTest, AgreesWithTheReaderAndFindsTheTopLevelMembers)
{
    const Yx::JsonFileLimits limits;
    const struct {
        std::string text;
        bool wellFormed;
    } cases[] = {
        {R"({"a": "x}\"]\\", "b": [1, {"c": null}], "d": -1.5e+3})", true},
        {"{\"a\": 1 /* } \" */, // ]\n \"b\": true}", true},
        {"\xEF\xBB\xBF{\"a\": [1, 2,], \"b\": {\"c\": false,},}", true}, // the reader takes these
        {R"({"u": "\u00e9\n"})", true},
        {"[]", true},
        {"7", true},
        {"", false},
        {"  ", false},
        {R"({"a": 1)", false},
        {R"({"a": "open})", false},
        {R"([1 2])", false},
        {R"({"a" 1})", false},
        {R"({"a": })", false},
        {R"({1: 2})", false},
        {R"([,])", false},
        {R"({"a": 1} x)", false},
        {R"({"a": 1}})", false},
        {R"({"u": "\u12G4"})", false},
        {R"({"e": "\q"})", false},
        {R"([tru])", false},
        {"{\"a\": 1 /* never closed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Yx::checkJsonText(c.text, limits, true).wellFormed, c.wellFormed);
        Json::Value parsed;
        EXPECT_EQ(Yx::parseJsonText(c.text, parsed, false), c.wellFormed);
    }

    const Yx::JsonTextCheck check = Yx::checkJsonText(cases[0].text, limits, true);
    EXPECT_TRUE(check.objectRoot);
    ASSERT_EQ(check.members.size(), 3u);
    EXPECT_EQ(check.members[0].name, "a");
    // A member's value is the raw slice of the source, with its quotes and escapes, not the
    // decoded string. The brackets inside the string must not end the slice.
    EXPECT_EQ(check.members[0].value, R"("x}\"]\\")");
    EXPECT_EQ(check.members[1].name, "b");
    EXPECT_EQ(check.members[1].value, R"([1, {"c": null}])");
    EXPECT_EQ(check.members[2].value, "-1.5e+3");
    // Containers count as values too: the root, the string, the array, 1, the inner object, null
    // and -1.5e+3 make 7. Member names are not counted.
    EXPECT_EQ(check.values, 7u);
    // The root object, the array in "b" and the object inside it.
    EXPECT_EQ(check.nesting, 3u);
    EXPECT_FALSE(Yx::checkJsonText("[1]", limits, true).objectRoot);
}

TEST(JsonTextCheckTest, StopsAtTheLimitsOfValuesAndNesting)
{
    Yx::JsonFileLimits limits;
    limits.maxValues = 4;
    limits.maxNesting = 3;
    EXPECT_TRUE(Yx::checkJsonText("[1, [2]]", limits, false).wellFormed); // 4 values
    // Five values: the outer array, 1, 2, the inner array and 3.
    EXPECT_FALSE(Yx::checkJsonText("[1, 2, [3]]", limits, false).wellFormed);
    EXPECT_FALSE(Yx::checkJsonText("[1, 2, 3, 4]", limits, false).wellFormed);
    EXPECT_TRUE(Yx::checkJsonText("[[[]]]", limits, false).wellFormed);
    // Four arrays are still within the limit of 4 values, so it is the nesting of 4 that is
    // refused.
    EXPECT_FALSE(Yx::checkJsonText("[[[[]]]]", limits, false).wellFormed);
    // Deep nesting in one pass without recursion: a million levels.
    limits.maxValues = 10000000;
    // Both limits must exceed a million, because each of the nested arrays is a value as well as a
    // level.
    limits.maxNesting = 10000000;
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    const Yx::JsonTextCheck check = Yx::checkJsonText(deep, limits, false);
    EXPECT_TRUE(check.wellFormed);
    EXPECT_EQ(check.nesting, 1000000u);
    // The reader gives up on it without throwing.
    Json::Value parsed;
    EXPECT_FALSE(Yx::parseJsonText(deep, parsed, false));
}

// What stands in a file's place may be no file: a FIFO is refused at once
// (a blocking read would wait for a writer for ever), so is a directory.
TEST(JsonTextCheckTest, TextFilesAreReadOnlyFromRegularFilesWithinTheCap)
{
    const fs::path dir = fs::temp_directory_path() / ("servex-textfile-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left, since mkfifo fails if the
    // name is taken.
    fs::remove_all(dir);
    fs::create_directories(dir / "folder.rvproj");
    ASSERT_EQ(::mkfifo((dir / "pipe.rvproj").c_str(), 0600), 0);
    std::ofstream(dir / "ok.rvproj") << "{\"a\": 1}";
    std::string text, why;
    EXPECT_FALSE(Yx::readTextFile(dir / "pipe.rvproj", 1024, text, &why));
    EXPECT_EQ(why, "it is not a regular file");
    EXPECT_FALSE(Yx::readTextFile(dir / "folder.rvproj", 1024, text));
    // The file has 8 bytes, one more than the cap. It is refused as a whole and the text stays
    // empty, so a caller never sees a truncated beginning.
    EXPECT_FALSE(Yx::readTextFile(dir / "ok.rvproj", 7, text, &why));
    EXPECT_TRUE(text.empty());
    ASSERT_TRUE(Yx::readTextFile(dir / "ok.rvproj", 1024, text));
    EXPECT_EQ(text, "{\"a\": 1}");
    fs::remove_all(dir);
}

// The save must notice the excess before it replaces the file on disk. Otherwise the user would be
// left with a project that saves but no longer opens.
TEST_F(ProjectTest, ASaveThatWouldWriteAnEntryFileTheReaderRefusesFails)
{
    const fs::path entry = createProject("Crowded");
    const std::string before = readBytes(entry);
    ASSERT_EQ(open(entry), 0);
    auto repo = repository();
    ASSERT_TRUE(repo);
    {
        // Each folder takes six values in the entry file.
        Yx::AllocMain lock(true, current());
        RV_1_1::SmartPtr<Yx::Object> root = current()->root();
        // Rounding down and adding one takes the folders alone past the limit. With a limit of
        // 100, for example, 100 / 6 + 1 = 17 folders give 102 values.
        const size_t folders = Yx::ProjectDocument::entryFileLimits().maxValues / 6 + 1;
        for (size_t i = 0; i < folders; ++i)
            root->addChild(RV_1_1::SmartPtr<Yx::Object>(new Yx::Folder(L"f")));
    }
    // The lock ended with the scope above, so it is not held during the save.
    EXPECT_EQ(repo->save(), Yx::ProjectResults::WRITE_FAILED);
    EXPECT_EQ(readBytes(entry), before);
    ASSERT_EQ(app().closeProject(), 0);
    // The project opens again because the failed save left the earlier bytes in place.
    EXPECT_EQ(open(entry), 0);
}

} // namespace

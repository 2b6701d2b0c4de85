// The recent-file list following a renamed file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host/app/RecentFileList.h"

namespace {

std::vector<std::string> texts(const Yx::RecentFileList& list)
{
    std::vector<std::string> out;
    for (const auto& entry : list.entries())
        out.push_back(entry.stringUTF8());
    return out;
}

TEST(RecentFileList, ReplaceKeepsThePlaceAndLeavesNoEntryTwice)
{
    struct Case {
        std::vector<std::string> before; // oldest first, as added
        std::string from, to;
        bool changed;
        std::vector<std::string> after; // newest first
    };
    const std::vector<Case> cases = {
        {{"/p/c", "/p/a", "/p/b"}, "/p/a", "/p/Zoë", true, {"/p/b", "/p/Zoë", "/p/c"}},
        // The new name was in the list already: one entry, in the old one's place.
        {{"/p/a", "/p/new", "/p/b"}, "/p/a", "/p/new", true, {"/p/b", "/p/new"}},
        {{"/p/a", "/p/b"}, "/p/none", "/p/x", false, {"/p/b", "/p/a"}},
        {{"/p/a"}, "/p/a", "/p/a", false, {"/p/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        Yx::RecentFileList list;
        for (const auto& path : c.before)
            list.add(RV_1_1::String::fromUTF8(path));
        EXPECT_EQ(list.replace(RV_1_1::String::fromUTF8(c.from), RV_1_1::String::fromUTF8(c.to)), c.changed);
        EXPECT_EQ(texts(list), c.after);
    }
}

} // namespace

/*
 * Checks that constructing a StatusBar shows its text and that destroying one changes neither the
 * shown text nor the history.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Host/ui/StatusBar.h"

using RV_1_1::String;
using Yx::StatusBar;

namespace {
std::vector<std::string> history()
{
    std::vector<std::string> out;
    for (const auto& s : StatusBar::shownTexts())
        out.push_back(s.stringUTF8());
    return out;
}
} // namespace

TEST(StatusBarTest, TheLatestTextStaysShownUntilAnotherReplacesIt)
{
    // The history is shared by the whole process, so texts from earlier tests must go first.
    StatusBar::resetHistory();
    { StatusBar clear(L""); }
    ASSERT_TRUE(StatusBar::currentText().isEmpty());

    { StatusBar once(L"once"); }
    EXPECT_EQ(StatusBar::currentText(), String(L"once")) << "a text outlives its object";

    auto held = std::make_unique<StatusBar>(L"held");
    EXPECT_EQ(StatusBar::currentText(), String(L"held"));
    { StatusBar newer(L"newer"); }
    EXPECT_EQ(StatusBar::currentText(), String(L"newer")) << "a newer text replaces a held one";
    // Destroying the older object must not clear the newer text or bring its own back.
    held.reset();
    EXPECT_EQ(StatusBar::currentText(), String(L"newer"));

    { StatusBar clear(L""); }
    EXPECT_TRUE(StatusBar::currentText().isEmpty());
    EXPECT_EQ(history(), (std::vector<std::string>{"", "once", "held", "newer", ""}));
}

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

TEST(StatusBarTest, NewestLivingTextIsShownAndOlderOnesReturn)
{
    StatusBar::resetHistory();
    ASSERT_TRUE(StatusBar::currentText().isEmpty());
    {
        auto held = std::make_unique<StatusBar>(L"held");
        EXPECT_EQ(StatusBar::currentText(), String(L"held"));
        {
            StatusBar once(L"once");
            EXPECT_EQ(StatusBar::currentText(), String(L"once"));
        }
        EXPECT_EQ(StatusBar::currentText(), String(L"held"));

        // An older bar that dies while a newer one is shown changes nothing.
        auto newer = std::make_unique<StatusBar>(L"newer");
        held.reset();
        EXPECT_EQ(StatusBar::currentText(), String(L"newer"));
        newer.reset();
        EXPECT_TRUE(StatusBar::currentText().isEmpty());
    }
    { StatusBar clear(L""); }
    EXPECT_EQ(history(), (std::vector<std::string>{"held", "once", "held", "newer", "", "", ""}));
}

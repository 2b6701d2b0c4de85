/*
 * Checks a cancel query that wraps a caller's predicate, and progress objects that report through
 * callbacks. A partial progress scales its own 0 to 100 into a slice of its parent, so a nested
 * value is converted once per level before it reaches the root's callback. Step texts arrive there
 * unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Progress.h"

TEST(CancelInfoTest, FollowsItsTestAndWithoutOneIsNeverCanceled)
{
    bool flag = false;
    std::function<bool()> test = [&flag] { return flag; };
    Yx::CancelInfo info(std::move(test));
    EXPECT_FALSE(test); // taken over
    EXPECT_FALSE(info.isCanceled());
    flag = true;
    // The lambda captured flag by reference, and the answer changes with it, so the predicate's
    // result must not be cached.
    EXPECT_TRUE(info.isCanceled());

    Yx::CancelInfo none{std::function<bool()>()};
    EXPECT_FALSE(none.isCanceled());
}

TEST(ProgressTest, PartialProgressMapsOntoTheParentRange)
{
    std::vector<double> values;
    std::vector<std::string> steps;
    auto root = std::make_shared<Progress>([&](double v) { values.push_back(v); },
                                           [&](const std::string& s) { steps.push_back(s); });
    auto half = std::make_shared<PartialProgress>(root, 50, 100);
    PartialProgress quarter(half, 0, 50); // nested: 50..75 of the root

    half->setProgress(0);
    half->setProgress(50);
    half->setProgress(100);
    quarter.setProgress(100);
    quarter.setStepText("copying");
    ASSERT_EQ(values.size(), 4u);
    EXPECT_DOUBLE_EQ(values[0], 50);
    EXPECT_DOUBLE_EQ(values[1], 75);
    EXPECT_DOUBLE_EQ(values[2], 100);
    // 100 in quarter is 50 in half, and 50 + 50 * 50 / 100 = 75 in the root. It follows a 100, so
    // values may go backwards.
    EXPECT_DOUBLE_EQ(values[3], 75);
    EXPECT_EQ(steps, (std::vector<std::string>{"copying"}));

    // Without a parent or callbacks nothing happens.
    PartialProgress orphan(nullptr, 0, 10);
    orphan.setProgress(5);
    orphan.setStepText("x");
    Progress silent(nullptr);
    silent.setProgress(1);
    silent.setStepText("y");
}

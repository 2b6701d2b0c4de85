/*
 * Exercises global helpers that stand in front of the host classes: the shared Models object, URL
 * coding, the block guard of the progress bar, attribute reads and the identity matrix. Two pieces
 * of state belong to the whole process, the current progress bar and the pending flag for cached
 * attributes. The fixture puts the bar back after each of its tests, while the attribute test
 * saves and restores the flag itself. A new test that changes either must do the same, or later
 * tests inherit the change.
 */
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Host/base/Math.h"
#include "Host/base/String.h"
#include "Host/model/Attributes.h"
#include "Servex/frame/HostAccess.h"

namespace {

TEST(HostAccessTest, ModelsSingletonIsOneObjectForEveryThread)
{
    // The object exists before the workers start, so the threads check that later calls return it,
    // not who wins a race to create it.
    Yx::Models* first = getModels();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Yx::Models::list.load(), first);

    // Each thread writes its own slot of a vector that is never resized, and the slots are read
    // only after the joins, so no lock is needed.
    std::vector<Yx::Models*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = getModels(); });
    for (auto& t : threads)
        t.join();
    for (Yx::Models* m : seen)
        EXPECT_EQ(m, first);
    EXPECT_EQ(getModelContext(Yx::Models::CURRENT), first->context(Yx::Models::CURRENT));
}

TEST(HostAccessTest, UrlCodingWorksOnUtf8Bytes)
{
    // The two escaped bytes C3 A4 are the UTF-8 form of one character, so decoding must join them
    // instead of yielding two.
    EXPECT_EQ(HttpHelper::urlDecode(L"%C3%A4"), RV_1_1::String(L"\u00e4"));
    EXPECT_EQ(HttpHelper::urlDecode(L"a%2Fb%20c"), RV_1_1::String(L"a/b c"));

    const RV_1_1::String encoded = HttpHelper::urlEncode(L"\u00e4 /x");
    // Hex digits may come in either case, hence the comparison without case; a space must become
    // %20, not a plus sign.
    EXPECT_EQ(encoded.compareIgnoreCase(L"%C3%A4%20%2Fx"), 0) << encoded.stringUTF8();
    EXPECT_EQ(HttpHelper::urlDecode(encoded), RV_1_1::String(L"\u00e4 /x"));
    EXPECT_EQ(HttpHelper::urlEncode(L"plain-Text_1.~"), RV_1_1::String(L"plain-Text_1.~"));
}

// Restores the application's current progress bar after a test.
class HostAccessProgressTest : public ::testing::Test {
protected:
    // The tests install bars that live on their own stack, so the old pointer must return before
    // another test uses the global one.
    void SetUp() override { saved_ = Yx::ProgressBar::ProgressBarControl::theBar(); }
    void TearDown() override { Yx::ProgressBar::ProgressBarControl::setTheBar(saved_); }

private:
    Yx::ProgressBar::ProgressBarControl* saved_ = nullptr;
};

TEST_F(HostAccessProgressTest, GlobalBlockIsEnteredAndLeftOnTheSameBar)
{
    Yx::ProgressBar::ProgressBarControl bar;
    Yx::ProgressBar::ProgressBarControl::setTheBar(&bar);
    {
        GlobalProgressBlock block;
        EXPECT_EQ(bar.globalBlockDepth(), 1);
    }
    EXPECT_EQ(bar.globalBlockDepth(), 0);
}

TEST_F(HostAccessProgressTest, BlockWhoseBarWasReplacedIsNotLeft)
{
    Yx::ProgressBar::ProgressBarControl first;
    Yx::ProgressBar::ProgressBarControl second;
    Yx::ProgressBar::ProgressBarControl::setTheBar(&first);
    {
        GlobalProgressBlock block;
        Yx::ProgressBar::ProgressBarControl::setTheBar(&second);
    }
    // The block entered the first bar, but the second is current when it ends. Neither count is
    // lowered: the first stays at 1 and the second does not drop to -1.
    EXPECT_EQ(first.globalBlockDepth(), 1);
    EXPECT_EQ(second.globalBlockDepth(), 0);
}

TEST_F(HostAccessProgressTest, BlockWithoutABarDoesNothing)
{
    Yx::ProgressBar::ProgressBarControl::setTheBar(nullptr);
    { GlobalProgressBlock block; }
    Yx::ProgressBar::ProgressBarControl* none = nullptr;
    leaveProgressBlock(&none);
    SUCCEED();
}

TEST(HostAccessTest, ReadAttrValueOfContainerAttributes)
{
    using Vec = RV_1_1::Vec3d<float>;
    Yx::AttrContainer container(4);
    ASSERT_NE(container.getAttribute(2), nullptr);
    container.getAttribute(2)->setValue(Vec{1.5f, -2.0f, 3.0f});
    const Vec& read = readAttrValue<Vec>(container.getAttribute(2));
    EXPECT_EQ(read.x, 1.5f);
    EXPECT_EQ(read.y, -2.0f);
    EXPECT_EQ(read.z, 3.0f);

    // The number equal to the inline count, with no overflow list, names nothing.
    EXPECT_EQ(container.getAttribute(4), nullptr);
    const Vec& absent = readAttrValue<Vec>(container.getAttribute(4));
    EXPECT_EQ(absent.x, 0.0f);
    EXPECT_EQ(absent.y, 0.0f);
    EXPECT_EQ(absent.z, 0.0f);

    // An overflow list that starts above the number does not hold it.
    container.setOverflow(10, 2);
    // A list of 2 starting at 10 covers 10 and 11, so 6 lies in the gap before it and 12 just past
    // its end.
    EXPECT_EQ(container.getAttribute(6), nullptr);
    EXPECT_EQ(container.getAttribute(12), nullptr);

    // A value of another type reads as the zero value; strings default to empty.
    container.getAttribute(1)->setValue(42);
    EXPECT_EQ(readAttrValue<Vec>(container.getAttribute(1)).x, 0.0f);
    EXPECT_TRUE(readAttrValue<RV_1_1::String>(nullptr).isEmpty());
}

TEST(HostAccessTest, PendingCachedAttributeIsReadInsteadOfTheAttribute)
{
    Yx::Attribute attribute(7);
    attribute.setValue(RV_1_1::String(L"current"));
    Yx::Attribute pending(7);
    pending.setValue(RV_1_1::String(L"pending"));
    attribute.addNotifyInfo(std::make_unique<Yx::CachedAttributeInfo>(&pending));

    const bool saved = Yx::Attribute::isCachedAttributePending();
    Yx::Attribute::setCachedAttributePending(false);
    EXPECT_EQ(readAttrValue<RV_1_1::String>(&attribute), RV_1_1::String(L"current"));
    Yx::Attribute::setCachedAttributePending(true);
    EXPECT_EQ(readAttrValue<RV_1_1::String>(&attribute), RV_1_1::String(L"pending"));

    // Without a cached-attribute record the attribute's own value is read.
    Yx::Attribute plain(8);
    // The pending flag is still true here, so only the missing record decides the result.
    plain.setValue(RV_1_1::String(L"own"));
    EXPECT_EQ(readAttrValue<RV_1_1::String>(&plain), RV_1_1::String(L"own"));
    Yx::Attribute::setCachedAttributePending(saved);
}

TEST(HostAccessTest, IdentityMatrix)
{
    const RV_1_1::Mat4d<double>& m = identityMat4d();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(m.m[i][j], i == j ? 1.0 : 0.0);
    EXPECT_EQ(&identityMat4d(), &m);
}

} // namespace

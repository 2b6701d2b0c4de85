/*
 * Checks a container that keeps its first attributes in inline slots numbered from 0 and higher
 * numbers in an optional overflow list with a start and a length. Lookups that fall outside both
 * ranges, or on an empty overflow slot, give null. The second test hangs notify infos on a single
 * attribute and finds them again by class descriptor, where a base class also matches.
 */
#include <gtest/gtest.h>

#include "Host/model/Attributes.h"

using Yx::AttrContainer;
using Yx::Attribute;

TEST(AttributesTest, GetAttributeEdges)
{
    AttrContainer noOverflow(3);
    ASSERT_NE(noOverflow.getAttribute(2), nullptr);
    EXPECT_EQ(noOverflow.getAttribute(2)->getNumber(), 2u);
    EXPECT_EQ(noOverflow.getAttribute(3), nullptr); // number == inline count, no overflow list
    EXPECT_FALSE(noOverflow.setOverflowAttribute(std::make_unique<Attribute>(5)));

    AttrContainer c(2);
    // The list covers numbers 10, 11 and 12, so 2 to 9 belong to neither range.
    c.setOverflow(10, 3);
    EXPECT_EQ(c.getAttribute(5), nullptr);  // below the overflow list's first number
    EXPECT_EQ(c.getAttribute(11), nullptr); // slot exists but is empty
    ASSERT_TRUE(c.setOverflowAttribute(std::make_unique<Attribute>(11)));
    ASSERT_NE(c.getAttribute(11), nullptr);
    EXPECT_EQ(c.getAttribute(11)->getNumber(), 11u);
    EXPECT_EQ(c.getAttribute(13), nullptr); // one past the end
    // The largest number must not wrap into a valid slot when the start of the list is subtracted.
    EXPECT_EQ(c.getAttribute(0xFFFFFFFFu), nullptr);
    EXPECT_FALSE(c.setOverflowAttribute(std::make_unique<Attribute>(9)));

    // ensureAttribute grows the overflow list for higher numbers.
    Attribute* high = c.ensureAttribute(167);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(c.getAttribute(167), high);
    EXPECT_EQ(c.ensureAttribute(167), high);
    // The list grows upwards only: 5 lies between the inline slots and the start at 10, so nothing
    // is created.
    EXPECT_EQ(c.ensureAttribute(5), nullptr);
}

TEST(AttributesTest, NotifyInfoLookupAndValues)
{
    Attribute attr(4), cached(4);
    attr.setValue(12);
    cached.setValue(13);
    EXPECT_EQ(attr.lookupNotifyInfo(Yx::CachedAttributeInfo::Class()), nullptr);
    attr.addNotifyInfo(std::make_unique<Yx::CachedAttributeInfo>(&cached));
    auto* info = attr.lookupNotifyInfo(Yx::CachedAttributeInfo::Class());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(static_cast<Yx::CachedAttributeInfo*>(info)->getCachedAttribute(), &cached);
    EXPECT_NE(attr.lookupNotifyInfo(Yx::NotifyInfo::Class()), nullptr); // derived kinds match their base
    EXPECT_EQ(std::any_cast<int>(attr.valueData().value), 12);
    attr.clearNotifyInfo();
    EXPECT_EQ(attr.lookupNotifyInfo(Yx::NotifyInfo::Class()), nullptr);

    // The flag is static and shared by the whole process, so it is put back to false for later
    // tests.
    Attribute::setCachedAttributePending(true);
    EXPECT_TRUE(Attribute::isCachedAttributePending());
    Attribute::setCachedAttributePending(false);
}

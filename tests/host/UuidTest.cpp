/*
 * Checks reading, writing, generating and hashing of identifiers. Accepted spellings must lead to
 * one canonical text, and a refused text must leave the identifier as it was. Generated values go
 * through text and back, and the hash is compared with values worked out by hand.
 */
#include <gtest/gtest.h>

#include <set>

#include "Host/base/Uuid.h"

using Yx::Uuid;

TEST(UuidTest, ParseTable)
{
    const std::string canonical = "0123abcd-4567-89ef-0123-456789abcdef";
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {canonical, true},
        {"0123ABCD-4567-89EF-0123-456789ABCDEF", true},
        {"{0123abcd-4567-89ef-0123-456789abcdef}", true},
        {"0123abcd-4567-89ef-0123-456789abcde", false},     // 35 characters
        {"0123abcd-4567-89ef-0123-456789abcdef0", false},   // 37 characters
        {"0123abcd4567-89ef-0123-456789abcdef-", false},     // hyphen misplaced
        {"0123abcg-4567-89ef-0123-456789abcdef", false},    // not hexadecimal
        {"{0123abcd-4567-89ef-0123-456789abcdef", false},    // unbalanced brace
        {"(0123abcd-4567-89ef-0123-456789abcdef)", false},
        {"0123abcd 4567 89ef 0123 456789abcdef", false},
        {"", false},
    };
    // A generated value is the starting point, so a failed parse that cleared the identifier to
    // nil would be noticed as a change.
    const Uuid before = Uuid::generate();
    for (const auto& c : cases) {
        Uuid id = before;
        EXPECT_EQ(id.fromStr(c.text), c.ok) << c.text;
        // The output is lower case without braces, whichever accepted form was read.
        if (c.ok)
            EXPECT_EQ(id.str(), canonical) << c.text;
        else
            EXPECT_EQ(id, before) << "changed by " << c.text;
    }
}

TEST(UuidTest, GeneratedIdentifiersAreVersion4AndDistinct)
{
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::generate();
        // The upper half of byte 6 holds the version, and the top two bits of byte 8 must be 10,
        // so that byte lies between 0x80 and 0xBF.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        const std::string text = id.str();
        Uuid back;
        ASSERT_TRUE(back.fromStr(text));
        EXPECT_EQ(back, id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(Uuid().isNil());
    EXPECT_EQ(Uuid().str(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, HashIsStableAndTakesBytesAsSigned)
{
    Yx::UuidHash hash;
    Uuid id;
    // Leading zero bytes keep the running value at 0, so the cases below depend on their last one
    // or two bytes.
    EXPECT_EQ(hash(id), 0u);
    ASSERT_TRUE(id.fromStr("00000000-0000-0000-0000-000000000002"));
    EXPECT_EQ(hash(id), 2u);
    ASSERT_TRUE(id.fromStr("00000000-0000-0000-0000-0000000001ff"));
    EXPECT_EQ(hash(id), 65599u - 1u); // 0x01 * 65599 + (signed)0xFF
    ASSERT_TRUE(id.fromStr("00000000-0000-0000-0000-0000000000ff"));
    // 0xFF counts as -1, which wraps round to the largest unsigned value; taken as unsigned it
    // would give 255.
    EXPECT_EQ(hash(id), static_cast<size_t>(~uint64_t(0)));
}

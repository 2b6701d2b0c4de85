/*
 * Checks the conversion between wide strings and UTF-8 or one-byte text, and the comparison and
 * joining of strings. Faulty input is expected to turn into U+FFFD, or into a question mark when
 * narrowing, instead of stopping the conversion. Case is ignored by a mapping that must not follow
 * the process locale. Code points above U+FFFF are expected in one wchar_t, so the tests need a
 * platform where it has 32 bits.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "Host/base/String.h"

using RV_1_1::String;

TEST(StringTest, Utf8RoundTripKeepsEveryPlane)
{
    // ASCII, 2-byte (ä), 3-byte (€), 4-byte (U+1F600, one wchar_t here).
    const std::string utf8 = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z";
    const String s = String::fromUTF8(utf8);
    ASSERT_EQ(s.length(), 5u);
    EXPECT_EQ(s.wstr()[1], static_cast<wchar_t>(0xE4));
    EXPECT_EQ(s.wstr()[2], static_cast<wchar_t>(0x20AC));
    EXPECT_EQ(s.wstr()[3], static_cast<wchar_t>(0x1F600));
    EXPECT_EQ(s.stringUTF8(), utf8);
}

// A valid start that breaks off counts once, so F0 9F 98 gives one U+FFFD. In E0 80 AF the 80 may
// not follow E0, so no valid start is longer than one byte and each of the three gives its own.
TEST(StringTest, InvalidUtf8BecomesReplacementCharacters)
{
    const wchar_t R = 0xFFFD;
    // The literal of the first case is split because \x would take the b as a further hex digit.
    struct Case {
        const char* bytes;
        std::wstring expected;
    } cases[] = {
        {"a\x80" "b", {L'a', R, L'b'}},                // lone continuation byte
        {"\xC3", {R}},                                 // truncated at the end
        {"\xC3z", {R, L'z'}},                          // lead without continuation
        {"\xC0\xAF", {R, R}},                          // overlong '/'
        {"\xE0\x80\xAF", {R, R, R}},                   // overlong 3-byte form
        {"\xED\xA0\x80", {R, R, R}},                   // UTF-16 surrogate
        {"\xF4\x90\x80\x80", {R, R, R, R}},            // above U+10FFFF
        {"\xF0\x9F\x98z", {R, L'z'}},                  // truncated 4-byte sequence is one U+FFFD
        {"\xFF\xFE", {R, R}},                          // bytes never used in UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String::fromUTF8(c.bytes).wstr(), c.expected) << "input: " << ::testing::PrintToString(std::string(c.bytes));
    }
    // The replacement character itself converts back as EF BF BD.
    EXPECT_EQ(String::fromUTF8("\xC3").stringUTF8(), "\xEF\xBF\xBD");
}

TEST(StringTest, WideToUtf8ReplacesUnpairedSurrogatesAndJoinsPairs)
{
    EXPECT_EQ(RV_1_1::wideToUtf8(std::wstring{static_cast<wchar_t>(0xD800)}), "\xEF\xBF\xBD");
    // The pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one code point in four bytes.
    EXPECT_EQ(RV_1_1::wideToUtf8(std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}),
              "\xF0\x9F\x98\x80");
}

TEST(StringTest, AnsiCodePageAndNarrowing)
{
    const String latin1(std::string("\xE4\xFF"), 0);
    EXPECT_EQ(latin1.wstr(), (std::wstring{static_cast<wchar_t>(0xE4), static_cast<wchar_t>(0xFF)}));
    // The euro sign has no place in Latin-1 and becomes a question mark.
    EXPECT_EQ(String(L"a\u00E4\u20AC").stringAnsi(), "a\xE4?");
}

TEST(StringTest, CompareIgnoreCaseTable)
{
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    } cases[] = {
        {L"KAVEN Brisk", L"kaven brisk", 0},
        {L"\u00C4RGER", L"\u00E4rger", 0},       // Latin-1
        {L"\u00DE", L"\u00FE", 0},               // thorn
        {L"\u0178", L"\u00FF", 0},               // Y with diaeresis crosses blocks
        {L"\u0100", L"\u0101", 0},               // Latin Extended-A
        {L"\u0391\u0392", L"\u03B1\u03B2", 0},   // Greek
        {L"\u041F\u0440\u0418", L"\u043F\u0420\u0438", 0}, // Cyrillic
        {L"abc", L"ABD", -1},
        {L"abd", L"ABC", 1},
        {L"ab", L"ABC", -1},
        {L"", L"", 0},
        {L"a", L"", 1},
    };
    for (const auto& c : cases) {
        const int r = String(c.a).compareIgnoreCase(String(c.b));
        // Only the sign of the result is fixed, so it is reduced to -1, 0 or 1 before comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << String(c.a).stringUTF8() << " vs " << String(c.b).stringUTF8();
    }
    EXPECT_NE(String(L"KAVEN").compare(String(L"kaven")), 0);
}

TEST(StringTest, CompareIgnoreCaseDoesNotDependOnTheProcessLocale)
{
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The name is copied because the next setlocale call may overwrite the buffer it points to.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(String(L"\u00C4").compareIgnoreCase(String(L"\u00E4")), 0);
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(StringTest, ConcatenationAndEmptyStrings)
{
    const String a(L"ab");
    EXPECT_EQ((a + String(L"cd")).wstr(), L"abcd");
    EXPECT_EQ((String() + a).wstr(), L"ab");
    EXPECT_TRUE(String().isEmpty());
    EXPECT_TRUE(String(static_cast<const wchar_t*>(nullptr)).isEmpty());
    EXPECT_EQ(String(), String(L""));
    EXPECT_LT(String(L"a"), String(L"b"));
}

/*
 * Implements an immutable shared wide string and its conversions to and from UTF-8 and Latin-1.
 * Text that is empty is stored as a null buffer, and the methods read through wstr(), which turns
 * null into a shared empty string, so they need no null checks of their own. Decoding and encoding
 * never fail: whatever is not a valid character becomes U+FFFD. Comparison without case folds one
 * character at a time through a single process-wide folder, which is built on first use and does
 * not change afterwards.
 */
#include "Host/base/String.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace RV_1_1 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// wstr() returns a reference, so the empty text needs an object that outlives the call.
const std::wstring& emptyText()
{
    static const std::wstring empty;
    return empty;
}

// Writes one to four bytes by the size of the code point: U+00E9 gives C3 A9, from 0xC0 | 3 and
// 0x80 | 0x29. The range is not checked here, so the caller must have replaced surrogates and
// values above 0x10FFFF.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Case mapping independent of the process locale: the C.UTF-8 locale's
// tables when the system has them, else a built-in mapping of the common
// letters (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
class CaseFolder {
public:
    CaseFolder()
    {
        // The first locale that opens is kept. If none does, locale_ stays null and fold() uses
        // the built-in mapping.
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"}) {
            locale_ = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
            if (locale_)
                break;
        }
    }

    wchar_t fold(wchar_t c) const
    {
        if (c < 0x80)
            return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
        // Going to upper case first lets lower-case variants with the same capital meet: sigma and
        // final sigma both pass through U+03A3 and end as U+03C3.
        if (locale_)
            return static_cast<wchar_t>(towlower_l(towupper_l(static_cast<wint_t>(c), locale_), locale_));
        return builtinFold(c);
    }

private:
    static wchar_t builtinFold(wchar_t c)
    {
        if (c == 0xB5)
            return 0x3BC; // micro sign folds like Greek mu
        // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
        if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
            return static_cast<wchar_t>(c + 32);
        if (c == 0x178)
            return 0xFF;
        if (c == 0x17F)
            return L's';
        // The capital comes first in each pair: U+0100 becomes U+0101 through `c | 1`, and U+0139
        // becomes U+013A by adding one. A lower-case letter maps to itself. The four excluded
        // characters do not follow this pairing; dotted and dotless i are handled below.
        if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
            // Pairs: even/odd in 0100-0137 and 014A-0177, odd/even in 0139-0148 and 0179-017E.
            if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
                return static_cast<wchar_t>(c | 1);
            if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
                return (c & 1) ? static_cast<wchar_t>(c + 1) : c;
        }
        if (c == 0x130 || c == 0x131)
            return L'i';
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
            return static_cast<wchar_t>(c + 32);
        if (c == 0x3C2)
            return 0x3C3; // final sigma
        if (c >= 0x410 && c <= 0x42F)
            return static_cast<wchar_t>(c + 32);
        // This block lies 80 below its lower-case letters, not 32 as the one above: U+0401 becomes
        // U+0451.
        if (c >= 0x400 && c <= 0x40F)
            return static_cast<wchar_t>(c + 80);
        return c;
    }

    locale_t locale_ = static_cast<locale_t>(0);
};

const CaseFolder& caseFolder()
{
    static const CaseFolder folder;
    return folder;
}

} // namespace

std::wstring utf8ToWide(const std::string& utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        size_t need;
        char32_t c;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            c = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0; // no overlong forms
            else if (b == 0xED)
                hi = 0x9F; // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            c = b & 0x07;
            if (b == 0xF0)
                lo = 0x90; // no overlong forms
            else if (b == 0xF4)
                hi = 0x8F; // nothing above U+10FFFF
        } else {
            // A continuation byte without a lead, or a byte never used in UTF-8.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete sequence becomes one U+FFFD.
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            const unsigned char lowLimit = (k == 0) ? lo : 0x80;
            const unsigned char highLimit = (k == 0) ? hi : 0xBF;
            if (j >= n || s[j] < lowLimit || s[j] > highLimit) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC starts with 0x02, grows to 0x82 and
            // ends as 0x20AC, the euro sign.
            c = (c << 6) | (s[j] & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(ok ? c : kReplacement));
        // Decoding resumes at the first byte that did not fit, so that byte is not lost: E2 82 41
        // gives one U+FFFD and then the letter A.
        i = j;
    }
    return out;
}

std::string wideToUtf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char32_t>(wide[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
            // A UTF-16 surrogate pair that found its way into the wide text.
            const char32_t low = static_cast<char32_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The second half is skipped, or it would be written again as U+FFFD.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Catches surrogates left without a partner. A negative wchar_t has become a huge unsigned
        // value by now and is replaced too.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = kReplacement;
        appendUtf8(out, c);
    }
    return out;
}

String::String() = default;

String::String(const wchar_t* text)
{
    // Null and empty text both leave text_ null, the same state as a default-constructed string.
    if (text && *text)
        text_ = std::make_shared<const std::wstring>(text);
}

String::String(const std::wstring& text)
{
    if (!text.empty())
        text_ = std::make_shared<const std::wstring>(text);
}

String::String(const std::string& bytes, unsigned codePage)
{
    if (bytes.empty())
        return;
    if (codePage == CP_UTF8) {
        text_ = std::make_shared<const std::wstring>(utf8ToWide(bytes));
    } else {
        // The ANSI code page of this host is Latin-1: every byte is its own character.
        std::wstring wide;
        wide.reserve(bytes.size());
        for (char ch : bytes)
            wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
        text_ = std::make_shared<const std::wstring>(std::move(wide));
    }
}

const std::wstring& String::wstr() const
{
    return text_ ? *text_ : emptyText();
}

std::string String::stringUTF8() const
{
    return wideToUtf8(wstr());
}

std::string String::stringAnsi() const
{
    const std::wstring& w = wstr();
    std::string out;
    out.reserve(w.size());
    for (wchar_t c : w)
        out.push_back((c >= 0 && c <= 0xFF) ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
    return out;
}

int String::compare(const String& other) const
{
    // Copies sharing a buffer, and two empty strings, are equal without looking at the characters.
    if (text_ == other.text_)
        return 0;
    const int r = wstr().compare(other.wstr());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int String::compareIgnoreCase(const String& other) const
{
    const std::wstring& a = wstr();
    const std::wstring& b = other.wstr();
    const CaseFolder& folder = caseFolder();
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Identical characters skip the folding. At the first pair that still differs, the folded
        // values decide the order, so "a" sorts before "B" here although compare() puts it after.
        if (a[i] == b[i])
            continue;
        const wchar_t fa = folder.fold(a[i]);
        const wchar_t fb = folder.fold(b[i]);
        if (fa != fb)
            return fa < fb ? -1 : 1;
    }
    // The common part is equal, so the shorter text comes first.
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

String String::operator+(const String& other) const
{
    // With one side empty the result shares the other side's buffer, and nothing is copied.
    if (other.isEmpty())
        return *this;
    if (isEmpty())
        return other;
    return String(wstr() + other.wstr());
}

} // namespace RV_1_1

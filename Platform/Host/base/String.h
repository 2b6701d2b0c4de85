#pragma once

#include <memory>
#include <string>

namespace RV_1_1 {

// The host's reference-counted wide string. Copies share one immutable
// buffer. JSON text is UTF-8 and converts through code page 65001.
class String {
public:
    static constexpr unsigned CP_UTF8 = 65001;

    String();
    String(const wchar_t* text);          // NOLINT: implicit like a literal
    String(const std::wstring& text);     // NOLINT
    // Builds from bytes in a code page: 65001 (UTF-8) or 0 (ANSI; Latin-1 here).
    String(const std::string& bytes, unsigned codePage);

    static String fromUTF8(const std::string& utf8) { return String(utf8, CP_UTF8); }

    const std::wstring& wstr() const;
    const wchar_t* c_str() const { return wstr().c_str(); }
    size_t length() const { return wstr().size(); }
    bool isEmpty() const { return wstr().empty(); }

    std::string stringUTF8() const;
    // Narrow text for ASCII content; characters above 0xFF become '?'.
    std::string stringAnsi() const;

    // <0, 0, >0 like wcscmp; exact comparison.
    int compare(const String& other) const;
    // The same, folding letter case (Unicode simple case folding of the BMP).
    int compareIgnoreCase(const String& other) const;
    bool compareEquality(const String& other) const { return compare(other) == 0; }

    String operator+(const String& other) const;
    bool operator==(const String& other) const { return compare(other) == 0; }
    bool operator!=(const String& other) const { return compare(other) != 0; }
    bool operator<(const String& other) const { return compare(other) < 0; }

private:
    std::shared_ptr<const std::wstring> text_;
};

// UTF-8 <-> wide conversions used throughout the host. Invalid UTF-8 bytes
// become U+FFFD.
std::wstring utf8ToWide(const std::string& utf8);
std::string wideToUtf8(const std::wstring& wide);

} // namespace RV_1_1

/*
 * Parses, prints and compares version numbers, and builds the application's own version constant
 * from build macros. A number that is not set is -1: printing stops at the first one, while
 * comparison and the display text treat it as 0.
 */
#include "Host/base/VersionNum.h"

#include <array>
#include <charconv>

// SERVEX_APP_VERSION, SERVEX_API_VERSION and SERVEX_REVISION come from the
// build (the project version and the source revision at configure time).

namespace Yx {

VersionNum::VersionNum(int32_t majorNumber_, int32_t minorNumber_, int32_t patchLevel_, int32_t buildNumber_,
                       std::string revisionText)
    : majorNumber(majorNumber_), minorNumber(minorNumber_), patchLevel(patchLevel_), buildNumber(buildNumber_),
      revision(std::move(revisionText))
{
}

bool VersionNum::setVersionNumbersFrom(const RV_1_1::String& text)
{
    const std::string s = text.stringUTF8();
    std::array<int32_t, 4> parts{-1, -1, -1, -1};
    size_t count = 0;
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (true) {
        // Refuses a fifth number, an empty text and a trailing dot such as "2.1.". The digit test
        // also keeps out a minus sign, which from_chars would accept.
        if (count == parts.size() || p == end || *p < '0' || *p > '9')
            return false;
        int32_t value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        // A number too large for 32 bits, such as 2147483648, ends here.
        if (ec != std::errc())
            return false;
        parts[count++] = value;
        p = next;
        if (p == end)
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    // Reached only when the whole text was valid. The revision is not touched.
    majorNumber = parts[0];
    minorNumber = parts[1];
    patchLevel = parts[2];
    buildNumber = parts[3];
    return true;
}

RV_1_1::String VersionNum::getReleaseNumbers() const
{
    std::string out;
    for (int32_t part : {majorNumber, minorNumber, patchLevel, buildNumber}) {
        if (part < 0)
            break;
        if (!out.empty())
            out += '.';
        out += std::to_string(part);
    }
    return RV_1_1::String::fromUTF8(out);
}

bool VersionNum::isVersionNumberNewer(const VersionNum& a, const VersionNum& b)
{
    const auto n = [](int32_t v) { return v < 0 ? 0 : v; };
    const std::array<int32_t, 4> x{n(a.majorNumber), n(a.minorNumber), n(a.patchLevel), n(a.buildNumber)};
    const std::array<int32_t, 4> y{n(b.majorNumber), n(b.minorNumber), n(b.patchLevel), n(b.buildNumber)};
    // Arrays compare from the first element on, as numbers: 2.10 is newer than 2.9, while 2.1 and
    // 2.1.0 are equal, so neither is newer.
    return x < y;
}

AppVersions::AppVersions(VersionNum app, VersionNum api) : app_(std::move(app)), api_(std::move(api)) {}

RV_1_1::String AppVersions::getPrettyVersion() const
{
    // Three numbers are always shown, so 2.1 reads "2.1.0"; the build part appears only when it is
    // set.
    std::string text = std::to_string(app_.majorNumber < 0 ? 0 : app_.majorNumber) + "." +
                       std::to_string(app_.minorNumber < 0 ? 0 : app_.minorNumber) + "." +
                       std::to_string(app_.patchLevel < 0 ? 0 : app_.patchLevel);
    if (app_.buildNumber >= 0)
        text += " (build " + std::to_string(app_.buildNumber) + ")";
    return RV_1_1::String::fromUTF8(text);
}

namespace {

VersionNum buildVersion(const char* numbers, const char* revision)
{
    VersionNum v;
    // If the text does not parse, the numbers stay at -1 and the version displays as "0.0.0".
    v.setVersionNumbersFrom(RV_1_1::String::fromUTF8(numbers));
    v.revision = revision;
    return v;
}

} // namespace

// Built during static initialization. Initializers of other source files must not depend on it, as
// the order between files is not fixed.
const AppVersions version{buildVersion(SERVEX_APP_VERSION, SERVEX_REVISION), buildVersion(SERVEX_API_VERSION, "")};

} // namespace Yx

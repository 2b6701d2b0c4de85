#pragma once

#include <cstdint>
#include <string>

#include "Host/base/String.h"

namespace Yx {

// A version: major, minor, patch level and build number (-1: not set) and a
// revision text. Text form: one to four dot-separated decimal numbers.
class VersionNum {
public:
    VersionNum() = default;
    VersionNum(int32_t majorNumber, int32_t minorNumber, int32_t patchLevel, int32_t buildNumber, std::string revisionText = {});

    // Takes the numbers from a text such as "2", "2.1", "2.1.3" or "2.1.3.40"
    // (numbers not given are not set); false, leaving this unchanged, for
    // any other text.
    bool setVersionNumbersFrom(const RV_1_1::String& text);
    // The numbers that are set, joined by dots ("2.1.3.40").
    RV_1_1::String getReleaseNumbers() const;
    // True when `b` is newer than `a`; numbers not set count as 0.
    static bool isVersionNumberNewer(const VersionNum& a, const VersionNum& b);
    // The source revision the version was built from (empty when unknown).
    const std::string& getRevision() const { return revision; }

    int32_t majorNumber = -1;
    int32_t minorNumber = -1;
    int32_t patchLevel = -1;
    int32_t buildNumber = -1;
    std::string revision;
};

// The running application's versions: the application's own and that of
// its plug-in API, both fixed when the build was configured.
class AppVersions {
public:
    explicit AppVersions(VersionNum app, VersionNum api = {});
    const VersionNum* getAppVersion() const { return &app_; }
    const VersionNum* getApiVersion() const { return &api_; }
    // The display text: "major.minor.patch (build N)".
    RV_1_1::String getPrettyVersion() const;

private:
    VersionNum app_;
    VersionNum api_;
};

extern const AppVersions version;

} // namespace Yx

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Yx {

// One prepared settings change: the key (UTF-8) and the step that writes it.
using SettingChange = std::pair<std::string, std::function<void()>>;
using SettingChanges = std::vector<SettingChange>;

// The settings records the application interface keeps besides its
// attributes. Default-constructed records hold the factory values.

// Settings of the point export.
struct ExportSettings {
    int lengthUnit = 0;
    int format = 0;
    bool exportColors = true;
    bool exportIntensities = true;
    bool operator==(const ExportSettings&) const = default;
};

// Settings of the object export (the application keeps two of them).
struct ExportObjectsSettings {
    int format = 0;
    bool includeHidden = false;
    bool operator==(const ExportObjectsSettings&) const = default;
};

// Settings of the scan import.
struct ScanImportSettings {
    int lengthUnit = 0;
    bool createPreviews = true;
    bool operator==(const ScanImportSettings&) const = default;
};

// The part common to the import settings records.
struct GeneralImportSettings {
    int lengthUnit = 0;
    bool operator==(const GeneralImportSettings&) const = default;
};

// Settings of the mesh import.
struct MeshImportSettings : GeneralImportSettings {
    uint8_t flipNormals = 0;
    uint8_t swapYZ = 0;
    uint8_t computeNormals = 1;
    int64_t decimation = 1;
    int32_t colorMode = 0;
    bool operator==(const MeshImportSettings&) const = default;
};

// The default filter applied to new scans.
struct DefaultFilterSettings {
    bool enabled = true;
    int32_t gridSize = 300;
    double distance = 0.02;
    double allocation = 0.5;
    int32_t neighbours = 3;
    bool operator==(const DefaultFilterSettings&) const = default;
};

// The import-options block the application interface holds as a plain member.
struct ImportOptions {
    int32_t mode = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    uint8_t flag3 = 1;
    uint8_t flag4 = 0;
    double offset = 0.0;
    double maxDistance = 10.0;
    uint8_t thinning = 1;
    double thinningDistance = 0.05;
    uint8_t flag5 = 0;
    uint8_t flag6 = 1;
    bool operator==(const ImportOptions&) const = default;
};

} // namespace Yx

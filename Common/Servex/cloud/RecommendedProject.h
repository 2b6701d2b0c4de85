#pragma once

#include <filesystem>
#include <memory>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/Uuid.h"

namespace Yx {

class Logger;
class ScanDataRepository;

// The keys of a cloud project that the recommendation reads.
namespace CloudProjectKeys {
extern const char* const ATTR_PROJECT_UUID;  // "ProjectUuid"
extern const char* const ATTR_DISPLAY_NAME;  // "DisplayName"
extern const char* const ATTR_EXPORT_UUID;   // "ExportUuid"
}

// The folder of a project where its cloud exchange keeps its marker files
// ("project.json", "project-last-upload.json"): "Cloud" in the project's
// directory. Empty without a repository or directory.
std::filesystem::path getCloudDataDirectory(const std::shared_ptr<ScanDataRepository>& repository);

// Whether a cloud project is the one the open project belongs to: its
// "ProjectUuid" is the local project's identifier, or its "DisplayName" is
// the local project's name, or its "ExportUuid" is the one recorded in the
// project's cloud marker file ("project-last-upload.json", else
// "project.json"). A value that cannot be read answers false and, with a
// logger, is written to its log ("Import service # Check recommended project").
bool isRecommendedProject(const Json::Value& project, const Uuid& localProjectUuid,
                          const RV_1_1::String& localProjectName,
                          const std::shared_ptr<ScanDataRepository>& repository,
                          const RV_1_1::SmartPtr<Logger>& logger);

} // namespace Yx

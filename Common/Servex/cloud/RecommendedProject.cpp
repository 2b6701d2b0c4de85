/*
 * Decides whether a cloud project entry belongs to the open project, trying the cheapest evidence
 * first: two fields of the entry itself, then an identifier recorded on disk. The first match ends
 * the check with true. A field that cannot be read ends it with false at once, so a later test
 * never makes up for a damaged earlier field. Such failures go to the optional logger, while a
 * plain mismatch leaves no entry.
 */
#include "Servex/cloud/RecommendedProject.h"

#include <system_error>

#include "Host/base/Exceptions.h"
#include "Host/base/JsonFile.h"
#include "Host/cloud/Logger.h"
#include "Host/project/ScanDataRepository.h"

namespace Yx {

namespace CloudProjectKeys {
const char* const ATTR_PROJECT_UUID = "ProjectUuid";
const char* const ATTR_DISPLAY_NAME = "DisplayName";
const char* const ATTR_EXPORT_UUID = "ExportUuid";
}

namespace {

const RV_1_1::String kOperation = L"Import service # Check recommended project";

void logFailure(const RV_1_1::SmartPtr<Logger>& logger, const RV_1_1::SmartPtr<const JSONException>& exception)
{
    if (logger)
        logger->logException(kOperation, exception, L"");
}

RV_1_1::SmartPtr<const JSONException> readFailure(const char* key)
{
    return RV_1_1::SmartPtr<const JSONException>(new ReadAttributeException(RV_1_1::String::fromUTF8(key)));
}

// The object test comes first because JsonCpp refuses a key lookup on an array or a string. A
// missing key reads as null and so answers false.
bool readUuid(const Json::Value& object, const char* key, Uuid& out)
{
    return object.isObject() && object[key].isString() && Uuid::parse(object[key].asString(), out);
}

} // namespace

std::filesystem::path getCloudDataDirectory(const std::shared_ptr<ScanDataRepository>& repository)
{
    if (!repository)
        return {};
    const std::filesystem::path directory = repository->directory();
    // Appending to an empty path would give the relative "Cloud", looked up in the working
    // directory.
    return directory.empty() ? std::filesystem::path() : directory / "Cloud";
}

bool isRecommendedProject(const Json::Value& project, const Uuid& localProjectUuid,
                          const RV_1_1::String& localProjectName,
                          const std::shared_ptr<ScanDataRepository>& repository,
                          const RV_1_1::SmartPtr<Logger>& logger)
{
    using namespace CloudProjectKeys;
    Uuid projectUuid;
    // Success also proves that the entry is an object, which the plain lookups below rely on.
    if (!readUuid(project, ATTR_PROJECT_UUID, projectUuid)) {
        logFailure(logger, readFailure(ATTR_PROJECT_UUID));
        return false;
    }
    if (projectUuid == localProjectUuid)
        return true;
    if (!project[ATTR_DISPLAY_NAME].isString()) {
        logFailure(logger, readFailure(ATTR_DISPLAY_NAME));
        return false;
    }
    if (RV_1_1::String::fromUTF8(project[ATTR_DISPLAY_NAME].asString()) == localProjectName)
        return true;
    Uuid exportUuid;
    if (!readUuid(project, ATTR_EXPORT_UUID, exportUuid)) {
        logFailure(logger, readFailure(ATTR_EXPORT_UUID));
        return false;
    }
    const std::filesystem::path directory = getCloudDataDirectory(repository);
    std::filesystem::path marker;
    std::error_code ec;
    if (!directory.empty()) {
        // The error_code overload answers false for a missing folder instead of throwing. Only one
        // file is chosen: when project-last-upload.json exists but is damaged, project.json is not
        // tried.
        if (std::filesystem::is_regular_file(directory / "project-last-upload.json", ec))
            marker = directory / "project-last-upload.json";
        else if (std::filesystem::is_regular_file(directory / "project.json", ec))
            marker = directory / "project.json";
    }
    if (marker.empty()) {
        logFailure(logger, RV_1_1::SmartPtr<const JSONException>(new LegacyException(14, L"project.json", L"")));
        return false;
    }
    Json::Value content;
    if (!readJsonFile(marker, JsonFileLimits{1u << 20, 10000, 64}, content, false)) {
        // Logs the file name in place of a key, which tells which marker was chosen.
        logFailure(logger, readFailure(marker.filename().string().c_str()));
        return false;
    }
    Uuid recorded;
    if (!readUuid(content, ATTR_EXPORT_UUID, recorded)) {
        logFailure(logger, readFailure(ATTR_EXPORT_UUID));
        return false;
    }
    return recorded == exportUuid;
}

} // namespace Yx

#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "Host/base/FileSystem.h"
#include "Host/base/Uuid.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// One project found on disk, of any format. JSON form:
// {"Name": text, "Path": text, "Uuid": text ("" when nil), "FormatType": int}
// and, for project-file projects, "Description" and "Position".
class ProjectInfo {
public:
    static const std::string PARAM_NAME;        // "Name"
    static const std::string PARAM_PATH;        // "Path"
    static const std::string PARAM_UUID;        // "Uuid"
    static const std::string PARAM_FORMAT_TYPE; // "FormatType"

    ProjectInfo() = default;
    ProjectInfo(int formatType, std::string name, std::string path, Uuid uuid);
    virtual ~ProjectInfo();

    // Writes this project's JSON object into `json` (made an object); false
    // when it cannot.
    virtual bool toJson(Json::Value& json) const;
    // Reads a project information object: "Name" and "Path" strings,
    // "FormatType" an integer, "Uuid" a uuid text or "" (optional). An error
    // names the offending key.
    static std::tuple<ErrorPtr, std::shared_ptr<ProjectInfo>> fromJson(const Json::Value& json);

    // True when both describe the same project: the same format type, the
    // same directory (compared in absolute, normal form) and the same uuid,
    // a nil uuid on either side matching any.
    bool equalWithEmptyUuidAllowed(const ProjectInfo& other) const;

    int formatType = 0;
    std::string name; // UTF-8
    std::string path; // UTF-8, the project's directory
    Uuid uuid;        // nil when none is recorded
};

// Information of a project-file project, read from and written to its
// entry file.
class RvprojProjectInfo : public ProjectInfo {
public:
    static const std::string PARAM_DESCRIPTION; // "Description"
    static const std::string PARAM_POSITION;    // "Position": [longitude, latitude(, height)] or []

    RvprojProjectInfo(std::string name, std::string path, Uuid uuid);
    ~RvprojProjectInfo() override;

    // The information of the project-file project in that directory; null
    // when the directory holds none or its entry file cannot be read.
    static std::shared_ptr<RvprojProjectInfo> createFromDirectory(const RV_1_1::Directory& directory);

    // Changes the project on disk (its entry file, written safely):
    // a non-empty name renames the project (and its entry file), a non-empty
    // description replaces the description, a position list replaces the
    // position (an empty list removes it); null / empty leave them as they are.
    // On success this object shows the new state.
    ErrorPtr updateProject(const std::string& name, const char* description, const std::vector<double>* position);

    // Told of each entry file that updateProject renamed (old and new file).
    // The application sets it when the library loads: its recent-file list
    // follows the rename (Host/app/RecentFileList.cpp).
    using RenamedHook = void (*)(const std::filesystem::path& from, const std::filesystem::path& to);
    static void setRenamedHook(RenamedHook hook);

    bool toJson(Json::Value& json) const override;

    std::string description;
    std::vector<double> position; // empty when none
};

} // namespace Yx

#pragma once

#include <string>

#include "Host/project/IProjectFormat.h"

namespace Yx {

// The project-file format (type 0): a directory holding `<Name>.rvproj`.
class ProjectFormat_Rvproj : public IProjectFormat {
public:
    static constexpr int FORMAT_TYPE = 0;

    ErrorPtr findProjects(RV_1_1::Directory& directory, std::vector<std::shared_ptr<ProjectInfo>>& projects,
                          bool recursive, std::shared_ptr<ICancelInfo> cancel) override;
    // Copies a project-file project into another one: its whole tree (its
    // scans in a new scan folder named after it, its other objects at the
    // target's root), each object under a new uuid, with the files it names;
    // the target takes its description and position where it has none.
    ErrorPtr importProject(const ProjectInfo& source, const ProjectInfo& target,
                           std::shared_ptr<ICancelInfo> cancel) override;
    int getFormatType() const override { return FORMAT_TYPE; }

    // Creates an empty project-file project `name` in the existing
    // `directory` (which must hold no project-file project), with `uuid`
    // (a nil uuid gets a fresh one). Null on success.
    static ErrorPtr createProject(const RV_1_1::Directory& directory, const std::string& name, const Uuid& uuid);
};

// Raw scan data (type 1): a directory with the marker file "RawScans.json"
// ({"Name", "Uuid", "Scans": [{"Name", "File", "Width", "Height"}]}) and one
// PLY point file per scan.
class ProjectFormat_Raw : public IProjectFormat {
public:
    static constexpr int FORMAT_TYPE = 1;
    static const std::string MARKER_FILE; // "RawScans.json"

    ErrorPtr findProjects(RV_1_1::Directory& directory, std::vector<std::shared_ptr<ProjectInfo>>& projects,
                          bool recursive, std::shared_ptr<ICancelInfo> cancel) override;
    ErrorPtr importProject(const ProjectInfo& source, const ProjectInfo& target,
                           std::shared_ptr<ICancelInfo> cancel) override;
    int getFormatType() const override { return FORMAT_TYPE; }
};

// Scanner-side project data (type 2): a directory with the marker file
// "project.rvdata" ({"ProjectName", "ProjectUuid", "Stations": [{"Name",
// "PointFile", "Pose": [16 numbers, row-major], "Width", "Height"}]}) and the
// stations' PLY point files.
class ProjectFormat_RvDataV2 : public IProjectFormat {
public:
    static constexpr int FORMAT_TYPE = 2;
    static const std::string MARKER_FILE; // "project.rvdata"

    ErrorPtr findProjects(RV_1_1::Directory& directory, std::vector<std::shared_ptr<ProjectInfo>>& projects,
                          bool recursive, std::shared_ptr<ICancelInfo> cancel) override;
    ErrorPtr importProject(const ProjectInfo& source, const ProjectInfo& target,
                           std::shared_ptr<ICancelInfo> cancel) override;
    int getFormatType() const override { return FORMAT_TYPE; }
};

} // namespace Yx

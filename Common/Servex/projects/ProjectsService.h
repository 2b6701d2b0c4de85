#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Host/base/String.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"
#include "Zeduvo/Progress.h"

namespace Yx {

class IProjectFormat;
class ProjectInfo;

// Projects as whole things: found on disk in every format the running
// edition supports, created, copied into project-file projects, the recent
// list, and close and save of the open project on the UI thread.
class IProjectsService : public IStatelessService {
public:
    ~IProjectsService() override = default;

    // On success `projects` holds the merged list of every format (see the
    // implementation for the merge); on failure it is left as it was.
    virtual ErrorPtr findProjects(const std::string& path, std::vector<std::shared_ptr<ProjectInfo>>& projects,
                                  bool recursive, std::shared_ptr<ICancelInfo> cancel) const = 0;
    // Creates an empty project-file project with the information's name and
    // identifier in the directory of its path.
    virtual ErrorPtr createProject(const ProjectInfo& info) const = 0;
    // Copies `source` into the project-file project at `path`, reusing one
    // found there or creating one named `name`.
    virtual ErrorPtr transferProject(std::shared_ptr<ProjectInfo> source, const std::string& path,
                                     const std::string& name, std::shared_ptr<ICancelInfo> cancel) const = 0;
    // Copies `source` into the existing project-file project `target`.
    virtual ErrorPtr importProject(const std::shared_ptr<ProjectInfo>& source, const std::shared_ptr<ProjectInfo>& target,
                                   std::shared_ptr<ICancelInfo> cancel) const = 0;
    // Appends the recent-file list's non-empty entries, most recent first.
    virtual ErrorPtr getRecentFileList(std::vector<RV_1_1::String>& files) const = 0;
    // Closes the open project on the UI thread.
    virtual ErrorPtr closeModel() const = 0;
    // Saves the open project on the UI thread: interactively, or as a commit
    // of its scan-data repository with message and author.
    virtual ErrorPtr saveProject(bool showDialog, RV_1_1::String message, RV_1_1::String author,
                                 std::shared_ptr<IProgress> progress) const = 0;
};

class ProjectsService : public IProjectsService {
public:
    // Reads the running edition's name: "KAVEN Brisk" knows the project-file
    // format only, every other edition also the raw and scanner-side formats.
    ProjectsService();
    ProjectsService(const ProjectsService& other);
    ProjectsService(ProjectsService&& other) noexcept;
    ~ProjectsService() override;

    ErrorPtr findProjects(const std::string& path, std::vector<std::shared_ptr<ProjectInfo>>& projects, bool recursive,
                          std::shared_ptr<ICancelInfo> cancel) const override;
    ErrorPtr createProject(const ProjectInfo& info) const override;
    ErrorPtr transferProject(std::shared_ptr<ProjectInfo> source, const std::string& path, const std::string& name,
                             std::shared_ptr<ICancelInfo> cancel) const override;
    ErrorPtr importProject(const std::shared_ptr<ProjectInfo>& source, const std::shared_ptr<ProjectInfo>& target,
                           std::shared_ptr<ICancelInfo> cancel) const override;
    ErrorPtr getRecentFileList(std::vector<RV_1_1::String>& files) const override;
    ErrorPtr closeModel() const override;
    ErrorPtr saveProject(bool showDialog, RV_1_1::String message, RV_1_1::String author,
                         std::shared_ptr<IProgress> progress) const override;

private:
    std::vector<std::shared_ptr<IProjectFormat>> projectFormats;
};

} // namespace Yx

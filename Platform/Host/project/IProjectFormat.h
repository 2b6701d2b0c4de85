#pragma once

#include <memory>
#include <vector>

#include "Host/base/FileSystem.h"
#include "Host/project/ProjectInfo.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// A project format of the host: finds projects of its kind on disk and
// copies them into project-file projects.
class IProjectFormat {
public:
    virtual ~IProjectFormat() = default;

    // Appends the projects of this format found in `directory` (and below it
    // when `recursive`); a project's information carries this format's type.
    // `cancel` (may be null) is polled; a cancelled search returns a
    // CancellationError. Null on success.
    virtual ErrorPtr findProjects(RV_1_1::Directory& directory, std::vector<std::shared_ptr<ProjectInfo>>& projects,
                                  bool recursive, std::shared_ptr<ICancelInfo> cancel) = 0;
    // Copies the `source` project (of this format) into the existing
    // project-file project named by `target`: its scans join the target's
    // object tree and its point files the target's directory. Null on success.
    virtual ErrorPtr importProject(const ProjectInfo& source, const ProjectInfo& target,
                                   std::shared_ptr<ICancelInfo> cancel) = 0;
    virtual int getFormatType() const = 0;
};

} // namespace Yx

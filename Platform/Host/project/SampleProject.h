#pragma once

// The generated sample project: a synthetic room scanned from three
// positions (see engines/SampleScene.h), stored as a project-file project.

#include <filesystem>
#include <string>

#include "Zeduvo/Errors.h"

namespace Yx::SampleProject {

inline const std::string PROJECT_NAME = "Sample";
inline const std::string SCAN_FOLDER_NAME = "Room scans";
inline const std::string PICTURE_NAME = "Room photo";

// Writes the sample project into `directory` (created when missing): the
// project "Sample" with the three scans (grid-ordered points, the scans'
// stored poses as transformations) in one scan folder, a picture object with
// its image file, the preview image, and two revisions. Deterministic: the
// same scene every time. A directory that already holds a project gets an
// InvalidValueError naming it; a failure removes what was written.
ErrorPtr write(const std::filesystem::path& directory);

} // namespace Yx::SampleProject

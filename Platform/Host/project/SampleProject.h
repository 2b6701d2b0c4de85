#pragma once

// The generated sample project: a synthetic room scanned from three
// positions (see engines/SampleScene.h), stored as a project-file project.

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Host/model/ScanPoints.h"
#include "Zeduvo/Errors.h"

namespace Yx::SampleScene {
struct Scene;
}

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

// What a sample project holds; write(directory) fills it from the generated scene.
struct Content {
    struct Scan {
        std::string name;
        ScanPoints points; // grid order, with width, height and grid indices
        Mat4 transformation;
        int resolution = 0; // the scanner's resolution divisor; 0 unknown
    };
    std::vector<Scan> scans;
    cv::Mat picture; // 8-bit BGR
    cv::Mat preview; // 8-bit BGR
};
ErrorPtr write(const std::filesystem::path& directory, const Content& content);
// The content of a generated scene: its scans (stored poses as the scans'
// transformations) and its picture and preview.
Content fromScene(const SampleScene::Scene& scene);

} // namespace Yx::SampleProject

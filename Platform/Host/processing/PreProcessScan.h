#pragma once

// A scan's pre-processing: the grid filters, target detection (reference
// spheres, planes, checkerboards) and the result put into the scan. The host
// runs it in its own process (runProcessing); the compute-node worker runs
// processPoints and applyToScan on its own copy of the scan, so both give the
// same points and targets.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/PreprocessOptions.h"

namespace Yx {
class ICancelInfo;
}

namespace Yx::PreProcessScan {

// Result codes of a run.
constexpr int RESULT_DONE = 0;
constexpr int RESULT_NO_SCAN = 1;
constexpr int RESULT_READ_FAILED = 14;
constexpr int RESULT_WRITE_FAILED = 6;
constexpr int RESULT_CANCELED = 23;
constexpr int RESULT_RUN_AGAIN = 93;
constexpr int RESULT_GRID_TOO_LARGE = 272;

struct FoundTarget {
    std::string kind; // ScanTarget::SPHERE, PLANE or CHECKERBOARD
    std::string name;
    std::vector<double> parameters; // as ScanTarget documents them
};

struct Output {
    ScanPoints points; // the points that stay, grid kept
    std::vector<FoundTarget> targets;
    uint64_t pointsBefore = 0;
    std::string log; // lines for the processing log
};

// Whether a grid of width x height passes the size check: width x height x 3
// must fit a signed 32-bit integer.
bool gridFits(uint32_t width, uint32_t height);

// Work on the filtered points that may run beside the target detection
// (writing files of them); its error fails the run (RESULT_WRITE_FAILED).
using SideWork = std::function<ErrorPtr(const ScanPoints& filtered)>;

// Filters and detects on the points alone: the filters first, then sphere,
// plane and checkerboard detection at the same time, each on a thread of its
// own, with `sideWork` beside them. RESULT_DONE, RESULT_CANCELED (the cancel
// object is asked between the passes and inside them), RESULT_GRID_TOO_LARGE
// or RESULT_WRITE_FAILED.
int processPoints(const ScanPoints& points, const PreprocessOptions& options, const ICancelInfo* cancel,
                  Output& out, const SideWork& sideWork = {});

// The scan's spatial point cloud file: an octree of its points in the scan's
// own frame (Geometry/octree/Octree.h), beside its point file with the
// extension ".qcl". Written through a temporary file renamed over the old one.
std::filesystem::path spatialFileFor(const std::filesystem::path& pointFile);
ErrorPtr writeSpatialFile(const std::filesystem::path& file, const ScanPoints& points);

// Puts the result into the scan: its points become the filtered ones (marked
// changed, so a save writes its point file) and its earlier targets are
// replaced by the new ones. The caller holds the model lock of the scan's
// context when the scan is part of an open project.
void applyToScan(PtSetObject& scan, Output&& out);

// The host's run for a scan object: reads its points, processes them and
// applies the result under the model lock of the current context. Returns a
// result code (RESULT_NO_SCAN for an object that is no scan, the read's code
// when its points cannot be read).
int runProcessing(const RV_1_1::SmartPtr<Object>& scan, int extractBehavior, bool force,
                  const PreprocessOptions& options, const std::shared_ptr<ICancelInfo>& cancel);

} // namespace Yx::PreProcessScan

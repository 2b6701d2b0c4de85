#pragma once

// The spatial point data an upload can read beside the scans' point files:
// the project point cloud, a scan's spatial file and the current 3D
// selection. Each answers null while the project has no such data.

#include <memory>

#include "Host/cloud/ExportPoints.h"

namespace Yx {

class ModelContext;
class PtSetObject;
class ScanDataRepository;

// The points of the repository's project point cloud (its spatial database).
std::unique_ptr<PointSource> projectPointCloudSource(const std::shared_ptr<ScanDataRepository>& repository);
// The points of the scan's spatial file.
std::unique_ptr<PointSource> scanSpatialSource(PtSetObject& scan);
// The points of the context's current 3D selection (selected scans, a
// selection box); null when nothing is selected. Called under the model lock.
std::unique_ptr<PointSource> selectionSource(ModelContext& context);

} // namespace Yx

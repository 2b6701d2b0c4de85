#include "Host/cloud/SpatialSources.h"

namespace Yx {

// The host keeps no spatial databases, spatial files or 3D selections yet:
// every project answers that it has none.

std::unique_ptr<PointSource> projectPointCloudSource(const std::shared_ptr<ScanDataRepository>&)
{
    return nullptr;
}

std::unique_ptr<PointSource> scanSpatialSource(PtSetObject&)
{
    return nullptr;
}

std::unique_ptr<PointSource> selectionSource(ModelContext&)
{
    return nullptr;
}

} // namespace Yx

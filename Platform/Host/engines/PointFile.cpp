#include "Host/engines/PointFile.h"

namespace Yx::PointFile {

ErrorPtr write(const std::filesystem::path& file, const ScanPoints&)
{
    return std::make_unique<WriteError>(file.string());
}

ErrorPtr read(const std::filesystem::path& file, ScanPoints&)
{
    return std::make_unique<ReadError>(file.string());
}

} // namespace Yx::PointFile

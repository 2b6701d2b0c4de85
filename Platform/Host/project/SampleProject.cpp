#include "Host/project/SampleProject.h"

namespace Yx::SampleProject {

ErrorPtr write(const std::filesystem::path& directory)
{
    return std::make_unique<UnsupportedError>(directory.string());
}

} // namespace Yx::SampleProject

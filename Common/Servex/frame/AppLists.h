#pragma once

#include <vector>

#include "Host/base/String.h"

namespace Yx {

// Names of the applications in which a route is available.
extern const std::vector<RV_1_1::String> ALL_APPS;
extern const std::vector<RV_1_1::String> ALL_APPS_NO_BRISK_AND_GATHER;
extern const std::vector<RV_1_1::String> KAVEN_ONLY;
extern const std::vector<RV_1_1::String> DEVELOPER_ONLY;

} // namespace Yx

/*
 * Defines the four lists of application names, built during static initialization, so a static
 * initializer in another file must not rely on them.
 */
#include "Servex/frame/AppLists.h"

namespace Yx {

const std::vector<RV_1_1::String> ALL_APPS = {
    L"YxKaven", L"KAVEN", L"KAVEN Refine", L"KAVEN Gather", L"KAVEN Brisk", L"Pellor Modeler",
};
const std::vector<RV_1_1::String> ALL_APPS_NO_BRISK_AND_GATHER = {
    L"YxKaven", L"KAVEN", L"KAVEN Refine", L"Pellor Modeler",
};
const std::vector<RV_1_1::String> KAVEN_ONLY = {L"YxKaven", L"KAVEN"};
const std::vector<RV_1_1::String> DEVELOPER_ONLY = {L"YxKaven"};

} // namespace Yx

// The application's project lifecycle: new, open, close and save.
#include "Host/app/AppInterface.h"

namespace Yx {

IOMessages::IOResult AppInterface::newProject(bool) { return ProjectResults::FAILED; }
IOMessages::IOResult AppInterface::openProject(const RV_1_1::String&) { return ProjectResults::READ_FAILED; }
IOMessages::IOResult AppInterface::closeProject() { return ProjectResults::OK; }
IOMessages::IOResult AppInterface::saveProject() { return ProjectResults::NO_PROJECT; }

} // namespace Yx

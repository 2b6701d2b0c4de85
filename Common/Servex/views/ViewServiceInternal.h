#pragma once

// Helpers shared by the sources of the view service.

#include "Host/base/Uuid.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class Base3dViewer;
class BaseViewer;
struct UiCallSites;

namespace views {

// Sites of the view service's UI-thread call (one shared routine).
const UiCallSites& uiSites();
// UnknownResourceError named by the view identifier's text.
ErrorPtr unknownView(const Uuid& view);
// The registered viewer with that identifier, or null. UI thread.
BaseViewer* findViewer(const Uuid& view);
// The same when it is a 3D viewer, else null. UI thread.
Base3dViewer* find3dViewer(const Uuid& view);

} // namespace views
} // namespace Yx

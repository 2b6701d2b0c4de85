#pragma once

// The progress bar is in base: operations on every floor of the host report
// their progress to it, and the UI shows it.
#include "Host/base/ProgressBar.h"

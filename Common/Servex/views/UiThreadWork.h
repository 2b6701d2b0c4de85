#pragma once

#include <functional>

#include "Zeduvo/Errors.h"

namespace Yx {

// Runs `work` on the host's UI thread and returns when it has run: at once
// on the UI thread, else through the UI queue (wait, no model context).
// An exception of the work reaches the caller. When the UI thread cannot be
// reached the work does not run and the result is an unexpected error with
// `noQueueSite` (no application or UI queue) or `stoppedSite` (the queue is
// shutting down).
ErrorPtr runUiWork(const std::function<void()>& work, const char* noQueueSite, const char* stoppedSite);

} // namespace Yx

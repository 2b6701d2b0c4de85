#pragma once

// Internal to the host's viewers: runs work on the UI thread and waits.

#include <functional>

namespace Yx {

// At once when on the UI thread or when the host has no UI queue (no
// application); else queued and awaited. Throws UiQueueStopped when the
// queue refuses the work.
void runOnUiThreadAndWait(const std::function<void()>& work);

} // namespace Yx

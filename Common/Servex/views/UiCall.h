#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "Servex/views/ViewService.h"

namespace Yx {

// Site identifiers a caller reports when its work cannot reach the UI thread.
struct UiCallSites {
    const char* noApplication; // the host has no application interface
    const char* noQueue;       // the application has no UI queue
    const char* stopped;       // the UI queue refused the work: it is shutting down
};

// Runs `work` on the host's UI thread and returns when it has run: at once
// when the caller is on the UI thread, otherwise through the UI queue (wait,
// no model context), blocking without a time-out. An exception of the work
// reaches the caller. Throws UiCallError (with the matching site) when the
// UI thread cannot be reached; the work has then not run.
void runOnUiThread(const std::function<void()>& work, const UiCallSites& sites);

// The same for work with a result.
template <class R, class F>
R runOnUiThreadFor(F&& body, const UiCallSites& sites)
{
    std::optional<R> result;
    runOnUiThread([&] { result.emplace(body()); }, sites);
    return std::move(*result);
}

// Runs an operation's body with an error result on the UI thread; an
// unreachable UI thread becomes the operation's error.
template <class F>
ErrorPtr callOnUiThread(F&& body, const UiCallSites& sites)
{
    try {
        return runOnUiThreadFor<ErrorPtr>(std::forward<F>(body), sites);
    } catch (UiCallError& unreachable) {
        return unreachable.takeError();
    }
}

} // namespace Yx

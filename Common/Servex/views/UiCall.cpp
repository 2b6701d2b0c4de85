#include "Servex/views/UiCall.h"

#include <memory>

#include "Host/app/AppInterface.h"
#include "Host/ui/UiThread.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

void runOnUiThread(const std::function<void()>& work, const UiCallSites& sites)
{
    if (MainThreadIdContainer::isMainThread()) {
        work();
        return;
    }
    AppInterface* app = getModels()->appInterface();
    if (!app)
        throw UiCallError(makeUnexpectedError(sites.noApplication));
    std::shared_ptr<DelayedAppInterfaceOperations> queue = app->getDelayedOperations();
    if (!queue)
        throw UiCallError(makeUnexpectedError(sites.noQueue));
    // The functor refers to the work, which stays in the caller's frame
    // until the waiting call returns.
    auto functor = std::make_shared<FunctionPtrFunctor>([&work] { work(); });
    try {
        queue->delayOperation(functor, true, nullptr);
    } catch (const UiQueueStopped&) {
        // Refused work never runs, so nothing refers to the caller's frame any more.
        throw UiCallError(makeUnexpectedError(sites.stopped));
    }
}

} // namespace Yx

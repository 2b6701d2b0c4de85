#include "Servex/views/UiThreadWork.h"

#include <memory>

#include "Host/app/AppInterface.h"
#include "Host/ui/UiThread.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

ErrorPtr runUiWork(const std::function<void()>& work, const char* noQueueSite, const char* stoppedSite)
{
    if (MainThreadIdContainer::isMainThread()) {
        work();
        return nullptr;
    }
    AppInterface* app = getModels()->appInterface();
    std::shared_ptr<DelayedAppInterfaceOperations> queue = app ? app->getDelayedOperations() : nullptr;
    if (!queue)
        return makeUnexpectedError(noQueueSite);
    try {
        // The functor refers to the work, which stays in the caller's frame
        // until the waiting call returns.
        queue->delayOperation(std::make_shared<FunctionPtrFunctor>([&work] { work(); }), true, nullptr);
    } catch (const UiQueueStopped&) {
        return makeUnexpectedError(stoppedSite);
    }
    return nullptr;
}

} // namespace Yx

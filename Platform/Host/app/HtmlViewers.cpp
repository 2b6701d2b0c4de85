/*
 * Holds the application's HTML base address under its mutex and opens HTML viewers on the UI
 * thread. openHtmlViewer returns null when there is no queue or the queue has stopped.
 */
#include <memory>

#include "Host/app/AppInterface.h"
#include "Host/ui/UiThread.h"
#include "Host/view/HtmlViewer.h"

namespace Yx {

RV_1_1::String AppInterface::getHtmlBaseUrl() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return htmlBaseUrl_;
}

void AppInterface::setHtmlBaseUrl(const RV_1_1::String& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    htmlBaseUrl_ = address;
}

BaseViewer* AppInterface::openHtmlViewer(const RV_1_1::String& address, const RV_1_1::String& title)
{
    std::shared_ptr<DelayedAppInterfaceOperations> queue = getDelayedOperations();
    if (!queue)
        return nullptr;
    BaseViewer* made = nullptr;
    // Captures locals by reference, and `made` is read right after the call below, so the queue
    // must finish this before delayOperation returns. The viewer belongs to the registry; callers
    // get a plain pointer that they must not delete.
    auto open = [&] {
        ModelContext* context = nullptr;
        if (Models* models = Models::list.load())
            context = models->context(Models::CURRENT);
        auto viewer = std::make_unique<HtmlViewer>(address.stringUTF8(), context);
        viewer->setTitle(title);
        made = BaseViewer::registerViewer(std::move(viewer));
    };
    try {
        queue->delayOperation(std::make_shared<FunctionPtrFunctor>(open), true, nullptr);
    } catch (const UiQueueStopped&) {
        return nullptr;
    }
    return made;
}

} // namespace Yx

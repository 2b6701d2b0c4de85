// The application commands of the cloud import: "CloudImport:Open" shows
// the import page in an HTML viewer, "CloudImport:Close" closes those
// viewers, "CloudImport:End" ends a running import. They may be called from
// any thread; their work runs on the UI thread.

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "Host/app/AppInterface.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/ui/Commands.h"
#include "Host/ui/UiThread.h"
#include "Host/view/Viewers.h"
#include "Servex/cloud/CloudImportService.h"
#include "Servex/frame/HostAccess.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

namespace {

const RV_1_1::String VIEWER_TITLE = L"Tessel Import";
const RV_1_1::String IMPORT_PAGE = L"/tslimport.html";

class Command;

// Carries a command call to the UI thread.
class CommandFunctor : public GenericFunctor {
public:
    CommandFunctor(Command* command, StateContext* state) : command_(command), state_(state) {}
    void operator()() override;
    RV_1_1::SmartPtr<Object> result() const { return result_; }

private:
    Command* command_;
    StateContext* state_;
    RV_1_1::SmartPtr<Object> result_;
};

class Command : public CommandInterf {
public:
    RV_1_1::SmartPtr<Object> executeBlocking(StateContext& state) override
    {
        // On the UI thread the work is done at once. Elsewhere it is queued
        // there and awaited; without an application (no UI queue) nothing
        // runs and no thread waits for one.
        if (MainThreadIdContainer::isMainThread()) {
            work(state);
            return {};
        }
        AppInterface* app = getModels()->appInterface();
        std::shared_ptr<DelayedAppInterfaceOperations> queue = app ? app->getDelayedOperations() : nullptr;
        if (!queue)
            return {};
        auto functor = std::make_shared<CommandFunctor>(this, &state);
        char text[64];
        std::snprintf(text, sizeof text, "Adding Functor %llx to UI queue.",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(functor.get())));
        getModels()->appendLogMsgExt(RV_1_1::String::fromUTF8(text), 8, __FILE__, __LINE__, __func__);
        try {
            queue->delayOperation(functor, true, getModelContext(Models::CURRENT));
        } catch (const UiQueueStopped&) {
            return {};
        }
        return functor->result();
    }
    virtual void work(StateContext& state) = 0;
};

void CommandFunctor::operator()()
{
    command_->work(*state_);
    result_ = nullptr;
}

class OpenCommand : public Command {
public:
    Evaluation evaluate(StateContext& state) override
    {
        ModelContext* current = getModelContext(Models::CURRENT);
        AllocMain lock(current != nullptr, current);
        auto service = ServiceLocator::getService<ICloudImportService>();
        if (!service || service->isStarted())
            return {Disabled, Doable};
        ModelContext* context = state.getModelContext();
        return {context && context->getScanDataRepository() ? Available : Disabled, Doable};
    }
    void work(StateContext&) override
    {
        ModelContext* current = getModelContext(Models::CURRENT);
        AllocMain lock(current != nullptr, current);
        AppInterface* app = getModels()->appInterface();
        if (!app)
            return;
        BaseViewer* viewer = app->openHtmlViewer(app->getHtmlBaseUrl() + IMPORT_PAGE, VIEWER_TITLE);
        if (viewer) {
            viewer->setTitle(VIEWER_TITLE);
            viewer->makeActiveViewer(true);
        }
    }
};

class CloseCommand : public Command {
public:
    Evaluation evaluate(StateContext&) override
    {
        for (BaseViewer* viewer : BaseViewer::getViewerList())
            if (viewer->getTitle() == VIEWER_TITLE)
                return {Available, Doable};
        return {Disabled, Doable};
    }
    void work(StateContext&) override
    {
        ModelContext* current = getModelContext(Models::CURRENT);
        std::optional<AllocMain> lock(std::in_place, current != nullptr, current);
        // The matching viewers are taken first: closing one changes the
        // registry's list, which must not be walked meanwhile.
        std::vector<BaseViewer*> matching;
        for (BaseViewer* viewer : BaseViewer::getViewerList())
            if (viewer->getTitle() == VIEWER_TITLE)
                matching.push_back(viewer);
        for (BaseViewer* viewer : matching) {
            if (!BaseViewer::isKnownViewer(viewer))
                continue;
            // The model lock is given up while the window goes.
            lock.reset();
            BaseViewer::destroyWindowFrame(viewer);
            lock.emplace(current != nullptr, current);
        }
    }
};

class EndCommand : public Command {
public:
    Evaluation evaluate(StateContext&) override { return {Available, Doable}; }
    void work(StateContext&) override
    {
        if (auto service = ServiceLocator::getService<ICloudImportService>())
            service->end();
    }
};

// The three commands are registered under their names when the library loads.
struct Registration {
    Registration()
    {
        UIDispatcher::registerCommand(L"CloudImport:Open", std::make_shared<OpenCommand>());
        UIDispatcher::registerCommand(L"CloudImport:Close", std::make_shared<CloseCommand>());
        UIDispatcher::registerCommand(L"CloudImport:End", std::make_shared<EndCommand>());
    }
};
const Registration registration;

} // namespace

} // namespace Yx

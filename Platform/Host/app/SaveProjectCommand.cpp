// The command "SaveProject": saves the open project through the application
// interface. The application registers it with the command registry when
// the library loads.
#include "Host/app/AppInterface.h"
#include "Host/base/ExceptionErrors.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/ui/Commands.h"

namespace Yx {

namespace {

using Evaluation = CommandInterf::Evaluation;

// Wraps an error as an object, since executeBlocking reports failure through its result and
// success as an empty pointer.
RV_1_1::SmartPtr<Object> failure(ErrorPtr error)
{
    return RV_1_1::SmartPtr<Object>(new IErrorObject(std::move(error)));
}

class SaveProjectCommand : public CommandInterf {
public:
    Evaluation evaluate(StateContext& state) override
    {
        ModelContext* ctx = state.getModelContext();
        auto repository = ctx ? ctx->getScanDataRepository() : nullptr;
        if (!repository)
            return {Inaccessible, Doable};
        // A read-only project keeps the command visible as Disabled, distinct from Inaccessible
        // when there is no project.
        return {repository->isReadOnly() ? Disabled : Available, Doable};
    }

    RV_1_1::SmartPtr<Object> executeBlocking(StateContext& state) override
    {
        Models* models = Models::list.load();
        AppInterface* app = models ? models->appInterface() : nullptr;
        if (!app)
            return failure(std::make_unique<UnexpectedError>("5d0f6a3e-8a41-4c1b-9f57-2b7e3c9d4a10"));
        // saveProject works on the current context whatever the state holds, so a state for
        // another context is refused; otherwise a different project would be saved. If both are
        // null the test passes and saveProject reports that no project is open.
        if (state.getModelContext() != models->context(Models::CURRENT))
            return failure(std::make_unique<NoProjectOpenedError>());
        // A nonzero result means failure. The context is tested again because it may be null here.
        if (IOMessages::IOResult result = app->saveProject()) {
            auto repository = state.getModelContext() ? state.getModelContext()->getScanDataRepository() : nullptr;
            return failure(IOMessages::convertToIError(result, repository ? repository->entryFile().string()
                                                                          : std::string()));
        }
        return {};
    }
};

// Registration happens as the side effect of initialising this constant.
[[maybe_unused]] const bool registered =
    (UIDispatcher::registerCommand(L"SaveProject", std::make_shared<SaveProjectCommand>()), true);

} // namespace

} // namespace Yx

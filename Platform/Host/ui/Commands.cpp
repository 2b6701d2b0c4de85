/*
 * Implements the built-in commands that delete the selection, select everything and load scan
 * points, along with the name table that hands them out. A caller fetches a command from the
 * table, may ask evaluate whether it can run, and then calls executeBlocking. Each command looks
 * up the root again when it runs, since the project may have changed after evaluate. Failures come
 * back as error objects built by commandFailure, while a null result means success.
 */
#include "Host/ui/Commands.h"

#include "Host/base/ExceptionErrors.h"
#include "Host/model/ObjectCommands.h"
#include "Host/model/ProjectObjects.h"
#include "Host/base/ProgressBar.h"
#include "Zeduvo/Progress.h"

RV_DEFINE_CLASS(Yx::IErrorObject, Yx::Object)

namespace Yx {

RV_1_1::SmartPtr<Object> commandFailure(ErrorPtr error)
{
    return RV_1_1::SmartPtr<Object>(new IErrorObject(std::move(error)));
}

// The raw pointer stays good only while the caller's `keep` holds its reference. A null context
// and a root that is not a RootObject both give null.
RootObject* rootOfContext(ModelContext* ctx, RV_1_1::SmartPtr<Object>& keep)
{
    keep = ctx ? ctx->root() : RV_1_1::SmartPtr<Object>();
    return dynamic_cast<RootObject*>(keep.get());
}

// ---- The host's commands --------------------------------------------------------

namespace {

using Evaluation = CommandInterf::Evaluation;

class DeleteSelectionCommand : public CommandInterf {
public:
    Evaluation evaluate(StateContext& state) override
    {
        ModelContext* ctx = state.getModelContext();
        RV_1_1::SmartPtr<Object> keep;
        RootObject* root = rootOfContext(ctx, keep);
        if (!root)
            return {Inaccessible, Doable};
        return {root->getSelectionList()->getSize() > 0 ? Available : Disabled, Doable};
    }

    RV_1_1::SmartPtr<Object> executeBlocking(StateContext& state) override
    {
        ModelContext* ctx = state.getModelContext();
        AllocMain lock(true, ctx);
        RV_1_1::SmartPtr<Object> keep;
        RootObject* root = rootOfContext(ctx, keep);
        if (!root)
            return commandFailure(std::make_unique<NoProjectOpenedError>());
        std::string failed;
        for (const auto& object : root->getSelectionList()->items()) {
            // The root has no parent either, so it is exempted here and still gets the command.
            if (!object->getParent() && object.get() != root)
                continue; // already gone with an object selected before it
            // Setting the attribute gives no result here, so a failure is recognised by a change
            // in the root's exception count. The loop carries on after a failure, and only the
            // first failing name is kept for the message.
            const size_t before = root->getNumExceptions();
            Attr::setValue(object.get(), OBJ_ATTR_COMMAND, AttrStrings::key(0), nullptr, nullptr);
            if (root->getNumExceptions() != before && failed.empty())
                failed = object->getName().stringUTF8();
        }
        // The selection is emptied even when some objects could not be deleted, so those end up
        // unselected.
        root->getSelectionList()->removeAll(nullptr);
        if (!failed.empty())
            return commandFailure(std::make_unique<NotAllowedError>("Cannot delete " + failed, nullptr));
        return {};
    }
};

class SelectAllCommand : public CommandInterf {
public:
    Evaluation evaluate(StateContext& state) override
    {
        RV_1_1::SmartPtr<Object> keep;
        return {rootOfContext(state.getModelContext(), keep) ? Available : Inaccessible, Doable};
    }

    RV_1_1::SmartPtr<Object> executeBlocking(StateContext& state) override
    {
        ModelContext* ctx = state.getModelContext();
        AllocMain lock(true, ctx);
        RV_1_1::SmartPtr<Object> keep;
        RootObject* root = rootOfContext(ctx, keep);
        if (!root)
            return commandFailure(std::make_unique<NoProjectOpenedError>());
        // Depth 1 starts the walk below the root, which itself is not selected. Nothing clears the
        // list first, so objects are added to the current selection.
        struct All : RV_1_1::GeneralVisitor<Object> {
            SelectionList* selection;
            explicit All(SelectionList* s) : GeneralVisitor(1, NO_LIMIT), selection(s) {}
            RV_1_1::VisitorCore::VisitResult visit(Object* object) override
            {
                selection->add(RV_1_1::SmartPtr<Object>(object));
                return RV_1_1::VisitorCore::GO_ON;
            }
        } all(root->getSelectionList());
        root->acceptVisitor(all, true);
        return {};
    }
};

// Reads every scan's points: progress per scan; the bar's cancel stops it
// between scans (the scans read so far stay loaded).
class LoadAllScansCommand : public CommandInterf {
public:
    Evaluation evaluate(StateContext& state) override
    {
        ModelContext* ctx = state.getModelContext();
        AllocMain lock(true, ctx);
        RV_1_1::SmartPtr<Object> keep;
        RootObject* root = rootOfContext(ctx, keep);
        if (!root)
            return {Inaccessible, Doable};
        return {collectScans(*root).empty() ? Disabled : Available, Doable};
    }

    RV_1_1::SmartPtr<Object> executeBlocking(StateContext& state) override
    {
        ModelContext* ctx = state.getModelContext();
        std::vector<RV_1_1::SmartPtr<PtSetObject>> scans;
        {
            // The lock covers only the gathering of the list. The smart pointers keep the scans
            // alive during the long loading that follows without it.
            AllocMain lock(true, ctx);
            RV_1_1::SmartPtr<Object> keep;
            RootObject* root = rootOfContext(ctx, keep);
            if (!root)
                return commandFailure(std::make_unique<NoProjectOpenedError>());
            scans = collectScans(*root);
        }
        ProgressBar::ProgressBarControl* control = ProgressBar::ProgressBarControl::theBar();
        // Clears a cancel left over from earlier work, which would otherwise stop this run before
        // its first scan. Without a bar the run cannot be cancelled.
        if (control)
            control->resetCancel();
        ProgressBar bar(std::make_shared<Progress>(nullptr));
        ProgressBar::report(0.0);
        for (size_t i = 0; i < scans.size(); ++i) {
            // Checked only before each scan, so a cancel that arrives during the last one has no
            // effect and the command succeeds.
            if (control && control->isCanceled())
                return commandFailure(std::make_unique<CancellationError>());
            if (ErrorPtr error = scans[i]->load())
                return commandFailure(std::move(error));
            // Counts finished scans: with four scans the bar shows 25, 50, 75 and 100. An empty
            // list never gets here, so there is no division by zero.
            ProgressBar::report(100.0 * static_cast<double>(i + 1) / static_cast<double>(scans.size()));
        }
        return {};
    }
};

struct Registry {
    std::mutex mutex;
    std::map<std::wstring, std::shared_ptr<CommandInterf>> commands;

    Registry()
    {
        commands[L"DeleteSelection"] = std::make_shared<DeleteSelectionCommand>();
        commands[L"SelectAll"] = std::make_shared<SelectAllCommand>();
        commands[L"LoadAllScans"] = std::make_shared<LoadAllScansCommand>();
    }
};

// Built on the first call, so the built-in commands are in place before registerCommand adds to
// the table and can be replaced by name. Initialisation of a local static is thread-safe.
Registry& registry()
{
    static Registry r;
    return r;
}

} // namespace

std::shared_ptr<CommandInterf> UIDispatcher::getCommand(const RV_1_1::String& name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.commands.find(name.wstr());
    // The caller shares ownership, so a command that is replaced or removed while running stays
    // alive until it is done.
    return it == r.commands.end() ? nullptr : it->second;
}

void UIDispatcher::registerCommand(const RV_1_1::String& name, std::shared_ptr<CommandInterf> command)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (command)
        r.commands[name.wstr()] = std::move(command);
    else
        r.commands.erase(name.wstr());
}

std::vector<RV_1_1::String> UIDispatcher::commandNames()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<RV_1_1::String> names;
    for (const auto& [name, command] : r.commands)
        names.emplace_back(name);
    return names;
}

} // namespace Yx

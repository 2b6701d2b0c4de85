// The selection commands of the command registry:
//   "SelectObjects"  {"Objects": "<uuid> <uuid> ..."} replaces the selected
//                    objects with those (uuids that name no object of the
//                    tree are refused, and nothing changes)
//   "SelectBox"      {"Min": "x y z", "Max": "x y z"} sets the selection box
//                    in project coordinates (each Min at most its Max)

#include <cmath>
#include <sstream>

#include "Host/model/ProjectObjects.h"
#include "Host/ui/Commands.h"
#include "Host/ui/SelectionFixture.h"

namespace Yx {

namespace {

using Evaluation = CommandInterf::Evaluation;

// Three finite numbers separated by blanks.
bool parseTriple(const std::string& text, std::array<double, 3>& out)
{
    // The classic locale fixes the decimal point whatever the global locale is. "1 2 3" passes; "1
    // 2" fails in the loop and "1 2 3 4" fails because "4" is left in rest. On failure, out may
    // already hold some of the numbers.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    for (double& v : out)
        if (!(in >> v) || !std::isfinite(v))
            return false;
    std::string rest;
    return !(in >> rest);
}

class SelectObjectsCommand : public CommandInterf {
public:
    Evaluation evaluate(StateContext& state) override
    {
        // Availability depends on the root object alone; the arguments are checked in
        // executeBlocking.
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
        std::istringstream in(state.getStringInfo(L"Objects").stringUTF8());
        // Every uuid is resolved before the selection is touched, so a bad third uuid leaves the
        // old selection whole. With no uuids the loop does not run and the selected objects are
        // simply cleared.
        std::vector<RV_1_1::SmartPtr<Object>> objects;
        for (std::string text; in >> text;) {
            Uuid uuid;
            if (!Uuid::parse(text, uuid))
                return commandFailure(std::make_unique<InvalidValueError>("Objects"));
            auto object = root->find(uuid);
            if (!object)
                return commandFailure(std::make_unique<UnknownResourceError>(text));
            objects.push_back(object);
        }
        SelectionList* selection = root->getSelectionList();
        SelectionList::Box box{};
        // The box is read before removeAll and set again afterwards, so replacing the objects
        // keeps the box. If there was none, none is set.
        const bool hadBox = selection->getBox(box);
        selection->removeAll(nullptr);
        if (hadBox)
            selection->setBox(box);
        for (const auto& object : objects)
            selection->add(object);
        return {};
    }
};

class SelectBoxCommand : public CommandInterf {
public:
    Evaluation evaluate(StateContext& state) override
    {
        RV_1_1::SmartPtr<Object> keep;
        return {rootOfContext(state.getModelContext(), keep) ? Available : Inaccessible, Doable};
    }

    RV_1_1::SmartPtr<Object> executeBlocking(StateContext& state) override
    {
        // The arguments are checked before the root is looked up, so a malformed Min is reported
        // even when no project is open.
        std::array<double, 3> lo{}, hi{};
        if (!parseTriple(state.getStringInfo(L"Min").stringUTF8(), lo))
            return commandFailure(std::make_unique<InvalidValueError>("Min"));
        if (!parseTriple(state.getStringInfo(L"Max").stringUTF8(), hi))
            return commandFailure(std::make_unique<InvalidValueError>("Max"));
        // Equal bounds pass, giving a flat box: Min "0 0 5" with Max "1 1 5" is accepted, while
        // Max "1 1 4" is refused because 5 > 4.
        for (int k = 0; k < 3; ++k)
            if (lo[k] > hi[k])
                return commandFailure(std::make_unique<InvalidValueError>("Max"));
        ModelContext* ctx = state.getModelContext();
        AllocMain lock(true, ctx);
        RV_1_1::SmartPtr<Object> keep;
        RootObject* root = rootOfContext(ctx, keep);
        if (!root)
            return commandFailure(std::make_unique<NoProjectOpenedError>());
        root->getSelectionList()->setBox({lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]});
        return {};
    }
};

// The comma expression registers both commands while this namespace-scope constant is initialized;
// its value, true, carries no information.
const bool registered = (UIDispatcher::registerCommand(L"SelectObjects", std::make_shared<SelectObjectsCommand>()),
                         UIDispatcher::registerCommand(L"SelectBox", std::make_shared<SelectBoxCommand>()), true);

// Runs a registered command with string arguments; its error, if any.
ErrorPtr run(const wchar_t* name, ModelContext* context, const StringMap& arguments)
{
    auto command = UIDispatcher::getCommand(name);
    // An unknown command and a null context give the same error, which carries the command name.
    if (!command || !context)
        return std::make_unique<UnknownResourceError>(RV_1_1::String(name).stringUTF8());
    StateContextLatch latch(*context->getStateContext(), StateContext::CALL_CONTEXT);
    latch.setStringMapInfos(arguments);
    auto result = command->executeBlocking(latch);
    // A successful command returns an empty pointer, for which the cast gives null, so the
    // function falls through to the null result. A failure hands its error over to the caller.
    if (auto* failed = dynamic_cast<IErrorObject*>(result.get()))
        return failed->takeIError();
    return nullptr;
}

std::string tripleText(const std::array<double, 3>& v)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // Seventeen significant digits let a double survive the trip through text: 0.1 is written as
    // 0.10000000000000001 and parses back to the same value. The locale has to match the one in
    // parseTriple.
    out.precision(17);
    out << v[0] << " " << v[1] << " " << v[2];
    return out.str();
}

} // namespace

ErrorPtr SelectionFixture::selectObjects(ModelContext* context, const std::vector<Uuid>& objects)
{
    std::string text;
    // The separator is left out before the first uuid only. An empty vector gives an empty text,
    // which clears the selected objects.
    for (const auto& uuid : objects)
        text += (text.empty() ? "" : " ") + uuid.str();
    StringMap arguments;
    arguments[L"Objects"] = RV_1_1::String::fromUTF8(text);
    return run(L"SelectObjects", context, arguments);
}

ErrorPtr SelectionFixture::selectBox(ModelContext* context, const std::array<double, 3>& min,
                                     const std::array<double, 3>& max)
{
    // The bounds are not checked here: a min above its max comes back as the command's
    // InvalidValueError.
    StringMap arguments;
    arguments[L"Min"] = RV_1_1::String::fromUTF8(tripleText(min));
    arguments[L"Max"] = RV_1_1::String::fromUTF8(tripleText(max));
    return run(L"SelectBox", context, arguments);
}

} // namespace Yx

#pragma once

// The host's application commands: a registry of named commands
// (UIDispatcher), each able to say whether it can run now and how it shows
// (evaluate) and to run to its end (executeBlocking), given a state context
// that carries the model context and the command's string arguments.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/model/Models.h"
#include "Host/model/StateContext.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// A result object that carries an error.
class IErrorObject : public Object {
    RV_DECLARE_CLASS(IErrorObject)
public:
    explicit IErrorObject(ErrorPtr error) : error_(std::move(error)) {}
    const IError* getIError() const { return error_.get(); }
    // Hands the error over to the caller (the object then carries none).
    ErrorPtr takeIError() { return std::move(error_); }

private:
    ErrorPtr error_;
};

class RootObject;

// A command's failed result: the error as a result object.
RV_1_1::SmartPtr<Object> commandFailure(ErrorPtr error);
// The root of a context's model, kept alive by `keep`; null without one.
RootObject* rootOfContext(ModelContext* ctx, RV_1_1::SmartPtr<Object>& keep);

class CommandInterf {
public:
    enum Accessibility { InaccessibleMaybePermanent = 0, Inaccessible = 1, Disabled = 2, Available = 3 };
    enum Switchability { Doable = 0, Checked = 1, Unchecked = 2, Radioed = 3, Unradioed = 4 };
    using Evaluation = std::pair<Accessibility, Switchability>;

    virtual ~CommandInterf() = default;
    // Whether the command can run now, from the real state; may be called on any thread.
    virtual Evaluation evaluate(StateContext& state) = 0;
    // Runs the command to its end; the result may be null, or an
    // IErrorObject when the command failed.
    virtual RV_1_1::SmartPtr<Object> executeBlocking(StateContext& state) = 0;
};

// The registry of the application's commands by name (exact names). The
// host's own commands are registered on first use:
//   "DeleteSelection"  deletes the selected objects and empties the selection
//   "SelectAll"        selects every object below the root
//   "SaveProject"      saves the open project (the application registers it
//                      when the library loads: Host/app/SaveProjectCommand.cpp)
//   "LoadAllScans"     reads every scan's points, with progress; the progress
//                      bar's cancel stops it between scans
class UIDispatcher {
public:
    static std::shared_ptr<CommandInterf> getCommand(const RV_1_1::String& name);
    // Adds or replaces a command; a null command removes the name.
    static void registerCommand(const RV_1_1::String& name, std::shared_ptr<CommandInterf> command);
    static std::vector<RV_1_1::String> commandNames();
};

} // namespace Yx

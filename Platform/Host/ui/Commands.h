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
#include "Zeduvo/Errors.h"

namespace RV_1_1 {

// Orders strings ignoring letter case.
struct StringLess2 {
    bool operator()(const String& a, const String& b) const { return a.compareIgnoreCase(b) < 0; }
};

} // namespace RV_1_1

namespace Ri3d {
class OglViewer;
}

namespace Yx {

using StringMap = std::map<RV_1_1::String, RV_1_1::String, RV_1_1::StringLess2>;

// What a command works on: the model context and the command's arguments.
class StateContext {
public:
    enum CallContext { DEFAULT_CONTEXT = 0, CALL_CONTEXT = 1 };

    explicit StateContext(ModelContext* context) : context_(context) {}
    virtual ~StateContext() = default;

    ModelContext* getModelContext() const { return context_; }
    // The 3D viewer the state points at: the OpenGL viewer of the active lead
    // view when that is a 3D view of this state's model context; null
    // otherwise. UI thread (viewers close there). Host/view/Ri3d.cpp.
    Ri3d::OglViewer* getOglViewer() const;
    CallContext getCallContext() const { return callContext_; }
    void setStringMapInfos(const StringMap& infos);
    StringMap getStringMapInfos() const;
    // The argument of that name (case ignored); `fallback` when absent.
    RV_1_1::String getStringInfo(const RV_1_1::String& name, const RV_1_1::String& fallback = {}) const;

protected:
    StateContext(const StateContext& other, CallContext callContext);

private:
    ModelContext* context_;
    CallContext callContext_ = DEFAULT_CONTEXT;
    mutable std::mutex mutex_;
    StringMap infos_;
};

// A state context captured for one call: the model context of the state
// context it is made from, and arguments of its own.
class StateContextLatch : public StateContext {
public:
    StateContextLatch(const StateContext& from, CallContext callContext) : StateContext(from, callContext) {}
    explicit StateContextLatch(const StateContext& from) : StateContext(from, DEFAULT_CONTEXT) {}
};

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
//   "SaveProject"      saves the open project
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

#pragma once

// What a command works on: the model context and the command's string
// arguments (each model context has one; a call captures its own copy).

#include <atomic>
#include <map>
#include <mutex>

#include "Host/base/String.h"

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

class ModelContext;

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
    // otherwise. UI thread (viewers close there).
    Ri3d::OglViewer* getOglViewer() const;
    // How getOglViewer finds that viewer: the viewers set it when the
    // library loads (Host/view/Ri3d.cpp); without one it answers null.
    using OglViewerLookup = Ri3d::OglViewer* (*)(const ModelContext* context);
    static void setOglViewerLookup(OglViewerLookup lookup);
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

} // namespace Yx

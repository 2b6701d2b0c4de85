/*
 * Guards a command's string arguments with a mutex and finds its 3D viewer through one
 * process-wide lookup function. Readers get copies, which stay as they are when setStringMapInfos
 * replaces the whole map.
 */
#include "Host/model/StateContext.h"

namespace Yx {

namespace {
std::atomic<StateContext::OglViewerLookup> oglViewerLookup{nullptr};
} // namespace

// ---- State contexts -------------------------------------------------------------

StateContext::StateContext(const StateContext& other, CallContext callContext)
    : context_(other.context_), callContext_(callContext), infos_(other.getStringMapInfos())
{
}

void StateContext::setStringMapInfos(const StringMap& infos)
{
    std::lock_guard<std::mutex> lock(mutex_);
    infos_ = infos;
}

StringMap StateContext::getStringMapInfos() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
}

RV_1_1::String StateContext::getStringInfo(const RV_1_1::String& name, const RV_1_1::String& fallback) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The map's order ignores case, so "Name" and "NAME" find the same entry.
    auto it = infos_.find(name);
    return it == infos_.end() ? fallback : it->second;
}

Ri3d::OglViewer* StateContext::getOglViewer() const
{
    // Loaded once, so the null test and the call use the same pointer even if setOglViewerLookup
    // runs in between.
    const OglViewerLookup lookup = oglViewerLookup.load();
    return lookup ? lookup(getModelContext()) : nullptr;
}

void StateContext::setOglViewerLookup(OglViewerLookup lookup)
{
    oglViewerLookup.store(lookup);
}

} // namespace Yx

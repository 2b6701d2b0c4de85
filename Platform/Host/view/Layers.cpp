/*
 * Keeps a mutex-guarded map of hidden flags; ids unknown to the layer manager are turned away
 * before the lock.
 */
#include "Host/view/Layers.h"

namespace Yx {

bool VisibilityManager::getVisibility(int layerId, const LayerManager& layers) const
{
    if (!layers.hasLayer(layerId))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hidden_.find(layerId);
    return it == hidden_.end() || !it->second;
}

bool VisibilityManager::setVisibility(int layerId, bool visible, const LayerManager& layers)
{
    if (!layers.hasLayer(layerId))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    bool& hidden = hidden_[layerId];
    // The flags are opposites, so equality means a flip: a new id (hidden false) set visible
    // reports no change.
    const bool changed = hidden == visible;
    hidden = !visible;
    return changed;
}

} // namespace Yx

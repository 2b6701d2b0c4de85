#pragma once

// The visibility of a project's layers per view: each drawing view keeps
// which layers it shows in its visibility manager. The layers themselves are
// the project's (Host/model/Layers.h).

#include <map>
#include <mutex>

#include "Host/model/Layers.h"

namespace Yx {

// Which layers one view shows: every layer is shown until it is hidden.
// The id -1 names no layer: it reads as hidden and is never changed.
// Safe to use from several threads.
class VisibilityManager {
public:
    // Whether the view shows the layer; false for an id the layer manager
    // does not know (and for -1).
    bool getVisibility(int layerId, const LayerManager& layers) const;
    // Shows or hides the layer; nothing for an id the layer manager does
    // not know (and for -1). True when the state changed.
    bool setVisibility(int layerId, bool visible, const LayerManager& layers);

private:
    mutable std::mutex mutex_;
    std::map<int, bool> hidden_; // layer ids that are hidden (true)
};

} // namespace Yx

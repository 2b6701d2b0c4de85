#pragma once

// Layers of a project. A layer is a named group of displayed content (the
// project point cloud, the scans); the project's layer manager gives each
// layer an id. Which layers a view shows is the view's own
// (Host/view/Layers.h).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Host/base/String.h"

namespace Yx {

// The host's standard object names, by number.
namespace ObjNames {
constexpr int SCANS = 0;               // "Scans"
constexpr int PROJECT_POINT_CLOUD = 20; // "Project Point Cloud"
constexpr int MESHES = 42;              // "Meshes"
// The name of that number; an empty text for numbers without one.
RV_1_1::String key(int number);
} // namespace ObjNames

// The layers of one model context, found by name (case matters). Ids are
// handed out from 0 upwards and never reused while the context lives.
// Safe to use from several threads.
class LayerManager {
public:
    bool layerExists(const RV_1_1::String& name) const;
    // The layer's id; -1 when there is no such layer.
    int getID(const RV_1_1::String& name) const;
    // Adds the layer (nothing when it exists); its id.
    int addLayer(const RV_1_1::String& name);
    bool hasLayer(int id) const;
    // The layer's name; an empty text for an unknown id.
    RV_1_1::String getName(int id) const;
    // Every layer as (id, name), by id.
    std::vector<std::pair<int, RV_1_1::String>> layers() const;
    // Removes every layer (the context's project was closed).
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<int, RV_1_1::String> names_;
    int next_ = 0;
};

} // namespace Yx

/*
 * Maps the standard object names to their numbers and keeps a context's layers in a map from id to
 * name. Look-ups by name walk that map under the mutex, while look-ups by id use its key.
 */
#include "Host/model/Layers.h"

namespace Yx {

RV_1_1::String ObjNames::key(int number)
{
    switch (number) {
    case SCANS:
        return L"Scans";
    case PROJECT_POINT_CLOUD:
        return L"Project Point Cloud";
    case MESHES:
        return L"Meshes";
    default:
        return {};
    }
}

bool LayerManager::layerExists(const RV_1_1::String& name) const
{
    // Takes no lock here: getID locks the mutex itself, and a std::mutex cannot be taken twice by
    // one thread.
    return getID(name) >= 0;
}

int LayerManager::getID(const RV_1_1::String& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, n] : names_)
        if (n == name)
            return id;
    return -1;
}

int LayerManager::addLayer(const RV_1_1::String& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, n] : names_)
        if (n == name)
            return id;
    names_[next_] = name;
    return next_++;
}

bool LayerManager::hasLayer(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.count(id) != 0;
}

RV_1_1::String LayerManager::getName(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(id);
    return it == names_.end() ? RV_1_1::String() : it->second;
}

std::vector<std::pair<int, RV_1_1::String>> LayerManager::layers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {names_.begin(), names_.end()};
}

void LayerManager::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // next_ is kept, so old ids stay retired: after layers 0 and 1 are cleared, the next one added
    // gets 2.
    names_.clear();
}

} // namespace Yx

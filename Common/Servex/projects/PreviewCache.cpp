/*
 * Keeps rendered pictures in a list ordered by use, with a map from key to list node and a running
 * byte count. All three change together under one mutex. The private helpers take no lock
 * themselves and rely on find and insert holding it.
 */
#include "Servex/projects/PreviewCache.h"

#include <limits>
#include <tuple>

bool PreviewCache::Key::operator<(const Key& o) const
{
    // The scan has to lead the comparison: dropOtherStamps walks a scan's keys as one unbroken
    // run.
    return std::tie(scan, stamp, width, height, colour) < std::tie(o.scan, o.stamp, o.width, o.height, o.colour);
}

PreviewCache::PreviewCache(size_t capacityBytes) : capacity_(capacityBytes) {}

PreviewCache& PreviewCache::shared()
{
    static PreviewCache* cache = new PreviewCache(size_t{64} << 20); // outlives every request thread
    return *cache;
}

void PreviewCache::erase(std::map<Key, Items::iterator>::iterator at)
{
    // The size is read through the list node, so it is subtracted before the node goes.
    bytes_ -= at->second->bytes->size();
    items_.erase(at->second);
    index_.erase(at);
}

void PreviewCache::dropOtherStamps(const Key& key)
{
    // The keys of one scan are next to each other in the index.
    Key first;
    first.scan = key.scan;
    // With the lowest values, this key sorts no later than any real key of the scan.
    first.stamp = std::numeric_limits<long long>::min();
    first.width = first.height = std::numeric_limits<int>::min();
    for (auto at = index_.lower_bound(first); at != index_.end() && at->first.scan == key.scan;) {
        // Taken first, because erasing invalidates the current iterator.
        auto next = std::next(at);
        if (at->first.stamp != key.stamp)
            erase(at);
        at = next;
    }
}

PreviewCache::Bytes PreviewCache::find(const Key& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = index_.find(key);
    if (at != index_.end()) {
        // Splicing moves the node without invalidating the iterator in the index.
        items_.splice(items_.begin(), items_, at->second);
        return at->second->bytes;
    }
    dropOtherStamps(key);
    return nullptr;
}

void PreviewCache::insert(const Key& key, Bytes bytes)
{
    if (!bytes || bytes->size() > capacity_ / 8)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    dropOtherStamps(key);
    auto at = index_.find(key);
    if (at != index_.end())
        erase(at);
    items_.push_front(Item{key, std::move(bytes)});
    index_.emplace(key, items_.begin());
    bytes_ += items_.front().bytes->size();
    // The new picture takes at most an eighth of the capacity, so the loop stops before reaching
    // it.
    while (bytes_ > capacity_) {
        auto last = index_.find(items_.back().key);
        erase(last);
    }
}

size_t PreviewCache::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

size_t PreviewCache::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

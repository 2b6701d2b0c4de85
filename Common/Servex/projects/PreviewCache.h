#pragma once

// The scan previews rendered lately, kept so that a preview asked for again
// is sent without drawing it anew. Bounded by the bytes of the pictures it
// holds; the least recently used go first.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Host/base/Uuid.h"

class PreviewCache {
public:
    // What a preview shows: the scan in the state its stamp names, at the
    // size and in the colour mode it was asked for.
    struct Key {
        Yx::Uuid scan;
        long long stamp = 0;
        int width = 0;
        int height = 0;
        bool colour = false;
        bool operator<(const Key& o) const;
    };
    using Bytes = std::shared_ptr<const std::vector<unsigned char>>;

    explicit PreviewCache(size_t capacityBytes);

    // The picture kept for the key; null when there is none. Pictures of the
    // same scan under another stamp are dropped: the scan has changed.
    Bytes find(const Key& key);
    // Keeps the picture (one larger than an eighth of the capacity is not
    // kept: it would push out many small ones), dropping the scan's pictures
    // of other stamps and then the least recently used beyond the capacity.
    void insert(const Key& key, Bytes bytes);

    size_t bytes() const;
    size_t size() const;

    // The cache of the scan preview route: 64 MB.
    static PreviewCache& shared();

private:
    struct Item {
        Key key;
        Bytes bytes;
    };
    using Items = std::list<Item>; // most recently used first

    void dropOtherStamps(const Key& key);
    void erase(std::map<Key, Items::iterator>::iterator at);

    const size_t capacity_;
    mutable std::mutex mutex_;
    Items items_;
    std::map<Key, Items::iterator> index_;
    size_t bytes_ = 0;
};

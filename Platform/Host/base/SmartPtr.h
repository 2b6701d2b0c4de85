#pragma once

#include <atomic>
#include <functional>
#include <cstddef>
#include <utility>

namespace RV_1_1 {

// Base of intrusively reference-counted host objects.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) : refs_(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted() = default;

    void addRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    long refCount() const { return refs_.load(); }

private:
    mutable std::atomic<long> refs_{0};
};

// The host's intrusive pointer to reference-counted objects.
template <class T>
class SmartPtr {
public:
    SmartPtr() = default;
    SmartPtr(std::nullptr_t) {}
    SmartPtr(T* p) : p_(p) { if (p_) p_->addRef(); }
    SmartPtr(const SmartPtr& o) : p_(o.p_) { if (p_) p_->addRef(); }
    SmartPtr(SmartPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U>
    SmartPtr(const SmartPtr<U>& o) : p_(o.get()) { if (p_) p_->addRef(); }
    ~SmartPtr() { if (p_) p_->release(); }

    SmartPtr& operator=(SmartPtr o) noexcept { std::swap(p_, o.p_); return *this; }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const SmartPtr& o) const { return p_ == o.p_; }
    bool operator!=(const SmartPtr& o) const { return p_ != o.p_; }
    // Ordered by the objects' addresses (sets of handles).
    bool operator<(const SmartPtr& o) const { return std::less<T*>()(p_, o.p_); }

private:
    T* p_ = nullptr;
};

// Cast of an intrusive pointer; null when the object is not a U.
template <class U, class T>
SmartPtr<U> dynamicCast(const SmartPtr<T>& p)
{
    return SmartPtr<U>(dynamic_cast<U*>(p.get()));
}

} // namespace RV_1_1

#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/YxClass.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class Attribute;

// Storage of an attribute's current value.
struct AttributeValue {
    std::any value;
};

// A notification record attached to an attribute.
class NotifyInfo {
    RV_DECLARE_ROOT_CLASS(NotifyInfo)
public:
    virtual ~NotifyInfo() = default;
};

// Marks an attribute whose new value is pending in a cached attribute.
class CachedAttributeInfo : public NotifyInfo {
    RV_DECLARE_CLASS(CachedAttributeInfo)
public:
    explicit CachedAttributeInfo(Attribute* cached) : cached_(cached) {}
    Attribute* getCachedAttribute() const { return cached_; }

private:
    Attribute* cached_;
};

// Records observers' notification records.
class Observer {
public:
    Observer() = default;
    Observer(Observer&&) noexcept = default;
    Observer& operator=(Observer&&) noexcept = default;
    virtual ~Observer() = default;
    NotifyInfo* lookupNotifyInfo(const RV_1_1::YxClass& kind) const;
    void addNotifyInfo(std::unique_ptr<NotifyInfo> info);
    void clearNotifyInfo();

private:
    std::vector<std::unique_ptr<NotifyInfo>> infos_;
};

// A numbered attribute of a host object or of the application interface.
class Attribute : public Observer {
public:
    explicit Attribute(uint32_t number = 0) : number_(number) {}
    uint32_t getNumber() const { return number_; }

    AttributeValue& valueData() { return value_; }
    const AttributeValue& valueData() const { return value_; }

    template <class T>
    void setValue(T value) { value_.value = std::move(value); }

    // Whether the host is in the middle of changing a cached attribute.
    static bool isCachedAttributePending();
    static void setCachedAttributePending(bool pending);

private:
    uint32_t number_;
    AttributeValue value_;
};


// Attributes by number: an inline table for the low numbers and an overflow
// list that starts at a first number. Containers that are model objects are
// reference counted (held by RV_1_1::SmartPtr); others live in their owner.
class AttrContainer : public RV_1_1::RefCounted {
public:
    // Key of an object's class name in its JSON ("Class").
    static const std::string JSON_ATTR_CLASS;

    explicit AttrContainer(uint32_t inlineCount = 0);
    ~AttrContainer() override = default;

    // The container's JSON form (see the README's object forms); nothing
    // for containers without one.
    virtual void toJson(Json::Value& out) const;
    // Creates a new container from a JSON form, below this one when it takes
    // children; the created one in `created`. An UnsupportedError here.
    virtual ErrorPtr createFromJson(const Json::Value& body, RV_1_1::SmartPtr<AttrContainer>& created);
    // Changes the container from a JSON form; all or nothing. An UnsupportedError here.
    virtual ErrorPtr updateFromJson(const Json::Value& body);

    // The attribute with that number, or null.
    Attribute* getAttribute(uint32_t number);
    const Attribute* getAttribute(uint32_t number) const;
    // Calls `visit` for every attribute of both stores, inline ones first.
    void forEachAttribute(const std::function<void(const Attribute&)>& visit) const;
    // Starts the overflow list at `firstNumber` with `count` empty slots.
    void setOverflow(uint32_t firstNumber, uint32_t count);
    // Puts an attribute into the overflow slot of its number (owned by the
    // container), replacing an earlier one; the list grows to take numbers
    // above its end. False without an overflow list, for a null attribute or
    // a number below the list's first number.
    bool setOverflowAttribute(std::unique_ptr<Attribute> attribute);
    // The attribute with that number, created in its store when absent
    // (null when the number has no place in either store).
    Attribute* ensureAttribute(uint32_t number);
    uint32_t inlineCount() const { return static_cast<uint32_t>(inline_.size()); }

private:
    std::vector<Attribute> inline_;
    uint32_t overflowFirst_ = 0;
    std::vector<std::unique_ptr<Attribute>> overflow_;
    bool hasOverflow_ = false;
};

} // namespace Yx

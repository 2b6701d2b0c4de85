/*
 * Implements numbered attributes, the containers that look them up and the notification records
 * attached to them. A container checks its inline table first, where the index is the number, then
 * an overflow list whose slot is the number minus a first number. ensureAttribute joins lookup and
 * creation. The JSON methods here are defaults that write nothing or return an UnsupportedError.
 * The pending flag is a single atomic shared by all attributes.
 */
#include "Host/model/Attributes.h"

#include <atomic>

RV_DEFINE_ROOT_CLASS(Yx::NotifyInfo)
RV_DEFINE_CLASS(Yx::CachedAttributeInfo, Yx::NotifyInfo)

namespace Yx {

namespace {
std::atomic<bool> cachedAttributePending{false};

// Largest overflow list setOverflowAttribute grows to.
constexpr uint32_t kMaxOverflowSlots = 1u << 16;
}

NotifyInfo* Observer::lookupNotifyInfo(const RV_1_1::YxClass& kind) const
{
    // Records are searched in the order they were added, so the first whose class fits `kind`
    // wins; the observer keeps ownership of the result.
    for (const auto& info : infos_)
        if (info && info->getClass().isDerivedFrom(kind))
            return info.get();
    return nullptr;
}

void Observer::addNotifyInfo(std::unique_ptr<NotifyInfo> info)
{
    if (info)
        infos_.push_back(std::move(info));
}

void Observer::clearNotifyInfo()
{
    infos_.clear();
}

bool Attribute::isCachedAttributePending()
{
    return cachedAttributePending.load();
}

void Attribute::setCachedAttributePending(bool pending)
{
    cachedAttributePending.store(pending);
}

AttrContainer::AttrContainer(uint32_t inlineCount)
{
    inline_.reserve(inlineCount);
    for (uint32_t i = 0; i < inlineCount; ++i)
        inline_.emplace_back(i);
}

Attribute* AttrContainer::getAttribute(uint32_t number)
{
    if (number < inline_.size())
        return &inline_[number];
    if (hasOverflow_) {
        const uint32_t slot = number - overflowFirst_; // unsigned: numbers below the first wrap to large
        if (slot < overflow_.size())
            return overflow_[slot].get();
    }
    return nullptr;
}

const Attribute* AttrContainer::getAttribute(uint32_t number) const
{
    return const_cast<AttrContainer*>(this)->getAttribute(number);
}

void AttrContainer::forEachAttribute(const std::function<void(const Attribute&)>& visit) const
{
    for (const Attribute& attribute : inline_)
        visit(attribute);
    for (const auto& attribute : overflow_)
        if (attribute)
            visit(*attribute);
}

void AttrContainer::setOverflow(uint32_t firstNumber, uint32_t count)
{
    // Clearing destroys the attributes held so far, so pointers obtained from the old list become
    // invalid.
    overflow_.clear();
    overflow_.resize(count);
    overflowFirst_ = firstNumber;
    hasOverflow_ = true;
}

bool AttrContainer::setOverflowAttribute(std::unique_ptr<Attribute> attribute)
{
    if (!attribute || !hasOverflow_ || attribute->getNumber() < overflowFirst_)
        return false;
    const uint32_t slot = attribute->getNumber() - overflowFirst_;
    // With first number 10 and an empty list, number 12 gives slot 2 and grows the list to 3
    // slots. Growth ends at 65536 slots, which bounds the memory a single large number can claim.
    if (slot >= overflow_.size()) {
        if (slot >= kMaxOverflowSlots)
            return false;
        overflow_.resize(static_cast<size_t>(slot) + 1);
    }
    // Growing the list moves only the owning pointers, so the other attributes keep their
    // addresses; one already in this slot is destroyed.
    overflow_[slot] = std::move(attribute);
    return true;
}

Attribute* AttrContainer::ensureAttribute(uint32_t number)
{
    if (Attribute* existing = getAttribute(number))
        return existing;
    if (!hasOverflow_ || number < overflowFirst_)
        return nullptr;
    if (!setOverflowAttribute(std::make_unique<Attribute>(number)))
        return nullptr;
    return getAttribute(number);
}

void AttrContainer::toJson(Json::Value& /*out*/) const
{
}

ErrorPtr AttrContainer::createFromJson(const Json::Value& /*body*/, RV_1_1::SmartPtr<AttrContainer>& /*created*/)
{
    return std::make_unique<UnsupportedError>("createFromJson");
}

ErrorPtr AttrContainer::updateFromJson(const Json::Value& /*body*/)
{
    return std::make_unique<UnsupportedError>("updateFromJson");
}

} // namespace Yx

#pragma once

#include <cstdint>
#include <vector>

#include <json/value.h>

#include "Host/base/Math.h"
#include "Host/base/String.h"
#include "Host/model/Attributes.h"

namespace Yx {

// The stored types of numbered attributes (the std::any held by each).
enum class AttrType {
    Int,        // int
    Double,     // double
    Bool,       // bool
    Text,       // RV_1_1::String
    DoubleList, // std::vector<double>
    TextList,   // std::vector<RV_1_1::String>
    Color,      // RV_1_1::Vec3d<float>
};

// One persistent attribute: its number, its stored name and its type.
struct AttrDef {
    uint32_t number;
    const char* name;
    AttrType type;
};

// The attributes of `defs` that hold a value of their type, as a JSON
// object under their names.
Json::Value attributesToJson(const AttrContainer& container, const std::vector<AttrDef>& defs);

// Sets the attributes of `defs` from the members of `json` under their
// names; a member of the wrong type (or an integer outside 32 bits) is
// skipped and the attribute keeps its value. Returns the number skipped.
int attributesFromJson(AttrContainer& container, const std::vector<AttrDef>& defs, const Json::Value& json);

// Sets one attribute's value, creating the attribute where the container allows.
template <class T>
void setAttr(AttrContainer& container, uint32_t number, T value)
{
    if (Attribute* attribute = container.ensureAttribute(number))
        attribute->setValue(std::move(value));
}

// The attribute's value of type T, or T's zero value.
template <class T>
T getAttr(const AttrContainer& container, uint32_t number)
{
    const Attribute* attribute = container.getAttribute(number);
    if (!attribute)
        return T{};
    const T* value = std::any_cast<T>(&attribute->valueData().value);
    return value ? *value : T{};
}

// Copies every attribute value of `source` into `target` (attributes created
// in the target where its store allows).
void copyAttributes(const AttrContainer& source, AttrContainer& target);

} // namespace Yx

/*
 * Converts numbered, dynamically typed attributes to and from a JSON object, guided by a table
 * that gives each number a member name and a type. Both directions check the actual type against
 * the table: saving leaves out what does not match, and loading counts it and keeps the
 * attribute's old value. Copying between containers needs no table, as it takes over the values
 * whatever they hold.
 */
#include "Host/app/AttrTable.h"

#include <limits>

namespace Yx {

namespace {

// The type test comes first because isInt alone also accepts a real number with a whole value,
// such as 3.0. The isInt part then enforces the range: 2147483647 passes, 2147483648 does not.
bool isInt32(const Json::Value& v)
{
    return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt();
}

// The pointer form of any_cast gives null on a mismatch instead of throwing, so an empty or
// differently typed value breaks out of the switch and ends with present set to false. The match
// is exact: an int held by an attribute declared Double is left out, not converted.
Json::Value toJson(const std::any& value, AttrType type, bool& present)
{
    present = true;
    switch (type) {
    case AttrType::Int:
        if (const int* v = std::any_cast<int>(&value))
            return Json::Value(*v);
        break;
    case AttrType::Double:
        if (const double* v = std::any_cast<double>(&value))
            return Json::Value(*v);
        break;
    case AttrType::Bool:
        if (const bool* v = std::any_cast<bool>(&value))
            return Json::Value(*v);
        break;
    case AttrType::Text:
        if (const auto* v = std::any_cast<RV_1_1::String>(&value))
            return Json::Value(v->stringUTF8());
        break;
    case AttrType::DoubleList:
        if (const auto* v = std::any_cast<std::vector<double>>(&value)) {
            Json::Value list(Json::arrayValue);
            for (double d : *v)
                list.append(d);
            return list;
        }
        break;
    case AttrType::TextList:
        if (const auto* v = std::any_cast<std::vector<RV_1_1::String>>(&value)) {
            Json::Value list(Json::arrayValue);
            for (const auto& text : *v)
                list.append(text.stringUTF8());
            return list;
        }
        break;
    case AttrType::Color:
        if (const auto* v = std::any_cast<RV_1_1::Vec3d<float>>(&value)) {
            Json::Value list(Json::arrayValue);
            // Widening float to double is exact, so a component of 0.1f is stored as about
            // 0.100000001 and narrows back to the same float.
            list.append(static_cast<double>(v->x));
            list.append(static_cast<double>(v->y));
            list.append(static_cast<double>(v->z));
            return list;
        }
        break;
    }
    present = false;
    return {};
}

// The typed value of a stored member; false when it has the wrong form.
bool fromJson(const Json::Value& json, AttrType type, std::any& out)
{
    switch (type) {
    case AttrType::Int:
        if (!isInt32(json))
            return false;
        out = json.asInt();
        return true;
    case AttrType::Double:
        // Whole numbers are accepted too, so a stored 5 loads as 5.0 and the attribute still ends
        // up holding a double.
        if (!json.isNumeric())
            return false;
        out = json.asDouble();
        return true;
    case AttrType::Bool:
        if (!json.isBool())
            return false;
        out = json.asBool();
        return true;
    case AttrType::Text:
        if (!json.isString())
            return false;
        out = RV_1_1::String::fromUTF8(json.asString());
        return true;
    case AttrType::DoubleList: {
        if (!json.isArray())
            return false;
        // The list is built aside and moved out only when every item fits, so one bad item rejects
        // the whole list and leaves the output untouched.
        std::vector<double> list;
        for (const auto& item : json) {
            if (!item.isNumeric())
                return false;
            list.push_back(item.asDouble());
        }
        out = std::move(list);
        return true;
    }
    case AttrType::TextList: {
        if (!json.isArray())
            return false;
        std::vector<RV_1_1::String> list;
        for (const auto& item : json) {
            if (!item.isString())
                return false;
            list.push_back(RV_1_1::String::fromUTF8(item.asString()));
        }
        out = std::move(list);
        return true;
    }
    case AttrType::Color: {
        // Exactly three numbers are required: [1, 0.5, 0] loads, while a list with a fourth
        // component is refused.
        if (!json.isArray() || json.size() != 3)
            return false;
        for (const auto& item : json)
            if (!item.isNumeric())
                return false;
        out = RV_1_1::Vec3d<float>{json[0].asFloat(), json[1].asFloat(), json[2].asFloat()};
        return true;
    }
    }
    return false;
}

} // namespace

// Attributes that are missing or of another type get no member at all, not a null one. With
// nothing to save the result is an empty object, which attributesFromJson accepts.
Json::Value attributesToJson(const AttrContainer& container, const std::vector<AttrDef>& defs)
{
    Json::Value out(Json::objectValue);
    for (const AttrDef& def : defs) {
        const Attribute* attribute = container.getAttribute(def.number);
        if (!attribute)
            continue;
        bool present = false;
        Json::Value value = toJson(attribute->valueData().value, def.type, present);
        if (present)
            out[def.name] = std::move(value);
    }
    return out;
}

// A result of 0 does not prove that anything was loaded: input that is not an object and members
// that are absent also count nothing. Members unknown to the table are ignored. For a table with
// an Int "w" and a Text "t", {"w": "x", "t": "y"} sets t, leaves w as it was and returns 1.
int attributesFromJson(AttrContainer& container, const std::vector<AttrDef>& defs, const Json::Value& json)
{
    if (!json.isObject())
        return 0;
    int skipped = 0;
    for (const AttrDef& def : defs) {
        const Json::Value* member = json.find(def.name, def.name + std::char_traits<char>::length(def.name));
        if (!member)
            continue;
        // The value is converted into a local first, so the container is touched only after the
        // type check has passed.
        std::any value;
        if (!fromJson(*member, def.type, value)) {
            ++skipped;
            continue;
        }
        // The container may refuse to create the attribute; the value is then dropped without
        // being counted as skipped.
        if (Attribute* attribute = container.ensureAttribute(def.number))
            attribute->valueData().value = std::move(value);
    }
    return skipped;
}

// Attributes that exist only in the target keep their values, so this merges over the target and
// does not make it an exact copy.
void copyAttributes(const AttrContainer& source, AttrContainer& target)
{
    source.forEachAttribute([&target](const Attribute& attribute) {
        if (Attribute* counterpart = target.ensureAttribute(attribute.getNumber()))
            counterpart->valueData() = attribute.valueData();
    });
}

} // namespace Yx

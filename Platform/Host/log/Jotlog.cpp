/*
 * Builds nested log values in place and renders them as JSON by recursion. append and set first
 * turn an empty message into a container, and leave one of another type unchanged.
 */
#include "Host/log/Jotlog.h"

namespace Jotlog {

void Message::append(Message value)
{
    if (isEmpty())
        value_ = List{};
    if (auto* list = std::get_if<List>(&value_))
        list->push_back(std::move(value));
}

void Message::set(const std::string& name, Message value)
{
    if (isEmpty())
        value_ = Fields{};
    auto* fields = std::get_if<Fields>(&value_);
    if (!fields)
        return;
    // The linear scan keeps names unique and a replaced field in its place: setting a to 3 in {a:
    // 1, b: 2} gives {a: 3, b: 2}.
    for (auto& field : *fields) {
        if (field.first == name) {
            field.second = std::move(value);
            return;
        }
    }
    fields->emplace_back(name, std::move(value));
}

const Message* Message::find(const std::string& name) const
{
    const auto* fields = std::get_if<Fields>(&value_);
    if (!fields)
        return nullptr;
    for (const auto& field : *fields)
        if (field.first == name)
            return &field.second;
    return nullptr;
}

Json::Value Message::toJson() const
{
    if (isString())
        return Json::Value(asString());
    if (isInt())
        return Json::Value(static_cast<Json::Int64>(asInt()));
    if (isDouble())
        return Json::Value(asDouble());
    if (isBool())
        return Json::Value(asBool());
    if (isList()) {
        // The explicit type makes a list without items render as [] rather than null.
        Json::Value array(Json::arrayValue);
        for (const auto& item : asList())
            array.append(item.toJson());
        return array;
    }
    if (isMap()) {
        // jsoncpp keeps object members sorted by name; the field order is
        // the record's own and shows in the host's log text.
        Json::Value object(Json::objectValue);
        // If map() was given a name twice, the last value wins here, while find returns the first.
        for (const auto& field : asMap())
            object[field.first] = field.second.toJson();
        return object;
    }
    return Json::Value();
}

} // namespace Jotlog

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <json/value.h>

namespace Jotlog {

// A structured log value: empty, string, 64-bit integer, double, boolean,
// list, or a map of named fields (kept in insertion order).
class Message {
public:
    using List = std::vector<Message>;
    using Fields = std::vector<std::pair<std::string, Message>>;

    Message() = default;                       // empty
    Message(const char* text) : value_(std::string(text)) {}
    Message(std::string text) : value_(std::move(text)) {}
    Message(int64_t number) : value_(number) {}
    Message(int number) : value_(static_cast<int64_t>(number)) {}
    Message(double number) : value_(number) {}
    Message(bool flag) : value_(flag) {}
    static Message list() { Message m; m.value_ = List{}; return m; }
    static Message map() { Message m; m.value_ = Fields{}; return m; }
    // A map of the given fields in their order; their names must differ
    // (nothing is looked up, unlike set, so building it takes linear time).
    static Message map(Fields fields) { Message m; m.value_ = std::move(fields); return m; }

    bool isEmpty() const { return std::holds_alternative<std::monostate>(value_); }
    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isInt() const { return std::holds_alternative<int64_t>(value_); }
    bool isDouble() const { return std::holds_alternative<double>(value_); }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    bool isList() const { return std::holds_alternative<List>(value_); }
    bool isMap() const { return std::holds_alternative<Fields>(value_); }

    const std::string& asString() const { return std::get<std::string>(value_); }
    int64_t asInt() const { return std::get<int64_t>(value_); }
    double asDouble() const { return std::get<double>(value_); }
    bool asBool() const { return std::get<bool>(value_); }
    const List& asList() const { return std::get<List>(value_); }
    const Fields& asMap() const { return std::get<Fields>(value_); }

    // Appends to a list (an empty message becomes a list).
    void append(Message value);
    // Sets a named field of a map (an empty message becomes a map); an
    // existing field of that name is replaced in place.
    void set(const std::string& name, Message value);
    // The field of that name, or null.
    const Message* find(const std::string& name) const;

    // JSON rendering (empty → null, map → object in field order).
    Json::Value toJson() const;

private:
    std::variant<std::monostate, std::string, int64_t, double, bool, List, Fields> value_;
};

} // namespace Jotlog

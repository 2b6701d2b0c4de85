#pragma once

// The members of an object's JSON form, written once per class
// (Object::writeForm) into either a Json::Value or JSON text: the text
// writer lets long lists go out without building a value per object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <json/value.h>

#include "Host/base/String.h"
#include "Host/base/Uuid.h"

namespace Yx {

class ObjectForm {
public:
    virtual ~ObjectForm() = default;
    virtual void text(const char* key, std::string_view utf8) = 0;
    virtual void text(const char* key, const RV_1_1::String& value) = 0;
    // A uuid's text; null for a null pointer.
    virtual void uuid(const char* key, const Uuid* id) = 0;
    virtual void number(const char* key, double value) = 0;
    virtual void count(const char* key, uint64_t value) = 0;
    virtual void flag(const char* key, bool value) = 0;
    virtual void numbers(const char* key, const double* values, size_t n) = 0;
};

// Writes the members into a JSON object value.
class JsonValueForm : public ObjectForm {
public:
    explicit JsonValueForm(Json::Value& out) : out_(out) {}
    void text(const char* key, std::string_view utf8) override;
    void text(const char* key, const RV_1_1::String& value) override;
    void uuid(const char* key, const Uuid* id) override;
    void number(const char* key, double value) override;
    void count(const char* key, uint64_t value) override;
    void flag(const char* key, bool value) override;
    void numbers(const char* key, const double* values, size_t n) override;

private:
    Json::Value& out_;
};

// Appends the members as JSON text ("key":value, comma separated) to a
// string; the caller writes the braces. Texts are UTF-8 with the escapes
// JSON needs; numbers as jsoncpp writes them.
class JsonTextForm : public ObjectForm {
public:
    explicit JsonTextForm(std::string& out) : out_(out) {}
    void text(const char* key, std::string_view utf8) override;
    void text(const char* key, const RV_1_1::String& value) override;
    void uuid(const char* key, const Uuid* id) override;
    void number(const char* key, double value) override;
    void count(const char* key, uint64_t value) override;
    void flag(const char* key, bool value) override;
    void numbers(const char* key, const double* values, size_t n) override;

    // A quoted, escaped JSON string.
    static void appendQuoted(std::string& out, std::string_view utf8);
    // The same for a host string (plain ASCII goes in without a UTF-8 copy).
    static void appendQuoted(std::string& out, const RV_1_1::String& value);

private:
    void key(const char* name);
    void appendNumber(double value);

    std::string& out_;
    bool first_ = true;
};

} // namespace Yx

/*
 * Turns object members into JSON in two ways behind one interface: as entries of a Json::Value, or
 * as text appended straight to a string. The text form writes key and comma first and then the
 * value, so a value must follow directly after key(). Both forms hold only a reference to their
 * output, which has to outlive them.
 */
#include "Host/model/ObjectForm.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <json/writer.h>

namespace Yx {

namespace {

// The quoted 36-character text of a uuid, written without allocating.
void appendQuotedUuid(std::string& out, const Uuid& id)
{
    static const char hex[] = "0123456789abcdef";
    // 36 characters plus two quotes, with no terminator; hence the append by size below.
    char buffer[38];
    buffer[0] = '"';
    buffer[37] = '"';
    size_t pos = 1;
    const auto& bytes = id.bytes();
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            buffer[pos++] = '-';
        buffer[pos++] = hex[bytes[i] >> 4];
        buffer[pos++] = hex[bytes[i] & 0xF];
    }
    out.append(buffer, sizeof buffer);
}

} // namespace

// ---- Json::Value ------------------------------------------------------------------

void JsonValueForm::text(const char* key, std::string_view utf8)
{
    // A string_view need not end in a zero byte, so both ends are passed.
    out_[key] = Json::Value(utf8.data(), utf8.data() + utf8.size());
}

void JsonValueForm::text(const char* key, const RV_1_1::String& value)
{
    out_[key] = value.stringUTF8();
}

void JsonValueForm::uuid(const char* key, const Uuid* id)
{
    // A null pointer still writes the key, with a JSON null as its value.
    out_[key] = id ? Json::Value(id->str()) : Json::Value();
}

void JsonValueForm::number(const char* key, double value)
{
    out_[key] = value;
}

void JsonValueForm::count(const char* key, uint64_t value)
{
    out_[key] = Json::UInt64(value);
}

void JsonValueForm::flag(const char* key, bool value)
{
    out_[key] = value;
}

void JsonValueForm::numbers(const char* key, const double* values, size_t n)
{
    Json::Value list(Json::arrayValue);
    for (size_t i = 0; i < n; ++i)
        list.append(values[i]);
    out_[key] = std::move(list);
}

// ---- Text -------------------------------------------------------------------------

void JsonTextForm::appendQuoted(std::string& out, std::string_view utf8)
{
    out.push_back('"');
    size_t plain = 0; // start of the run of characters that need no escape
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
        // control characters.
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Copies the run before the special character, then skips that character. For a"b the run
        // "a" goes out, then the escaped quote, and plain moves to 2 so that "b" follows after the
        // loop.
        out.append(utf8.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
        }
    }
    out.append(utf8.data() + plain, utf8.size() - plain);
    out.push_back('"');
}

void JsonTextForm::key(const char* name)
{
    if (!first_)
        out_.push_back(',');
    // Never set back to true, so each JSON object needs a form of its own.
    first_ = false;
    out_.push_back('"');
    out_ += name; // keys are the forms' own constants: nothing to escape
    out_ += "\":";
}

void JsonTextForm::appendNumber(double value)
{
    out_ += Json::valueToString(value);
}

void JsonTextForm::text(const char* name, std::string_view utf8)
{
    key(name);
    appendQuoted(out_, utf8);
}

void JsonTextForm::appendQuoted(std::string& out, const RV_1_1::String& value)
{
    // Most texts are plain ASCII: those go straight in, without a UTF-8 copy.
    const std::wstring& wide = value.wstr();
    // The whole text is checked before anything is written, so the switch to the UTF-8 path leaves
    // no half-written string behind.
    for (wchar_t c : wide)
        if (c < 0x20 || c >= 0x7F || c == L'"' || c == L'\\')
            return appendQuoted(out, value.stringUTF8());
    const size_t start = out.size();
    out.resize(start + wide.size() + 2);
    char* p = &out[start];
    *p++ = '"';
    // The check above leaves only characters from 0x20 to 0x7E, so the narrowing loses nothing.
    for (wchar_t c : wide)
        *p++ = static_cast<char>(c);
    *p = '"';
}

void JsonTextForm::text(const char* name, const RV_1_1::String& value)
{
    key(name);
    appendQuoted(out_, value);
}

void JsonTextForm::uuid(const char* name, const Uuid* id)
{
    key(name);
    if (id)
        appendQuotedUuid(out_, *id);
    else
        out_ += "null";
}

void JsonTextForm::number(const char* name, double value)
{
    key(name);
    appendNumber(value);
}

void JsonTextForm::count(const char* name, uint64_t value)
{
    key(name);
    // Written as an integer, not through appendNumber: a double would round counts above 2^53.
    out_ += std::to_string(value);
}

void JsonTextForm::flag(const char* name, bool value)
{
    key(name);
    out_ += value ? "true" : "false";
}

void JsonTextForm::numbers(const char* name, const double* values, size_t n)
{
    key(name);
    out_.push_back('[');
    for (size_t i = 0; i < n; ++i) {
        // The comma goes before every value but the first, so n = 0 gives [].
        if (i)
            out_.push_back(',');
        appendNumber(values[i]);
    }
    out_.push_back(']');
}

} // namespace Yx

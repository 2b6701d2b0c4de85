// The settings object as the JSON text of a reply, written while the
// settings are read.
#include "Servex/shell/SettingsService.h"

#include <algorithm>
#include <any>
#include <string_view>

#include "Host/model/ObjectForm.h"
#include "Servex/shell/JsonText.h"
#include "Servex/shell/SettingsParts.h"

namespace Yx {

using S = SettingsService;
using RV_1_1::String;
using namespace SettingsParts;

namespace {

// Writes each value's JSON text as it is read; finish() joins them into one
// object with the keys in byte order, as a JSON object value writes them.
// Its buffers are the thread's own and kept for its next reply.
class TextSink : public SettingsSink {
public:
    // Binds to the thread's buffers and empties them, which keeps the capacity grown by earlier
    // replies. Two sinks alive on one thread would share the same text, so one must be finished
    // before the next is built.
    TextSink() : buffer_(scratch()), entries_(scratchEntries())
    {
        buffer_.clear();
        entries_.clear();
    }

    // As in the other single-value methods, begin() writes the key, the value's JSON text follows,
    // and end() records where both lie. Key "ab" with true on an empty buffer leaves "abtrue" and
    // the entry {0, 2, 6}.
    void flag(const String& key, bool value) override
    {
        begin(key);
        JsonText::appendBool(buffer_, value);
        end();
    }
    void integer(const String& key, int value) override
    {
        begin(key);
        JsonText::appendInteger(buffer_, value);
        end();
    }
    void number(const String& key, double value) override
    {
        begin(key);
        JsonText::appendNumber(buffer_, value);
        end();
    }
    void text(const String& key, const String& value) override
    {
        begin(key);
        JsonTextForm::appendQuoted(buffer_, value);
        end();
    }
    void utf8(const String& key, const std::string& value) override
    {
        begin(key);
        JsonTextForm::appendQuoted(buffer_, value);
        end();
    }
    void numbers(const String& key, const std::vector<double>& values) override
    {
        begin(key);
        appendNumbers(values);
        end();
    }
    void texts(const String& key, const std::vector<String>& values) override
    {
        begin(key);
        appendTexts(values);
        end();
    }
    void integers(const String& key, const std::vector<int>& values) override
    {
        begin(key);
        // The comma goes before every element but the first, so {3, 5} gives [3,5] and an empty
        // list gives [].
        buffer_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                buffer_ += ',';
            JsonText::appendInteger(buffer_, values[i]);
        }
        buffer_ += ']';
        end();
    }
    void triple(const String& key, const V3& c) override
    {
        begin(key);
        appendTriple(c);
        end();
    }
    void attributes(const AttrContainer& container, const std::vector<AttrDef>& defs) override
    {
        // Works without begin() and end(), since whether a value can be written is known only
        // after the key is in the buffer, and the key must then be taken out again.
        for (const AttrDef& def : defs) {
            const Attribute* attribute = container.getAttribute(def.number);
            if (!attribute)
                continue;
            const std::any& value = attribute->valueData().value;
            const size_t keyStart = buffer_.size();
            buffer_ += def.name;
            const size_t valueStart = buffer_.size();
            bool present = true;
            // The pointer form of any_cast gives null on another type instead of throwing. The
            // match is exact: an int held under a Double definition is not converted, the
            // attribute is left out.
            switch (def.type) {
            case AttrType::Int:
                if (const int* v = std::any_cast<int>(&value))
                    JsonText::appendInteger(buffer_, *v);
                else
                    present = false;
                break;
            case AttrType::Double:
                if (const double* v = std::any_cast<double>(&value))
                    JsonText::appendNumber(buffer_, *v);
                else
                    present = false;
                break;
            case AttrType::Bool:
                if (const bool* v = std::any_cast<bool>(&value))
                    JsonText::appendBool(buffer_, *v);
                else
                    present = false;
                break;
            case AttrType::Text:
                if (const auto* v = std::any_cast<String>(&value))
                    JsonTextForm::appendQuoted(buffer_, *v);
                else
                    present = false;
                break;
            case AttrType::DoubleList:
                if (const auto* v = std::any_cast<std::vector<double>>(&value))
                    appendNumbers(*v);
                else
                    present = false;
                break;
            case AttrType::TextList:
                if (const auto* v = std::any_cast<std::vector<String>>(&value))
                    appendTexts(*v);
                else
                    present = false;
                break;
            case AttrType::Color:
                if (const auto* v = std::any_cast<V3>(&value))
                    appendTriple(*v);
                else
                    present = false;
                break;
            }
            // Cutting the buffer back to keyStart removes the key of a value that was not written,
            // so no stray text stays between entries.
            if (present)
                entries_.push_back({keyStart, valueStart, buffer_.size()});
            else
                buffer_.resize(keyStart);
        }
    }

    // The object's text.
    void finish(std::vector<uint8_t>& out)
    {
        // Sorted by key; of equal keys the one put last stays.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [this](const Entry& a, const Entry& b) { return key(a) < key(b); });
        // The pieces are copied in sorted order into a second buffer. buffer_ must not change
        // meanwhile, because the keys compared here are views into it.
        std::string& joined = scratchJoined();
        joined.clear();
        joined += '{';
        bool first = true;
        for (size_t i = 0; i < entries_.size(); ++i) {
            // Equal keys are neighbours after the sort, in the order they were put, so skipping
            // all but the last keeps the later value. Putting a=1, b=2, a=3 sorts to a=1, a=3, b=2
            // and gives {"a":3,"b":2}.
            if (i + 1 < entries_.size() && key(entries_[i]) == key(entries_[i + 1]))
                continue;
            // The index can't decide about the comma, as entry 0 may itself have been skipped as a
            // duplicate.
            if (!first)
                joined += ',';
            first = false;
            JsonTextForm::appendQuoted(joined, key(entries_[i]));
            joined += ':';
            joined.append(buffer_, entries_[i].valueStart, entries_[i].valueEnd - entries_[i].valueStart);
        }
        joined += '}';
        out.assign(joined.begin(), joined.end());
    }

private:
    // Offsets into buffer_, not pointers, because the buffer may move as it grows. The key ends
    // where the value starts, with no separator between them.
    struct Entry {
        size_t keyStart, valueStart, valueEnd;
    };

    // One buffer per thread lets replies on different threads be written at once without a lock.
    static std::string& scratch()
    {
        thread_local std::string buffer;
        return buffer;
    }
    static std::string& scratchJoined()
    {
        thread_local std::string buffer;
        return buffer;
    }
    static std::vector<Entry>& scratchEntries()
    {
        thread_local std::vector<Entry> entries;
        return entries;
    }

    // The view holds only until buffer_ next grows or is cleared, so finish() uses it after the
    // last value has been written.
    std::string_view key(const Entry& e) const
    {
        return std::string_view(buffer_).substr(e.keyStart, e.valueStart - e.keyStart);
    }

    // The key's raw UTF-8 text goes before the value; it is escaped when joined.
    void begin(const String& key)
    {
        // start_ and valueStart_ hold a single open entry, so each begin() needs its end() before
        // the next begin().
        start_ = buffer_.size();
        const std::wstring& wide = key.wstr();
        bool ascii = true;
        // The cast makes a negative wchar_t a large number, so it fails the test too. Characters
        // below 0x80 are the same single byte in UTF-8 and can be copied one by one, which spares
        // the temporary string of stringUTF8().
        for (wchar_t c : wide)
            ascii = ascii && static_cast<unsigned long>(c) < 0x80;
        if (ascii)
            for (wchar_t c : wide)
                buffer_ += static_cast<char>(c);
        else
            buffer_ += key.stringUTF8();
        valueStart_ = buffer_.size();
    }
    void end() { entries_.push_back({start_, valueStart_, buffer_.size()}); }

    void appendNumbers(const std::vector<double>& values)
    {
        buffer_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                buffer_ += ',';
            JsonText::appendNumber(buffer_, values[i]);
        }
        buffer_ += ']';
    }
    void appendTexts(const std::vector<String>& values)
    {
        buffer_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                buffer_ += ',';
            JsonTextForm::appendQuoted(buffer_, values[i]);
        }
        buffer_ += ']';
    }
        void appendTriple(const V3& c)
    {
        buffer_ += '[';
        // The floats are widened before they are written, so a component of 0.1f is passed on as
        // about 0.100000001.
        JsonText::appendNumber(buffer_, static_cast<double>(c.x));
        buffer_ += ',';
        JsonText::appendNumber(buffer_, static_cast<double>(c.y));
        buffer_ += ',';
        JsonText::appendNumber(buffer_, static_cast<double>(c.z));
        buffer_ += ']';
    }

    std::string& buffer_;
    std::vector<Entry>& entries_;
    size_t start_ = 0;
    size_t valueStart_ = 0;
};

} // namespace

// ---- The settings object as JSON text --------------------------------------

std::unique_ptr<IError> S::getSettingsJson(std::vector<uint8_t>& json) const
{
    TextSink sink;
    // A null source reads the live application. On an error the caller's json is left untouched,
    // since finish() is what fills it.
    if (auto error = readSettings(sink, nullptr))
        return error;
    sink.finish(json);
    return nullptr;
}

} // namespace Yx

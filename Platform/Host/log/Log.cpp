#include "Host/log/Log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "Host/base/Json.h"

namespace Yx {

YxLogLevel YxLogger::stringToLevel(const std::string& text)
{
    if (text == "Fatal")
        return YxLogLevel::Fatal;
    if (text == "Error")
        return YxLogLevel::Error;
    if (text == "Warning")
        return YxLogLevel::Warning;
    if (text == "Info")
        return YxLogLevel::Info;
    if (text == "Debug")
        return YxLogLevel::Debug;
    if (text == "Trace")
        return YxLogLevel::Trace;
    return YxLogLevel::Info;
}

std::string YxLogger::levelToString(int level)
{
    switch (level) {
    case static_cast<int>(YxLogLevel::Fatal): return "Fatal";
    case static_cast<int>(YxLogLevel::Error): return "Error";
    case static_cast<int>(YxLogLevel::Warning): return "Warning";
    case static_cast<int>(YxLogLevel::Info): return "Info";
    case static_cast<int>(YxLogLevel::Debug): return "Debug";
    case static_cast<int>(YxLogLevel::Trace): return "Trace";
    default:
        // Levels between the named ones (request logging uses 2) show their
        // number rather than borrowing a neighbour's name.
        return "L" + std::to_string(level);
    }
}

void YxLogger::uploadUsedFeatures(const std::string& projectUuid)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uploaded_.push_back(projectUuid);
    }
    LogEntry entry;
    entry.level = 8;
    entry.text = "Used features recorded for project " + projectUuid;
    entry.sourceFile = __FILE__;
    entry.line = __LINE__;
    entry.function = __func__;
    Log::instance().write(std::move(entry));
}

std::vector<std::string> YxLogger::uploadedProjects() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return uploaded_;
}

void YxLogger::featureUsed(int feature)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++features_[feature];
}

std::map<int, int> YxLogger::usedFeatures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return features_;
}

// ---- Cutting entries to size ----------------------------------------------

namespace {

using Jotlog::Message;

// The compact JSON text of a leaf value.
std::string leafJson(const Message& value)
{
    const std::vector<uint8_t> text = JsonToVector(value.toJson(), false);
    return std::string(text.begin(), text.end());
}

// The length of the longest prefix of text of at most limit bytes that does
// not end inside a UTF-8 sequence.
size_t utf8Prefix(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

// text cut at limit bytes, followed by a marker naming its whole size.
std::string cutText(const std::string& text, size_t limit, const std::string& wholeSize)
{
    return text.substr(0, utf8Prefix(text, limit)) + "...[cut, " + wholeSize + " in all]";
}

std::string cutString(const std::string& text, size_t limit)
{
    return cutText(text, limit, std::to_string(text.size()) + " bytes");
}

// About the length of the compact JSON text of value (string escapes are not
// counted); stops counting once it passes stop.
size_t jsonSize(const Message& value, size_t stop)
{
    if (value.isString())
        return value.asString().size() + 2;
    if (value.isList()) {
        size_t size = 2;
        for (const Message& item : value.asList()) {
            size += jsonSize(item, stop) + 1;
            if (size > stop)
                break;
        }
        return size;
    }
    if (value.isMap()) {
        size_t size = 2;
        for (const auto& field : value.asMap()) {
            size += field.first.size() + 4 + jsonSize(field.second, stop);
            if (size > stop)
                break;
        }
        return size;
    }
    if (value.isInt())
        return std::to_string(value.asInt()).size();
    return value.isDouble() ? 24 : 5; // a real; a boolean or null
}

// Appends the compact JSON text of value to out, stopping soon after out
// holds more than limit bytes.
void appendJson(const Message& value, std::string& out, size_t limit)
{
    if (value.isList() || value.isMap()) {
        out.push_back(value.isList() ? '[' : '{');
        bool first = true;
        auto item = [&](const std::string* name, const Message& element) {
            if (!first)
                out.push_back(',');
            first = false;
            if (name)
                out += leafJson(Message(name->substr(0, utf8Prefix(*name, limit + 1)))) + ":";
            appendJson(element, out, limit);
        };
        if (value.isList()) {
            for (const Message& element : value.asList()) {
                if (out.size() > limit)
                    return;
                item(nullptr, element);
            }
        } else {
            for (const auto& field : value.asMap()) {
                if (out.size() > limit)
                    return;
                item(&field.first, field.second);
            }
        }
        out.push_back(value.isList() ? ']' : '}');
        return;
    }
    if (value.isString() && value.asString().size() > limit) {
        const std::string& text = value.asString();
        out += leafJson(Message(text.substr(0, utf8Prefix(text, limit + 1))));
        return;
    }
    out += leafJson(value);
}

// value, or when its text is longer than limit a string of its cut text
// (a string value is cut itself; any other value as its JSON text).
Message clipValue(const Message& value, size_t limit)
{
    if (value.isString())
        return value.asString().size() > limit ? Message(cutString(value.asString(), limit)) : value;
    std::string text;
    appendJson(value, text, limit);
    if (text.size() <= limit)
        return value; // written out in full: it fits
    return Message(cutText(text, limit, "more than " + std::to_string(limit) + " bytes"));
}

bool needsClip(const Message& record)
{
    if (!record.isMap())
        return jsonSize(record, LOG_FIELD_BYTES) > LOG_FIELD_BYTES;
    size_t total = 0;
    for (const auto& field : record.asMap()) {
        const size_t size = jsonSize(field.second, LOG_FIELD_BYTES);
        if (field.first.size() > LOG_FIELD_BYTES || size > LOG_FIELD_BYTES)
            return true;
        total += field.first.size() + 4 + size;
        if (total > LOG_RECORD_BYTES)
            return true;
    }
    return false;
}

} // namespace

void clipLogEntry(LogEntry& entry)
{
    if (entry.text.size() > LOG_FIELD_BYTES)
        entry.text = cutString(entry.text, LOG_FIELD_BYTES);
    if (!entry.record || !needsClip(*entry.record))
        return;
    const Message& record = *entry.record;
    if (!record.isMap()) {
        entry.record = clipValue(record, LOG_FIELD_BYTES);
        return;
    }
    Message::Fields clipped;
    size_t total = 0;
    size_t left = record.asMap().size();
    for (const auto& [name, value] : record.asMap()) {
        const std::string shortName = name.size() > LOG_FIELD_BYTES ? cutString(name, LOG_FIELD_BYTES) : name;
        Message kept = clipValue(value, LOG_FIELD_BYTES);
        total += shortName.size() + 4 + jsonSize(kept, LOG_RECORD_BYTES);
        if (total > LOG_RECORD_BYTES)
            break;
        clipped.emplace_back(shortName, std::move(kept));
        --left;
    }
    if (left > 0)
        clipped.emplace_back("...", Message(std::to_string(left) + " more fields cut"));
    entry.record = Message::map(std::move(clipped));
}

// ---- Memory sink ------------------------------------------------------------

namespace {

// Heap bytes of a string (none while it fits the string's own buffer), with
// the allocator's bookkeeping.
size_t heapBytes(const std::string& text)
{
    return text.capacity() > 15 ? text.capacity() + 1 + 16 : 0;
}

size_t messageBytes(const Message& value)
{
    size_t bytes = sizeof(Message);
    if (value.isString()) {
        bytes += heapBytes(value.asString());
    } else if (value.isList()) {
        bytes += 16;
        for (const Message& item : value.asList())
            bytes += messageBytes(item);
    } else if (value.isMap()) {
        bytes += 16;
        for (const auto& field : value.asMap())
            bytes += sizeof(field) - sizeof(Message) + heapBytes(field.first) + messageBytes(field.second);
    }
    return bytes;
}

} // namespace

size_t MemoryLogSink::entryBytes(const LogEntry& entry)
{
    return sizeof(Kept) + heapBytes(entry.text) + heapBytes(entry.sourceFile) + heapBytes(entry.function) +
           (entry.record ? messageBytes(*entry.record) : 0);
}

void MemoryLogSink::write(const LogEntry& entry)
{
    Kept kept{entry, 0};
    kept.bytes = entryBytes(kept.entry);
    if (kept.bytes > byteBudget_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + kept.bytes > byteBudget_)) {
        bytes_ -= entries_.front().bytes;
        entries_.pop_front();
    }
    bytes_ += kept.bytes;
    entries_.push_back(std::move(kept));
}

std::vector<LogEntry> MemoryLogSink::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogEntry> copy;
    copy.reserve(entries_.size());
    for (const Kept& kept : entries_)
        copy.push_back(kept.entry);
    return copy;
}

void MemoryLogSink::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    bytes_ = 0;
}

size_t MemoryLogSink::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

// ---- Stream sink ------------------------------------------------------------

namespace {

// Appends text with its control characters escaped, so that an entry stays
// on its line and nothing in it reaches a terminal as a control sequence.
// Plain text has line breaks, tabs, backslashes, the other C0 controls, DEL
// and the C1 controls (as UTF-8) escaped. JSON text only needs DEL and C1 as
// \u escapes: the JSON writer escapes the rest itself, and these can only
// stand inside JSON strings, where such an escape is valid.
void appendEscaped(std::string& out, const char* text, size_t size, bool json)
{
    char code[8];
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < size ? static_cast<unsigned char>(text[i + 1]) : 0;
        const char* named = json ? nullptr
                            : c == '\n' ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                            : c == '\\' ? "\\\\"
                                        : nullptr;
        if (named) {
            out += named;
        } else if ((c < 0x20 && !json) || c == 0x7F) {
            std::snprintf(code, sizeof code, json ? "\\u%04x" : "\\x%02x", c);
            out += code;
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(code, sizeof code, "\\u%04x", next);
            out += code;
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// Whether text stands in a JSON string as it is: printable ASCII other than
// the quote and the backslash.
bool plainJsonText(const std::string& text)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// Appends the compact JSON text of a record of a few fields with plain
// strings or integers (a request's record, for one) exactly as the JSON
// writer gives it, members in the byte order of their names, without
// building a JSON value on the way. False, with out unchanged, for any other
// record.
bool appendPlainRecord(const Message& record, std::string& out)
{
    using Field = std::pair<std::string, Message>;
    constexpr size_t kMaxFields = 16;
    if (!record.isMap() || record.asMap().size() > kMaxFields)
        return false;
    std::array<const Field*, kMaxFields> order;
    size_t count = 0;
    for (const Field& field : record.asMap()) {
        const Message& value = field.second;
        if (!plainJsonText(field.first) || !(value.isInt() || (value.isString() && plainJsonText(value.asString()))))
            return false;
        order[count++] = &field;
    }
    std::sort(order.begin(), order.begin() + count, [](const Field* a, const Field* b) { return a->first < b->first; });
    for (size_t i = 1; i < count; ++i)
        if (order[i - 1]->first == order[i]->first)
            return false; // the JSON object keeps one of them
    out.push_back('{');
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            out.push_back(',');
        out.push_back('"');
        out += order[i]->first;
        out += "\":";
        const Message& value = order[i]->second;
        if (value.isInt()) {
            out += std::to_string(value.asInt());
        } else {
            out.push_back('"');
            out += value.asString();
            out.push_back('"');
        }
    }
    out.push_back('}');
    return true;
}

spdlog::level::level_enum fileLevel(int level)
{
    if (level <= static_cast<int>(YxLogLevel::Fatal))
        return spdlog::level::critical;
    if (level <= static_cast<int>(YxLogLevel::Error))
        return spdlog::level::err;
    if (level <= static_cast<int>(YxLogLevel::Warning))
        return spdlog::level::warn;
    if (level <= static_cast<int>(YxLogLevel::Info))
        return spdlog::level::info;
    if (level <= static_cast<int>(YxLogLevel::Debug))
        return spdlog::level::debug;
    return spdlog::level::trace;
}

} // namespace

struct StreamLogSink::Impl {
    std::shared_ptr<spdlog::logger> logger;
};

StreamLogSink::StreamLogSink(const std::string& path, uint64_t maxFileBytes, size_t filesKept)
    : impl_(std::make_unique<Impl>())
{
    spdlog::sink_ptr sink;
    if (!path.empty()) {
        try {
            sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                path, static_cast<size_t>(std::max<uint64_t>(maxFileBytes, 1)), filesKept);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "log: cannot open %s for writing (%s); logging to stderr\n", path.c_str(), e.what());
        }
    }
    if (!sink)
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();

    // Each sink has a logger of its own in the library's registry, whose
    // flusher thread flushes every registered logger once a second.
    static std::atomic<unsigned> counter{0};
    impl_->logger = std::make_shared<spdlog::logger>("host-log-" + std::to_string(++counter), std::move(sink));
    impl_->logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc));
    impl_->logger->set_level(spdlog::level::trace);
    impl_->logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(impl_->logger);
    static std::once_flag flusher;
    std::call_once(flusher, [] { spdlog::flush_every(std::chrono::seconds(1)); });
}

StreamLogSink::~StreamLogSink()
{
    spdlog::drop(impl_->logger->name());
    impl_->logger->flush();
}

void StreamLogSink::flush()
{
    impl_->logger->flush();
}

void StreamLogSink::write(const LogEntry& entry)
{
    std::string line = YxLogger::levelToString(entry.level);
    line.push_back(' ');
    appendEscaped(line, entry.text.data(), entry.text.size(), false);
    if (entry.record) {
        line.push_back(' ');
        // A plain record has nothing to escape.
        if (!appendPlainRecord(*entry.record, line)) {
            const std::vector<uint8_t> json = JsonToVector(entry.record->toJson(), false);
            appendEscaped(line, reinterpret_cast<const char*>(json.data()), json.size(), true);
        }
    }
    impl_->logger->log(fileLevel(entry.level), spdlog::string_view_t(line));
}

Log& Log::instance()
{
    // Never destroyed: threads may still log while the process exits.
    static Log* log = new Log;
    return *log;
}

void Log::addSink(std::shared_ptr<LogSink> sink)
{
    if (!sink)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<SinkList>(*sinks_);
    next->push_back(std::move(sink));
    sinks_ = std::move(next);
}

void Log::removeSink(const std::shared_ptr<LogSink>& sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<SinkList>(*sinks_);
    next->erase(std::remove(next->begin(), next->end(), sink), next->end());
    sinks_ = std::move(next);
}

void Log::setMaxLevel(int level)
{
    maxLevel_.store(level);
}

void Log::write(LogEntry entry)
{
    if (entry.level > maxLevel_.load())
        return;
    clipLogEntry(entry);
    std::shared_ptr<const SinkList> sinks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sinks = sinks_;
    }
    for (const auto& sink : *sinks)
        sink->write(entry);
}

} // namespace Yx

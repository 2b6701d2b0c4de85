#include "Host/log/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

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

void MemoryLogSink::write(const LogEntry& entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= capacity_)
        entries_.pop_front();
    entries_.push_back(entry);
}

std::vector<LogEntry> MemoryLogSink::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<LogEntry>(entries_.begin(), entries_.end());
}

void MemoryLogSink::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

StreamLogSink::StreamLogSink(const std::string& path) : file_(stderr), owned_(false)
{
    if (path.empty())
        return;
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        file_ = f;
        owned_ = true;
    } else {
        std::fprintf(stderr, "log: cannot open %s for writing; logging to stderr\n", path.c_str());
    }
}

StreamLogSink::~StreamLogSink()
{
    if (owned_)
        std::fclose(file_);
}

void StreamLogSink::write(const LogEntry& entry)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    // One line per entry: line breaks inside the text are written as "\n".
    std::string text;
    text.reserve(entry.text.size());
    for (char c : entry.text) {
        if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else
            text.push_back(c);
    }
    std::string line = std::string(stamp) + "." + (millis < 100 ? (millis < 10 ? "00" : "0") : "") +
                       std::to_string(millis) + "Z " + YxLogger::levelToString(entry.level) + " " + text;
    if (entry.record) {
        const std::vector<uint8_t> json = JsonToVector(entry.record->toJson(), false);
        line.push_back(' ');
        line.append(json.begin(), json.end());
    }
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushing every line costs a system call per request; warnings and
    // errors are flushed at once, everything else at least once a second.
    if (entry.level <= static_cast<int>(YxLogLevel::Warning) || now - lastFlush_ >= std::chrono::seconds(1)) {
        std::fflush(file_);
        lastFlush_ = now;
    }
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
    std::shared_ptr<const SinkList> sinks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sinks = sinks_;
    }
    for (const auto& sink : *sinks)
        sink->write(entry);
}

} // namespace Yx

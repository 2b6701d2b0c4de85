#pragma once

#include <cstdio>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Host/log/Jotlog.h"

namespace Yx {

// Levels of the structured log.
enum class YxLogLevel : int {
    Fatal = 0,
    Error = 1,
    Warning = 3,
    Info = 5,
    Debug = 8,
    Trace = 9,
};

class YxLogger {
public:
    // Records the features used with a project (by its uuid text) for the
    // usage report; here it is written to the log at level 8 and kept.
    void uploadUsedFeatures(const std::string& projectUuid);
    std::vector<std::string> uploadedProjects() const;

    // "Fatal", "Error", "Warning", "Info", "Debug", "Trace" (exact); Info for anything else.
    static YxLogLevel stringToLevel(const std::string& text);
    static std::string levelToString(int level);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> uploaded_;
};

// One entry of the host's log.
struct LogEntry {
    int level = 0;
    std::string text;
    std::optional<Jotlog::Message> record; // set for structured entries
    std::string sourceFile;
    int line = 0;
    std::string function;
};

// Where log entries go. Sinks may be called from several threads at once;
// each guards its own state.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
};

// Keeps the latest entries in memory (a bounded window, so a long-running
// host does not grow without limit); tests read them.
class MemoryLogSink : public LogSink {
public:
    static constexpr size_t DEFAULT_CAPACITY = 10000;

    explicit MemoryLogSink(size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity ? capacity : 1) {}
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> entries() const;
    void clear();

private:
    mutable std::mutex mutex_;
    size_t capacity_;
    std::deque<LogEntry> entries_;
};

// Writes one line per entry to a stream file (or stderr when the path is empty).
class StreamLogSink : public LogSink {
public:
    explicit StreamLogSink(const std::string& path = {});
    ~StreamLogSink() override;
    void write(const LogEntry& entry) override;

private:
    std::mutex mutex_; // guards the writes and lastFlush_
    std::FILE* file_;
    bool owned_;
    std::chrono::system_clock::time_point lastFlush_{};
};

// The host's log: entries reach every added sink; entries above the
// maximum level are dropped.
class Log {
public:
    static Log& instance();
    void addSink(std::shared_ptr<LogSink> sink);
    void removeSink(const std::shared_ptr<LogSink>& sink);
    void setMaxLevel(int level);
    void write(LogEntry entry);

private:
    using SinkList = std::vector<std::shared_ptr<LogSink>>;

    // The sink list is replaced, never changed in place, so that writers
    // take it under the mutex only for the copy of the pointer and call the
    // sinks without holding any lock of the log.
    std::mutex mutex_;
    std::shared_ptr<const SinkList> sinks_ = std::make_shared<const SinkList>();
    std::atomic<int> maxLevel_{9};
};

} // namespace Yx

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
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

// The application's logger: the logging session it writes under, and the
// level names of the structured log.
class YxLogger {
public:
    YxLogger() = default;
    explicit YxLogger(std::string sessionId) : sessionId_(std::move(sessionId)) {}
    // The id of this logging session (one per application run).
    const std::string& sessionId() const { return sessionId_; }
    // Records the features used with a project (by its uuid text) for the
    // usage report; here it is written to the log at level 8 and kept.
    void uploadUsedFeatures(const std::string& projectUuid);
    std::vector<std::string> uploadedProjects() const;
    // Counts one use of a feature (by its number) for the usage report.
    void featureUsed(int feature);
    // How often each feature was used.
    std::map<int, int> usedFeatures() const;

    // "Fatal", "Error", "Warning", "Info", "Debug", "Trace" (exact); Info for anything else.
    static YxLogLevel stringToLevel(const std::string& text);
    static std::string levelToString(int level);

private:
    std::string sessionId_;
    mutable std::mutex mutex_;
    std::vector<std::string> uploaded_;
    std::map<int, int> features_;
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

// Keeps the latest entries in memory (a window bounded both in entries and
// in bytes, so a long-running host does not grow without limit); tests read
// them. An entry larger than the whole byte budget is not kept.
class MemoryLogSink : public LogSink {
public:
    static constexpr size_t DEFAULT_CAPACITY = 10000;
    static constexpr size_t DEFAULT_BYTE_BUDGET = size_t(16) << 20;

    explicit MemoryLogSink(size_t capacity = DEFAULT_CAPACITY, size_t byteBudget = DEFAULT_BYTE_BUDGET)
        : capacity_(capacity ? capacity : 1), byteBudget_(byteBudget)
    {
    }
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> entries() const;
    void clear();
    // The memory the kept entries take (an estimate that counts their
    // strings and record nodes).
    size_t bytes() const;
    static size_t entryBytes(const LogEntry& entry);

private:
    struct Kept {
        LogEntry entry;
        size_t bytes;
    };

    mutable std::mutex mutex_;
    size_t capacity_;
    size_t byteBudget_;
    size_t bytes_ = 0;
    std::deque<Kept> entries_;
};

// Writes one line per entry to a log file (or to stderr when the path is
// empty): the UTC time, the level, the text and the record as compact JSON,
// with control characters escaped. The file is rotated once it would pass
// maxFileBytes ("kaven.log" becomes "kaven.1.log" and so on; filesKept
// earlier files are kept). Warnings and more severe entries are flushed at
// once, all others within a second, and everything when the sink goes.
class StreamLogSink : public LogSink {
public:
    static constexpr uint64_t DEFAULT_MAX_FILE_BYTES = uint64_t(64) << 20;
    static constexpr size_t DEFAULT_FILES_KEPT = 3;

    explicit StreamLogSink(const std::string& path = {}, uint64_t maxFileBytes = DEFAULT_MAX_FILE_BYTES,
                           size_t filesKept = DEFAULT_FILES_KEPT);
    ~StreamLogSink() override;
    StreamLogSink(const StreamLogSink&) = delete;
    StreamLogSink& operator=(const StreamLogSink&) = delete;
    void write(const LogEntry& entry) override;
    void flush();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What one entry may carry: its text and each field of its record are cut
// at FIELD_BYTES with a marker that gives the original size; a record's
// fields beyond RECORD_BYTES in all are left out, and a last field "..."
// says how many. Log::write applies this to every entry before any sink.
constexpr size_t LOG_FIELD_BYTES = 4096;
constexpr size_t LOG_RECORD_BYTES = 64 * 1024;
void clipLogEntry(LogEntry& entry);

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

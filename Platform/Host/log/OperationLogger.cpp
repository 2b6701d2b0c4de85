/*
 * Writes the log of a long operation to a file of its own and keeps the same lines in memory.
 * startLog picks and opens the file below the shared log directory, the later logging calls funnel
 * through write, and endLog closes the stream. One global mutex guards the directory, and one
 * mutex per logger guards its file, stream and lines. Lines logged before startLog or after endLog
 * reach memory only.
 */
#include "Host/log/OperationLogger.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace Yx {

namespace {

std::mutex directoryMutex;
std::filesystem::path directory;

std::string utcNow(const char* format)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// A file name part: letters, digits, '-', '_' and '.' stay, the rest becomes '_'.
std::string fileNamePart(const std::string& text)
{
    std::string out;
    // Bytes from 0x80 up stay so that UTF-8 names survive; "Scan 1/a" becomes "Scan_1_a".
    for (unsigned char c : text)
        out += (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80) ? char(c) : '_';
    // "." and ".." would name the directory itself or its parent instead of an entry in it.
    if (out.empty() || out == "." || out == "..")
        out = "log";
    return out;
}

} // namespace

void Logger::setLogDirectory(const std::filesystem::path& dir)
{
    std::lock_guard<std::mutex> lock(directoryMutex);
    directory = dir;
}

std::filesystem::path Logger::logDirectory()
{
    std::lock_guard<std::mutex> lock(directoryMutex);
    return directory;
}

void Logger::startLog(const RV_1_1::String& name, const RV_1_1::String& folder, const RV_1_1::String& title)
{
    const std::filesystem::path base = logDirectory();
    {
        // The inner block releases the lock before write is called, which takes the same
        // non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!base.empty()) {
            const auto dir = base / fileNamePart(folder.stringUTF8());
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            // One file per operation, also for operations in the same second.
            static std::atomic<unsigned> sequence{0};
            file_ = dir / (fileNamePart(name.stringUTF8()) + "-" + utcNow("%Y%m%dT%H%M%SZ") + "-"
                           + std::to_string(++sequence) + ".log");
            out_.open(file_, std::ios::app);
        }
    }
    write(title.stringUTF8());
}

void Logger::log(const RV_1_1::String& text)
{
    write(text.stringUTF8());
}

void Logger::logOperation(const RV_1_1::String& text)
{
    write(text.stringUTF8());
}

void Logger::logException(const std::string& errorJson)
{
    write("Error: " + errorJson);
}

void Logger::endLog(const RV_1_1::String& text)
{
    write(text.stringUTF8());
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_.is_open())
        out_.close();
}

std::filesystem::path Logger::file() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_;
}

std::vector<std::string> Logger::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void Logger::write(const std::string& line)
{
    std::string clean;
    // Control characters, line breaks included, become spaces, so an entry stays on one line.
    for (char c : line)
        clean += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(clean);
    if (out_.is_open())
        out_ << utcNow("%Y-%m-%dT%H:%M:%SZ") << " " << clean << "\n" << std::flush;
}

} // namespace Yx

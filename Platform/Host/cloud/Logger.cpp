/*
 * Writes timestamped lines to a log file under a shared base directory. startLog turns folder and
 * name into safe path components and opens the file for appending; the log methods then compose
 * their text and pass it to write, which drops it while no file is open. Each logger guards its
 * stream and path with its own mutex, while the base directory shared by all loggers has a
 * separate one. A new base directory takes effect at the next startLog, not for a file already
 * open.
 */
#include "Host/cloud/Logger.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "Host/base/FileSystem.h"

namespace Yx {

namespace {

std::mutex baseMutex;
std::filesystem::path baseDirectory;

std::string nowText()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // gmtime_r fills a local struct; gmtime's shared buffer would be open to races, as loggers do
    // not share a mutex.
    gmtime_r(&seconds, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

// One line: control characters (a line feed in a text) are escaped.
std::string oneLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes matter here: as negative chars, the bytes of UTF-8 sequences would fall below
    // 0x20 and turn into "?".
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace

void Logger::setBaseDirectory(const std::filesystem::path& directory)
{
    std::lock_guard<std::mutex> lock(baseMutex);
    baseDirectory = directory;
}

std::filesystem::path Logger::getBaseDirectory()
{
    std::lock_guard<std::mutex> lock(baseMutex);
    if (!baseDirectory.empty())
        return baseDirectory;
    // The error_code overload keeps a missing temporary directory from throwing; "/tmp" then
    // stands in.
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path("/tmp") : temp) / "kaven";
}

std::string Logger::safeFileName(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f || c == ':')
            out += '_';
        else
            out += static_cast<char>(c);
    }
    if (out.size() > 120) {
        out.resize(120);
        // Do not end inside a UTF-8 sequence.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
            out.pop_back();
        // The loop above removed trailing continuation bytes, and this removes their lead byte. A
        // two-byte character in bytes 119 and 120 is dropped whole, leaving 118 bytes, even though
        // it would have fitted.
        if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80))
            out.pop_back();
    }
    // "." and ".." name directories; a leading dot hides the file.
    if (!out.empty() && out[0] == '.')
        out[0] = '_';
    if (out.empty())
        out = "_";
    return out;
}

Logger::Logger() = default;

Logger::~Logger() = default;

bool Logger::startLog(const RV_1_1::String& name, const RV_1_1::String& folder, const RV_1_1::String& title)
{
    const std::filesystem::path directory = getBaseDirectory() / safeFileName(folder.stringUTF8());
    std::error_code ec;
    // The error is not examined: if the folder is unusable, the open below fails and startLog
    // returns false.
    std::filesystem::create_directories(directory, ec);
    const std::filesystem::path file = directory / (safeFileName(name.stringUTF8()) + ".log");
    // Held to the end, so the title line is written directly; calling write() here would lock the
    // same non-recursive mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_.is_open())
        out_.close();
    out_.clear();
    out_.open(file, std::ios::out | std::ios::app | std::ios::binary);
    if (!out_.is_open()) {
        // Forgets the previous log's path, so getFile does not name a file that is no longer
        // written.
        file_.clear();
        return false;
    }
    file_ = file;
    out_ << nowText() << " ==== " << oneLine(title.stringUTF8()) << '\n';
    out_.flush();
    return true;
}

// Leaves file_ set, so getFile still tells where the finished log lies.
void Logger::endLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_.is_open())
        out_.close();
}

bool Logger::isStarted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.is_open();
}

std::filesystem::path Logger::getFile() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_;
}

void Logger::write(const std::string& kind, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_.is_open())
        return;
    // The time is taken under the lock, so lines stand in the order of their stamps' taking. Only
    // `text` is escaped; `kind` must be a plain word.
    out_ << nowText() << ' ' << kind << ' ' << oneLine(text) << '\n';
    // Flushed per line so that the log can be followed during the operation and survives a crash
    // of the process.
    out_.flush();
}

void Logger::logOperation(const RV_1_1::String& text)
{
    write("OPERATION", text.stringUTF8());
}

void Logger::log(const RV_1_1::String& text)
{
    write("INFO", text.stringUTF8());
}

void Logger::logError(const RV_1_1::String& operation, const RV_1_1::String& text)
{
    write("ERROR", operation.stringUTF8() + " # " + text.stringUTF8());
}

// Joins the parts that are present with " # ", as in "upload # ClassName: info # details". A null
// exception or empty details simply drop out.
void Logger::logException(const RV_1_1::String& operation, const RV_1_1::SmartPtr<const JSONException>& exception,
                          const RV_1_1::String& details)
{
    std::string text = operation.stringUTF8();
    if (exception) {
        text += std::string(" # ") + exception->getClass().getName();
        if (!exception->getInfo().isEmpty())
            text += ": " + exception->getInfo().stringUTF8();
    }
    if (!details.isEmpty())
        text += " # " + details.stringUTF8();
    write("EXCEPTION", text);
}

} // namespace Yx

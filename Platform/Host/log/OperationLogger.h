#pragma once

// Logs of single long operations (meshing and others): one text file per
// operation, below a folder of the operation's kind in the application's
// log directory:
//   <log directory>/<folder>/<name>-<UTC time>-<number>.log
// Each line carries its UTC time. Without a log directory (none set) the
// lines are only kept in memory.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"

namespace Yx {

class Logger : public RV_1_1::RefCounted {
public:
    // Where operation logs go (the host runtime sets its data directory's "logs").
    static void setLogDirectory(const std::filesystem::path& directory);
    static std::filesystem::path logDirectory();

    // Opens the operation's log; its first line is the title.
    void startLog(const RV_1_1::String& name, const RV_1_1::String& folder, const RV_1_1::String& title);
    void log(const RV_1_1::String& text);
    // A step of the operation.
    void logOperation(const RV_1_1::String& text);
    // A failure the operation returns.
    void logException(const std::string& errorJson);
    // The last line; the log is closed.
    void endLog(const RV_1_1::String& text);

    // The file written (empty without a log directory) and the lines so far.
    std::filesystem::path file() const;
    std::vector<std::string> lines() const;

private:
    void write(const std::string& line);

    mutable std::mutex mutex_;
    std::filesystem::path file_;
    std::ofstream out_;
    std::vector<std::string> lines_;
};

} // namespace Yx

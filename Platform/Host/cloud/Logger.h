#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"

namespace Yx {

// The log of one long operation (an upload, an import, a meshing run): a
// text file DATA-DIR/<folder>/<name>.log, one line per step, appended to
// when the same name is logged again. Safe to use from several threads.
class Logger : public RV_1_1::RefCounted {
public:
    // The directory the log folders lie in (the application's data
    // directory; the host runtime sets it). Without one, the system's
    // temporary directory's "kaven".
    static void setBaseDirectory(const std::filesystem::path& directory);
    static std::filesystem::path getBaseDirectory();
    // One file-name component made of a text: path separators, control
    // characters and a leading dot become "_", so that no name reaches
    // outside its folder; at most 120 bytes; never empty.
    static std::string safeFileName(const std::string& text);

    Logger();
    ~Logger() override;

    // Opens (creates) the log file and writes the title line. False when the
    // file cannot be opened; the logger then writes nothing.
    bool startLog(const RV_1_1::String& name, const RV_1_1::String& folder, const RV_1_1::String& title);
    void endLog();
    bool isStarted() const;
    std::filesystem::path getFile() const;

    void logOperation(const RV_1_1::String& text);
    void log(const RV_1_1::String& text);
    void logError(const RV_1_1::String& operation, const RV_1_1::String& text);
    void logException(const RV_1_1::String& operation, const RV_1_1::SmartPtr<const JSONException>& exception,
                      const RV_1_1::String& details);

private:
    void write(const std::string& kind, const std::string& text);

    mutable std::mutex mutex_;
    std::ofstream out_;
    std::filesystem::path file_;
};

} // namespace Yx

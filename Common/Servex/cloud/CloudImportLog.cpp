// The operation log of a cloud import: one text file per import in the
// import log folder below the data directory's "logs", and the choice of
// the cloud client and log that a new import service gets.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Host/app/AppInterface.h"
#include "Servex/cloud/CloudImportCloud.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

namespace {

// One safe file-name component of a project name: separators, control
// characters and leading dots go, so the log stays in its folder.
std::string safeComponent(const std::string& name)
{
    // For example "../a:b" first becomes ".._a_b" and then, without its leading dots, "_a_b". The
    // loop variable is unsigned because bytes of non-ASCII UTF-8 characters would be negative in a
    // signed char, count as below 0x20 and turn into underscores.
    std::string out;
    for (unsigned char c : name)
        out += (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == 0x7f) ? '_' : static_cast<char>(c);
    while (!out.empty() && (out.front() == '.' || out.front() == ' '))
        out.erase(out.begin());
    // The limit counts UTF-8 bytes, not characters.
    if (out.size() > 100)
        out.resize(100);
    // A name such as "..." has nothing left at this point and gets the fallback.
    return out.empty() ? std::string("project") : out;
}

// Formats the current time in UTC, which the "Z" in the line format relies on. The longest format
// used here gives 20 characters, well within the buffer; a longer result than 39 would leave its
// content undefined.
std::string timestamp(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

class FileImportLog : public CloudImportLog {
public:
    void startLog(const RV_1_1::String& name, const RV_1_1::String& folder, const RV_1_1::String& title) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ends a previous log that was not closed by endLog, so each start gets a stream of its
        // own.
        out_.close();
        AppInterface* app = getModels()->appInterface();
        if (!app || app->getDataDirectory().empty())
            return;
        std::error_code ec;
        const std::filesystem::path dir = app->getDataDirectory() / "logs" / safeComponent(folder.stringUTF8());
        // With the error code a failure doesn't throw; it shows when the file can't be opened, and
        // logging_ is then false.
        std::filesystem::create_directories(dir, ec);
        const std::filesystem::path file =
            dir / (safeComponent(name.stringUTF8()) + "-" + timestamp("%Y%m%d-%H%M%S") + ".log");
        // Append mode keeps existing text when two imports of one name start within the same
        // second.
        out_.open(file, std::ios::app);
        logging_ = static_cast<bool>(out_);
        line("START " + title.stringUTF8());
    }
    void logOperation(const RV_1_1::String& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line(text.stringUTF8());
    }
    void logException(const RV_1_1::String& operation, const JsonExceptionPtr& exception,
                      const RV_1_1::String& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Json::Value json = exception ? exception->toJson(true) : Json::Value();
        // The styled JSON spans several lines and ends with a line break, so the text starts on a
        // line of its own.
        line("FAILED " + operation.stringUTF8() + " " + json.toStyledString() + text.stringUTF8());
    }
    void endLog(const RV_1_1::String& title) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line("END " + title.stringUTF8());
        out_.close();
        logging_ = false;
    }
    bool isLogging() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return logging_;
    }

private:
    // The caller must hold mutex_. It isn't recursive, so locking it again here would hang. Each
    // line is flushed, so it reaches the file even if the program dies later.
    void line(const std::string& text)
    {
        if (out_)
            out_ << timestamp("%Y-%m-%dT%H:%M:%SZ") << ' ' << text << '\n' << std::flush;
    }
    mutable std::mutex mutex_;
    std::ofstream out_;
    bool logging_ = false;
};

std::mutex factoryMutex;
CloudImportPartsFactory factory = nullptr;

} // namespace

RV_1_1::SmartPtr<CloudImportLog> makeCloudImportFileLog()
{
    return RV_1_1::SmartPtr<CloudImportLog>(new FileImportLog());
}


void setCloudImportPartsFactory(CloudImportPartsFactory f)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    factory = f;
}

CloudImportParts makeCloudImportParts()
{
    CloudImportPartsFactory f;
    {
        // The pointer is copied under the lock and called outside it, so a factory may itself call
        // setCloudImportPartsFactory without a deadlock.
        std::lock_guard<std::mutex> lock(factoryMutex);
        f = factory;
    }
    if (f)
        return f();
    return {makeTesselImportDownloader(), makeCloudImportFileLog()};
}

} // namespace Yx

#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <json/value.h>

namespace Yx {

// The host's settings store: what the application keeps in the registry on
// its home platform, as sections named by the root (such as
// "HKEY_CURRENT_USER") and the key path below it, all in one JSON file under the configuration directory.
// The file is written to a temporary file and renamed; it is only readable
// by the user. A file that can't be read or parsed (also one that is not a
// regular file, such as a FIFO or a device, or one over MAX_FILE_BYTES) is
// reported in the log, kept aside as "<file>.corrupt" and the store starts empty.
class SettingsStore {
public:
    static constexpr const char* FILE_NAME = "settings.json";
    static constexpr const char* CURRENT_USER = "HKEY_CURRENT_USER";
    static constexpr const char* LOCAL_MACHINE = "HKEY_LOCAL_MACHINE";
    // The largest settings file read.
    static constexpr uint64_t MAX_FILE_BYTES = 16u * 1024u * 1024u;

    // A store kept in `file`; an empty path keeps it in memory only.
    explicit SettingsStore(std::filesystem::path file = {});

    // The key path with '\\' and '/' both taken as separators and empty
    // segments dropped, joined by '\\'; empty when no segment remains.
    static std::string normalizeKeyPath(const std::string& path);

    // The values of a section (an empty object when it has none).
    Json::Value section(const std::string& root, const std::string& keyPath) const;
    void setSection(const std::string& root, const std::string& keyPath, Json::Value values);

    // Empties the key `keyPath` under `root`: its values and every key below
    // it go, the key itself stays. A key path that normalises to nothing (the
    // root itself) is refused: false, nothing changes.
    bool deleteTree(const std::string& root, const std::string& keyPath);

    // Writes the store to its file; true on success (and always without a file).
    bool save();

    const std::filesystem::path& file() const { return file_; }
    // Whether the file was found unreadable when the store opened.
    bool wasCorrupt() const { return corrupt_; }

private:
    static std::string sectionName(const std::string& root, const std::string& keyPath);
    void load();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::mutex saveMutex_; // one writer of the file at a time
    Json::Value sections_{Json::objectValue};
    bool corrupt_ = false;
};

} // namespace Yx

#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Host/base/String.h"
#include "Host/base/YxClass.h"

namespace Yx {

// The application's list of recently used files, newest first, kept in a
// JSON file (an array of paths) under the data directory.
class RecentFileList {
public:
    static constexpr const char* FILE_NAME = "recent-files.json";

    // A list kept in `file` (read at once); an empty path keeps it in memory only.
    explicit RecentFileList(std::filesystem::path file = {}, size_t maxEntries = 16);

    size_t getSize() const;
    // The entry at `index`, or an empty text.
    RV_1_1::String getEntry(size_t index) const;
    RV_1_1::String operator[](size_t index) const { return getEntry(index); }
    std::vector<RV_1_1::String> entries() const;
    // Puts a path at the front (an earlier entry of it moves there).
    void add(const RV_1_1::String& path);
    void remove(size_t index);
    // Puts `to` in the place of the entry `from` (a file that moved), leaving
    // no entry twice; true when the list changed.
    bool replace(const RV_1_1::String& from, const RV_1_1::String& to);
    void clear();
    // Writes the list to its file; true on success (and always without a file).
    bool writeList() const;
    // Reads the list from its file again (an unreadable file reads as empty).
    void readList();

private:
    std::filesystem::path file_;
    size_t max_;
    mutable std::mutex mutex_;
    std::vector<RV_1_1::String> entries_;
};

class AppInterface;

// The framework's application object base; the process has one (afxGetApp).
class WinApp {
    RV_DECLARE_ROOT_CLASS(WinApp)
public:
    virtual ~WinApp() = default;
};

// The running application object: its application interface and the
// recent-file list. One is current at a time (set by the host runtime).
class AppObject : public WinApp {
    RV_DECLARE_CLASS(AppObject)
public:
    AppObject(AppInterface* app, std::shared_ptr<RecentFileList> recentFiles)
        : app_(app), recentFiles_(std::move(recentFiles)) {}

    AppInterface* getAppInterface() const { return app_; }
    // May be null.
    RecentFileList* getRecentFileList() const { return recentFiles_.get(); }

    // The current application object, or null.
    static AppObject* theApp();
    static void setTheApp(AppObject* app);

private:
    AppInterface* app_;
    std::shared_ptr<RecentFileList> recentFiles_;
};

// The application object of the process (the current AppObject), or null.
WinApp* afxGetApp();

// The current application's recent-file list follows a file that was renamed
// (a project's entry file): its entry names the new file, and the list is
// stored. Nothing happens without an application or an entry of `from`.
void recentFileRenamed(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace Yx

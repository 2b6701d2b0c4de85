#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Host/base/String.h"
#include "Host/base/YxClass.h"

namespace Yx {

// The application's list of recently opened project files: at most
// MAX_ENTRIES, most recent first, no duplicates. Kept in a file (JSON array
// of UTF-8 paths) and written safely after every change.
class RecentFileList {
public:
    static constexpr int MAX_ENTRIES = 16;

    explicit RecentFileList(std::filesystem::path file);
    int getSize() const;
    // The entry at `index`; empty when out of range.
    RV_1_1::String operator[](int index) const;
    std::vector<RV_1_1::String> entries() const;
    // Puts the path at the top (removing an earlier copy of it).
    void add(const RV_1_1::String& path);
    void remove(const RV_1_1::String& path);
    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    void store() const;

    mutable std::mutex mutex_;
    std::filesystem::path file_;
    std::vector<RV_1_1::String> entries_;
};

// The application object of the process (the framework's application base).
class WinApp {
    RV_DECLARE_ROOT_CLASS(WinApp)
public:
    virtual ~WinApp() = default;
};

// The host application object: holds the recent-file list.
class AppObject : public WinApp {
    RV_DECLARE_CLASS(AppObject)
public:
    // The list is kept in "recent-files.json" in the data directory; without
    // one the application has no recent-file list.
    explicit AppObject(const std::filesystem::path& dataDirectory);
    ~AppObject() override;
    // The recent-file list, or null.
    RecentFileList* getRecentFileList();

private:
    std::unique_ptr<RecentFileList> recent_;
};

// The application object of the running process, or null (set by the host runtime).
WinApp* afxGetApp();
void setAfxApp(WinApp* app);

} // namespace Yx

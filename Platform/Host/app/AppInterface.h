#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/model/Attributes.h"

namespace Yx {

class DelayedAppInterfaceOperations;
class YxLogger;
class BaseViewer;
class CorrSplitviewManager;
class Object;
class PtSetFolder;
class PtSetObject;
class RegSettings;
struct ViewSettings;
struct ViewCreationState;

// An event the application was handed by sendUiEvent.
struct UiEvent {
    std::string name;
    std::vector<uint8_t> data;
    std::string mimeType;
};

// The running application as the library sees it: its name, its UI-thread
// queue, its numbered attributes, and the events it is handed.
class AppInterface : public AttrContainer {
public:
    explicit AppInterface(RV_1_1::String applicationName = L"KAVEN");
    ~AppInterface() override;

    RV_1_1::String getApplicationName() const;
    void setApplicationName(const RV_1_1::String& name);

    std::shared_ptr<DelayedAppInterfaceOperations> getDelayedOperations() const;
    void setDelayedOperations(std::shared_ptr<DelayedAppInterfaceOperations> queue);

    // Hands an event to the application: it reaches the listener (called
    // outside the interface's lock), and the latest 1000 events are kept for
    // inspection.
    void sendUiEvent(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType);
    using UiEventListener = std::function<void(const UiEvent&)>;
    void setUiEventListener(UiEventListener listener);
    std::vector<UiEvent> receivedUiEvents() const;

    // Project lifecycle. Each may be called from any thread: it takes the
    // model locks it needs. Results are I/O result codes (0 success; see
    // ProjectResults below).
    //
    // Creates a new empty project-file project in a fresh directory
    // "Projects/Project N" under the data directory and opens it.
    IOMessages::IOResult newProject(bool forImport);
    // Opens the project of the entry file: the project becomes the current
    // model context (the project open before is closed once the new one has
    // been read); entered at the top of the recent-file list.
    IOMessages::IOResult openProject(const RV_1_1::String& entryFilePath);
    // Closes the open project (success when none is open).
    IOMessages::IOResult closeProject();
    // The interactive save; a headless host saves in place without asking.
    IOMessages::IOResult saveProject();

    // ---- Views (Host/view/ViewCreation.cpp). The creations run on the UI
    // thread (called elsewhere they run there and wait); each returns the new
    // viewer, registered, active and lead, or null when none was created.
    //
    // How many views would be over the view limit when `count` more open
    // (0: none); tree views do not count.
    int checkViewLimit(int count) const;
    bool isViewCreationAllowed() const;
    // The limit (default 32, at least 0) and the permission.
    int getViewLimit() const;
    void setViewLimit(int limit);
    void setViewCreationAllowed(bool allowed);
    // A 3D view of the object (null: an empty view); `viewAllOnOpen` fits
    // the camera to the content at once. `second` and `flags` are reserved.
    BaseViewer* create3dView(const RV_1_1::SmartPtr<Object>& object, const RV_1_1::SmartPtr<Object>& second,
                             bool viewAllOnOpen, int flags);
    BaseViewer* createCorrespondenceView(const RV_1_1::SmartPtr<PtSetFolder>& cluster, bool viewAllOnOpen,
                                         bool showManipulators);
    BaseViewer* createQuickView(const RV_1_1::SmartPtr<PtSetObject>& scan);
    BaseViewer* createPlanarView(const RV_1_1::SmartPtr<PtSetObject>& scan);
    // The two sides of the correspondence split view (null scans: empty
    // sides). While a split view is open its sides show the new scans and are
    // returned again. `reserved` is unused; the manager keeps `settings`.
    void createSplitView(std::pair<BaseViewer*, BaseViewer*>& out, const RV_1_1::SmartPtr<PtSetObject>& left,
                         const RV_1_1::SmartPtr<PtSetObject>& right, bool reserved,
                         const RV_1_1::SmartPtr<RegSettings>& settings, bool findCorrespondencesOnOpen);
    // The manager of the open correspondence split view, or null.
    CorrSplitviewManager* getCorrespondenceSplitviewManager() const;
    // The registration settings of the running application, or null.
    static RV_1_1::SmartPtr<RegSettings> staticGetRegSettings();
    void setRegSettings(RV_1_1::SmartPtr<RegSettings> settings);
    // State of the view creation (settings, split view, test failures).
    ViewCreationState& viewCreation() const;

    // The application's logger; always present.
    std::shared_ptr<YxLogger> logger() const;

    // Where the application keeps its data (recent-file list, new projects).
    std::filesystem::path getDataDirectory() const;
    void setDataDirectory(const std::filesystem::path& directory);

private:
    mutable std::mutex mutex_;
    RV_1_1::String name_;
    std::shared_ptr<DelayedAppInterfaceOperations> delayed_;
    UiEventListener listener_;
    std::vector<UiEvent> events_;
    std::shared_ptr<YxLogger> logger_;
    std::filesystem::path dataDirectory_;
    std::shared_ptr<ViewCreationState> views_;
};

// I/O result codes of the project operations.
namespace ProjectResults {
constexpr IOMessages::IOResult OK = 0;
constexpr IOMessages::IOResult FAILED = 1;        // a save step did not run
constexpr IOMessages::IOResult NO_APPLICATION = 3;
constexpr IOMessages::IOResult NO_PROJECT = 4;     // nothing open to save
constexpr IOMessages::IOResult READ_FAILED = 5;    // entry file missing, unreadable or refused
constexpr IOMessages::IOResult WRITE_FAILED = 6;   // a file could not be written
constexpr IOMessages::IOResult READ_ONLY = 7;      // the project cannot be changed
} // namespace ProjectResults

} // namespace Yx

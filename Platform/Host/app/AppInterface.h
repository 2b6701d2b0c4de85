#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>

#include "Host/base/Exceptions.h"
#include "Host/app/SettingsRecords.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/model/Attributes.h"
#include "Host/project/ProjectResults.h"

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
class AppInterface;
class AttrField;
class PreprocessSettings;
class SettingsStore;

// Walks an application interface's attributes (acceptVisitor).
class AttrVisitor {
public:
    virtual ~AttrVisitor() = default;
    virtual void visit(const AppInterface& source, bool recursive) = 0;
};

// Copies the visited interface's attribute values into a target interface:
// its own attributes and its locale and, when the visit is recursive, those
// of its navigation, registration and preprocess settings. The mask selects
// attribute groups; this host keeps every attribute in group 0 (bit 0).
class AttrCopyVisitor : public AttrVisitor {
public:
    AttrCopyVisitor(AppInterface* target, uint32_t mask) : target_(target), mask_(mask) {}
    void visit(const AppInterface& source, bool recursive) override;

private:
    AppInterface* target_;
    uint32_t mask_;
};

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

    // Whether the application has finished its start-up.
    bool isAppInitialized() const;
    void setAppInitialized(bool initialized);
    // Replaces the logger; null leaves the application without one (a
    // fixture: logger() then answers null).
    void setLogger(std::shared_ptr<YxLogger> logger);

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
    // "projects/Project N" under the data directory and opens it.
    IOMessages::IOResult newProject(bool forImport);
    // Opens the project of the entry file: the project becomes the current
    // model context (the project open before is closed once the new one has
    // been read); entered at the top of the recent-file list.
    IOMessages::IOResult openProject(const RV_1_1::String& entryFilePath);
    // Closes the open project (success when none is open).
    IOMessages::IOResult closeProject();
    // The interactive save; a headless host saves in place without asking.
    IOMessages::IOResult saveProject();

    // Imports a point cloud (PLY, PCD, XYZ, XYZN, XYZRGB, PTS: a new scan)
    // or a triangle mesh (OBJ, PLY with faces, STL, OFF: a new mesh object)
    // into the open project, reporting progress to the innermost progress
    // bar and stopping when the global bar is cancelled. An I/O result code
    // (see FileImport.h); a failed or cancelled import changes nothing.
    // Warnings of an import that succeeded (an OBJ's missing material or
    // texture files) are raised as exceptions in the project's root.
    // (ImportFile.cpp)
    IOMessages::IOResult importFile(const RV_1_1::String& path);
    // Forgets the choice the user made for all files of an import.
    void resetApplyToAll();
    unsigned applyToAllResetCount() const { return applyToAllResets_.load(); }

    // ---- Views (Host/app/ViewCreation.cpp). The creations run on the UI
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
    // (getRegSettings of the application interface of the host's models.)
    static RV_1_1::SmartPtr<RegSettings> staticGetRegSettings();
    // State of the view creation (settings, split view, test failures).
    ViewCreationState& viewCreation() const;

    // ---- HTML pages (Host/app/HtmlViewers.cpp). The base address of the
    // application's HTML pages ("http://127.0.0.1:PORT" once the server
    // serves them; empty before), and a viewer of one page: opened on the
    // UI thread (called elsewhere it runs there and waits), registered and
    // active; null when there is no UI thread.
    RV_1_1::String getHtmlBaseUrl() const;
    void setHtmlBaseUrl(const RV_1_1::String& address);
    BaseViewer* openHtmlViewer(const RV_1_1::String& address, const RV_1_1::String& title);

    // The application's logger, made on first use with a fresh logging
    // session id; present unless setLogger(nullptr) removed it.
    std::shared_ptr<YxLogger> logger() const;

    // Where the application keeps its data (recent-file list, new projects).
    std::filesystem::path getDataDirectory() const;
    void setDataDirectory(const std::filesystem::path& directory);
    // ---- Settings (AppInterfaceSettings.cpp) ---------------------------
    enum AUTOMATIC_REGISTRATION_METHOD { TARGET = 0, TOP_VIEW = 1, CLOUD_TO_CLOUD = 2, TOP_VIEW_AND_CLOUD_TO_CLOUD = 3 };

    // A fresh interface (as `new AppInterface(0, nullptr)`); after
    // initialize(0, 0) it answers the factory settings.
    AppInterface(int flags, void* parent);
    // Puts the factory values into the attributes, fields and records.
    void initialize(int flags, int reserved);
    void acceptVisitor(AttrVisitor& visitor, bool recursive) const;

    // The application's key path in the settings store.
    RV_1_1::String getRegistryKeyPath() const;
    void setRegistryKeyPath(const RV_1_1::String& path); // fixture
    // Called after a global reset; stores the (reset) settings.
    void onSettingsReset();
    unsigned settingsResetCount() const;

    ExportSettings getExportSettings() const;
    void setExportSettings(const ExportSettings& settings);
    ExportObjectsSettings getFirstExportObjectsSettings() const;
    void setFirstExportObjectsSettings(const ExportObjectsSettings& settings);
    ExportObjectsSettings getSecondExportObjectsSettings() const;
    void setSecondExportObjectsSettings(const ExportObjectsSettings& settings);
    ScanImportSettings getScanImportSettings() const;
    void setScanImportSettings(const ScanImportSettings& settings);
    MeshImportSettings getMeshImportSettings() const;
    void setMeshImportSettings(const MeshImportSettings& settings);
    DefaultFilterSettings getDefaultFilterSettings() const;
    void setDefaultFilterSettings(const DefaultFilterSettings& settings);
    // The import options, a plain member block.
    ImportOptions importOptions;

    RV_1_1::String getLocale() const;
    void setLocale(const RV_1_1::String& locale);
    bool isValidLocale(const RV_1_1::String& locale) const;
    // The locales the application offers: (locale id, language code) pairs,
    // the built-in language first (its code is "ENU").
    std::vector<std::pair<RV_1_1::String, RV_1_1::String>> getAllLocales() const;

    // Each may be null (a host without them); the setters are fixtures.
    RV_1_1::SmartPtr<PreprocessSettings> getPreprocessSettings() const;
    void setPreprocessSettings(const RV_1_1::SmartPtr<PreprocessSettings>& settings);
    RV_1_1::SmartPtr<RegSettings> getRegSettings() const;
    void setRegSettings(const RV_1_1::SmartPtr<RegSettings>& settings);
    // Attribute-container fields; field 5 holds the navigation settings.
    RV_1_1::SmartPtr<AttrField> getField(unsigned index) const;
    void setField(unsigned index, RV_1_1::SmartPtr<AttrField> field);

    // The secret held (sealed) in an attribute; 0 on success.
    int getEncryptedAttrValue(unsigned attribute, RV_1_1::String& text) const;
    int setEncryptedAttrValue(unsigned attribute, const RV_1_1::String& text);

    // Stores the usage-data choice (attribute 191); 0 when stored.
    int setLogglyOptChoice(bool optIn);

    // Factory values of the folder settings, for every interface initialised later.
    struct DefaultFolders {
        RV_1_1::String logs, projects, temp, onSiteCompensation;
    };
    static void setDefaultFolders(const DefaultFolders& folders);

    // The store the interface loads its settings from and stores them to,
    // and the key that seals its secrets.
    void attachSettingsStore(std::shared_ptr<SettingsStore> store, std::shared_ptr<const std::vector<uint8_t>> key);
    std::shared_ptr<SettingsStore> getSettingsStore() const;
    // The sections below the application's key path that say where the
    // installation's services are rather than hold the user's choices: "News"
    // (the feed address, value "BaseUrl"). The global reset keeps them.
    static std::vector<std::string> installationSections();
    // Takes the stored settings over (what is stored replaces the current values).
    void loadSettings();
    // Writes the settings to the store; true when stored (or when there is no store).
    bool storeSettings();

    struct SettingsState;

private:
    std::shared_ptr<SettingsState> settings_;
    mutable std::mutex mutex_;
    RV_1_1::String name_;
    std::shared_ptr<DelayedAppInterfaceOperations> delayed_;
    bool initialized_ = false;
    bool withoutLogger_ = false;
    UiEventListener listener_;
    std::vector<UiEvent> events_;
    mutable std::shared_ptr<YxLogger> logger_; // made on first use
    std::filesystem::path dataDirectory_;
    std::atomic<unsigned> applyToAllResets_{0};
    std::shared_ptr<ViewCreationState> views_;
    RV_1_1::String htmlBaseUrl_;
};

} // namespace Yx

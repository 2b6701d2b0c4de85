// The global reset: the application's stored settings, its attributes, the
// recent-file list and the plug-ins' settings back to the factory state.
#include "Servex/shell/SettingsService.h"

#include "Host/app/AppAttributes.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/NewsAttributes.h"
#include "Host/app/PluginManager.h"
#include "Host/app/RecentFileList.h"
#include "Host/app/SettingsStore.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/shell/SettingsParts.h"

namespace Yx {

using S = SettingsService;
using RV_1_1::String;
using namespace SettingsParts;

namespace {
constexpr const char* kOnSiteCompensationKey = "Software\\Halvex\\OnSiteCompensation\\Settings";
} // namespace

// ---- Global reset ----------------------------------------------------------

std::unique_ptr<IError> S::globalReset()
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("95d58130-1ca6-48d2-b215-875bd25ee0e5");
    auto fresh = std::make_unique<AppInterface>(0, nullptr);
    fresh->initialize(0, 0);

    // The application's keys and the on-site compensation settings: only
    // sections of the settings store below a non-empty key path, never its root.
    if (std::shared_ptr<SettingsStore> store = app->getSettingsStore()) {
        const std::string appKey = app->getRegistryKeyPath().stringUTF8();
        if (!SettingsStore::normalizeKeyPath(appKey).empty()) {
            // Where the installation's services are (the news feed's address)
            // stays: it is what the running program goes on using.
            std::vector<std::pair<std::string, Json::Value>> kept;
            for (const std::string& name : AppInterface::installationSections()) {
                const std::string path = appKey + "\\" + name;
                Json::Value values = store->section(SettingsStore::CURRENT_USER, path);
                if (!values.empty())
                    kept.emplace_back(path, std::move(values));
            }
            store->deleteTree(SettingsStore::CURRENT_USER, appKey);
            store->deleteTree(SettingsStore::LOCAL_MACHINE, appKey);
            for (auto& [path, values] : kept)
                store->setSection(SettingsStore::CURRENT_USER, path, std::move(values));
        }
        store->deleteTree(SettingsStore::CURRENT_USER, kOnSiteCompensationKey);
        store->save();
    }
    // The application's keys are gone with its tree: the UI cipher goes back
    // to the built-in key at once, as it would after a restart.
    CryptoWrapper::setUiCipherKey({});

    app->setExportSettings(ExportSettings());
    app->setFirstExportObjectsSettings(ExportObjectsSettings());
    app->setSecondExportObjectsSettings(ExportObjectsSettings());
    app->setScanImportSettings(ScanImportSettings());
    app->importOptions = ImportOptions();
    app->setMeshImportSettings(MeshImportSettings());
    app->setDefaultFilterSettings(DefaultFilterSettings());

    {
        AllocMainAll lock;
        lock.acquireLocks();
        AttrCopyVisitor copy(app, 0xFFFFFFFFu);
        fresh->acceptVisitor(copy, true);
        // The dismissed news items are the user's too (a fresh interface has none).
        if (Attribute* dismissed = app->ensureAttribute(APP_ATTR_DISMISSED_NEWS))
            dismissed->setValue(DismissedNews());
        lock.releaseLocks();
    }

    AppObject* appObject = AppObject::theApp();
    if (!appObject)
        return makeUnexpectedError("a3f23cf4-47fe-4580-9f26-c860c7b7002d");
    if (RecentFileList* recent = appObject->getRecentFileList()) {
        // Every entry goes, also those after an empty one.
        recent->clear();
        recent->writeList();
    }
    AppInterface* ui = appObject->getAppInterface() ? appObject->getAppInterface() : app;
    ui->sendUiEvent("UpdateRecentFileList", {'{', '}'}, "application/json");

    app->onSettingsReset();
    PluginManager* plugins = PluginManager::the();
    if (!plugins)
        return makeUnexpectedError("190c35f5-56a3-41b3-89f1-133b1fc08f48");
    plugins->onSettingsReset();
    return nullptr;
}

} // namespace Yx

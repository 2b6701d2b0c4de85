// The host runtime's settings: the store under the configuration directory,
// the factory folders under the data directory, the application object with
// its recent-file list.

#include <filesystem>

#include "Host/app/AppInterface.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/HostRuntime.h"
#include "Host/app/RecentFileList.h"
#include "Host/app/SettingsStore.h"
#include "Host/base/FileSystem.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

// Returns an empty string without a data directory. A failed creation is ignored and the path
// returned all the same, so a caller can't take the folder's existence for granted.
RV_1_1::String folder(const fs::path& dataDir, const char* name)
{
    if (dataDir.empty())
        return {};
    std::error_code ec;
    fs::create_directories(dataDir / name, ec);
    return RV_1_1::fromPath(dataDir / name);
}

} // namespace

void HostRuntime::installSettings()
{
    const fs::path& data = options_.dataDir;
    AppInterface::DefaultFolders folders;
    folders.logs = folder(data, "logs");
    folders.projects = folder(data, "projects");
    folders.onSiteCompensation = folder(data, "onsitecompensation");
    AppInterface::setDefaultFolders(folders);

    const fs::path& config = options_.configDir;
    settingsStore_ = std::make_shared<SettingsStore>(config.empty() ? fs::path() : config / SettingsStore::FILE_NAME);
    // A store that lives in memory needs no key that outlasts the process. With a configuration
    // directory the key may be null, when the key file can be neither read nor made.
    auto key = config.empty() ? CryptoWrapper::ephemeralKey() : CryptoWrapper::installationKey(config);
    app_->initialize(0, 0);
    // Store and key have to be attached before loadSettings, which reads through them.
    app_->attachSettingsStore(settingsStore_, key);
    app_->loadSettings();

    auto recent = std::make_shared<RecentFileList>(data.empty() ? fs::path() : data / RecentFileList::FILE_NAME);
    appObject_ = std::make_unique<AppObject>(app_.get(), std::move(recent));
    AppObject::setTheApp(appObject_.get());
}

void HostRuntime::removeSettings()
{
    if (AppObject::theApp() == appObject_.get())
        AppObject::setTheApp(nullptr);
    // The UI key is process-wide; without this reset the next runtime would start with this one's
    // key.
    CryptoWrapper::setUiCipherKey({});
}

} // namespace Yx

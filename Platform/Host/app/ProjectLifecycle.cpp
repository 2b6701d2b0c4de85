// The application's project lifecycle: new, open, close and save.
//
// One project is open at a time, in the current model context. The four
// operations are serialised by one lock of their own; none of them waits for
// the UI thread while holding it, so they may be called from the UI thread
// (where the library runs close and save) and from request threads alike.
// Lock order: the lifecycle lock, then a repository's lock, then the model lock.

#include <mutex>
#include <system_error>

#include "Host/app/AppInterface.h"
#include "Host/app/RecentFileList.h"
#include "Host/base/FileSystem.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectFormats.h"
#include "Host/project/ScanDataRepository.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

std::recursive_mutex& lifecycleMutex()
{
    static std::recursive_mutex m;
    return m;
}

void log(const std::string& text, int level)
{
    Models::getOrCreate()->appendLogMsgExt(RV_1_1::String::fromUTF8(text), level, __FILE__, __LINE__, __func__);
}

// Releases the context's project (its tree and points go with it) and closes
// the context. The context object itself stays valid for holders of it.
void closeContextProject(Models& models, ModelContext* ctx)
{
    {
        AllocMain lock(true, ctx);
        ctx->setProject(nullptr, nullptr, RV_1_1::SmartPtr<Object>(new RootObject(L"Root")));
    }
    models.closeContext(ctx);
}

void addToRecentFiles(const fs::path& entryFile)
{
    WinApp* app = afxGetApp();
    if (!app || !app->getClass().isDerivedFrom(AppObject::Class()))
        return;
    if (RecentFileList* recent = static_cast<AppObject*>(app)->getRecentFileList()) {
        recent->add(RV_1_1::fromPath(entryFile));
        if (!recent->writeList())
            log("Cannot store the recent-file list", 1);
    }
}

} // namespace

IOMessages::IOResult AppInterface::newProject(bool /*forImport*/)
{
    // A headless host has no dialog to ask where the project goes: it is
    // created in a fresh folder under the data directory. A project made
    // for import is the same empty project.
    const fs::path base = getDataDirectory().empty() ? fs::temp_directory_path() / "kaven" : getDataDirectory();
    std::lock_guard<std::recursive_mutex> lock(lifecycleMutex());
    std::error_code ec;
    fs::create_directories(base / "projects", ec);
    for (int n = 1; n < 100000; ++n) {
        const std::string name = "Project " + std::to_string(n);
        const fs::path dir = base / "projects" / name;
        if (fs::exists(dir, ec))
            continue;
        if (!fs::create_directory(dir, ec) || ec) {
            log("Cannot create the project directory " + dir.string(), 1);
            return ProjectResults::WRITE_FAILED;
        }
        if (ErrorPtr error = ProjectFormat_Rvproj::createProject(RV_1_1::Directory(dir), name, Uuid::generate())) {
            fs::remove_all(dir, ec);
            log("Cannot create the project " + dir.string() + ": " + error->toJson().toStyledString(), 1);
            return ProjectResults::WRITE_FAILED;
        }
        return openProject(RV_1_1::fromPath(dir / (name + ".rvproj")));
    }
    return ProjectResults::WRITE_FAILED;
}

IOMessages::IOResult AppInterface::openProject(const RV_1_1::String& entryFilePath)
{
    fs::path entry = RV_1_1::toPath(entryFilePath);
    std::error_code ec;
    if (entry.empty())
        return ProjectResults::READ_FAILED;
    if (fs::is_directory(entry, ec)) {
        auto file = ScanDataRepository::getProjectEntryFile(RV_1_1::Directory(entry));
        if (!file)
            return ProjectResults::READ_FAILED;
        entry = file->fsPath();
    }
    entry = fs::absolute(entry, ec).lexically_normal();

    std::lock_guard<std::recursive_mutex> lock(lifecycleMutex());
    Models& models = *Models::getOrCreate();
    ModelContext* previous = models.context(Models::CURRENT);
    // The new context is current while the project loads, so that the
    // application reports it as loading.
    ModelContext* ctx = models.openContext();
    ctx->setLoading(true);
    auto [error, repo] = ScanDataRepository::open(entry);
    if (error) {
        models.closeContext(ctx);
        if (previous)
            models.makeCurrent(previous);
        log("Cannot open the project " + entry.string() + ": " + error->toJson().toStyledString(), 1);
        return ProjectResults::READ_FAILED;
    }
    if (previous)
        closeContextProject(models, previous);
    repo->attachContext(ctx);
    {
        AllocMain modelLock(true, ctx);
        ctx->setProject(RV_1_1::SmartPtr<RV_1_1::Directory>(new RV_1_1::Directory(repo->directory())), repo,
                        RV_1_1::SmartPtr<Object>(repo->root().get()));
    }
    ctx->setLoading(false);
    addToRecentFiles(repo->entryFile());
    log("Opened the project " + repo->entryFile().string(), 5);
    return ProjectResults::OK;
}

IOMessages::IOResult AppInterface::closeProject()
{
    std::lock_guard<std::recursive_mutex> lock(lifecycleMutex());
    Models& models = *Models::getOrCreate();
    if (ModelContext* ctx = models.context(Models::CURRENT))
        closeContextProject(models, ctx);
    return ProjectResults::OK;
}

IOMessages::IOResult AppInterface::saveProject()
{
    std::lock_guard<std::recursive_mutex> lock(lifecycleMutex());
    ModelContext* ctx = Models::getOrCreate()->context(Models::CURRENT);
    auto repo = ctx ? ctx->getScanDataRepository() : nullptr;
    if (!repo)
        return ProjectResults::NO_PROJECT;
    // A headless host asks nothing: the project is saved where it is.
    const IOMessages::IOResult result = repo->save();
    if (result == ProjectResults::OK)
        ctx->setModified(false);
    return result;
}

} // namespace Yx

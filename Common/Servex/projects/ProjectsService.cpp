#include "Servex/projects/ProjectsService.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "Host/app/AppInterface.h"
#include "Host/app/AppObject.h"
#include "Host/base/Exceptions.h"
#include "Host/base/ExceptionErrors.h"
#include "Host/base/FileSystem.h"
#include "Host/model/Models.h"
#include "Host/project/ProjectFormats.h"
#include "Host/project/ProjectInfo.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/ui/ProgressBar.h"
#include "Host/ui/UiThread.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

constexpr IOMessages::IOResult RESULT_NO_APP_INTERFACE = 3;
constexpr IOMessages::IOResult RESULT_SAVE_NOT_RUN = 1;
constexpr uint32_t APP_ATTR_ALTERNATE_HELP = 167;

ErrorPtr readError(const std::string& name) { return std::make_unique<ReadError>(name); }
ErrorPtr writeError(const std::string& name) { return std::make_unique<WriteError>(name); }

void logQueued(const void* functor, int line)
{
    char text[64];
    std::snprintf(text, sizeof text, "Adding Functor %" PRIxPTR " to UI queue.", reinterpret_cast<uintptr_t>(functor));
    getModels()->appendLogMsgExt(RV_1_1::String::fromUTF8(text), 8, __FILE__, line, __func__);
}

// What creating a project adds to the disk, so that a failure can take it
// back: the entries that appeared in the project's directory, and the
// directories made for it when they are left empty. Entries that were there
// before, or that appear after commit(), are never touched.
class CreationRollback {
public:
    explicit CreationRollback(const fs::path& directory)
    {
        directory_ = directory.lexically_normal();
        if (!directory_.has_filename())
            directory_ = directory_.parent_path();
        std::error_code ec;
        for (fs::path path = directory_; path.has_relative_path() && !fs::exists(fs::symlink_status(path, ec));
             path = path.parent_path())
            topCreated_ = path;
        before_ = entries();
    }

    // Takes the entries that are new now as what the creation made.
    void commit()
    {
        created_ = newEntries();
        committed_ = true;
    }

    void undo() const
    {
        std::error_code ec;
        for (const fs::path& name : committed_ ? created_ : newEntries())
            fs::remove_all(directory_ / name, ec);
        if (topCreated_.empty())
            return;
        // fs::remove leaves a directory that is not empty.
        for (fs::path path = directory_;; path = path.parent_path()) {
            if (!fs::remove(path, ec) || path == topCreated_)
                break;
        }
    }

private:
    std::set<fs::path> entries() const
    {
        std::set<fs::path> names;
        std::error_code ec;
        for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec))
            names.insert(it->path().filename());
        return names;
    }

    std::vector<fs::path> newEntries() const
    {
        std::vector<fs::path> added;
        for (const fs::path& name : entries())
            if (!before_.count(name))
                added.push_back(name);
        return added;
    }

    fs::path directory_;
    fs::path topCreated_;
    std::set<fs::path> before_;
    std::vector<fs::path> created_;
    bool committed_ = false;
};

// Functor that closes the open project on the UI thread.
class CloseModelFunctor : public GenericFunctor {
public:
    CloseModelFunctor(AppInterface* app, IOMessages::IOResult* result) : app_(app), result_(result) {}
    void operator()() override { *result_ = app_ ? app_->closeProject() : RESULT_NO_APP_INTERFACE; }

private:
    AppInterface* app_;
    IOMessages::IOResult* result_;
};

// Holds the global progress bar in its global block for the length of a
// save, when the application asks for it (attribute 167); null otherwise.
std::shared_ptr<ProgressBar::Block> enterSaveProgressBlock()
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return nullptr;
    AllocMain lock(true, getModelContext(Models::CURRENT));
    if (!readAttrValue<bool>(app->getAttribute(APP_ATTR_ALTERNATE_HELP)))
        return nullptr;
    return std::make_shared<ProgressBar::Block>(ProgressBar::ProgressBarControl::theBar());
}

// Runs the functor on the UI thread under the host's synchronisation guard
// and waits for it; false when the application offers no UI queue.
bool runOnUiThread(AppInterface* app, std::shared_ptr<GenericFunctor> functor, int line)
{
    std::shared_ptr<DelayedAppInterfaceOperations> queue = app ? app->getDelayedOperations() : nullptr;
    ModelContext* context = getModelContext(Models::CURRENT);
    SyncAll guard(false, context);
    if (!queue)
        return false;
    queue->delayOperation(functor, true, context);
    logQueued(functor.get(), line);
    return true;
}

bool runOnUiThread(AppInterface* app, std::function<void()> step, int line)
{
    return runOnUiThread(app, std::make_shared<FunctionPtrFunctor>(std::move(step)), line);
}

} // namespace

ProjectsService::ProjectsService()
{
    AppInterface* app = getModels()->appInterface();
    const bool brisk = app && app->getApplicationName().compareIgnoreCase(L"KAVEN Brisk") == 0;
    projectFormats.push_back(std::make_shared<ProjectFormat_Rvproj>());
    if (!brisk) {
        projectFormats.push_back(std::make_shared<ProjectFormat_Raw>());
        projectFormats.push_back(std::make_shared<ProjectFormat_RvDataV2>());
    }
}

ProjectsService::ProjectsService(const ProjectsService& other) : projectFormats(other.projectFormats) {}
ProjectsService::ProjectsService(ProjectsService&& other) noexcept : projectFormats(other.projectFormats) {}
ProjectsService::~ProjectsService() = default;

ErrorPtr ProjectsService::findProjects(const std::string& path, std::vector<std::shared_ptr<ProjectInfo>>& projects,
                                       bool recursive, std::shared_ptr<ICancelInfo> cancel) const
{
    RV_1_1::SmartPtr<RV_1_1::Directory> given = RV_1_1::Directory::fromUTF8(path);
    if (!given)
        return readError(path);

    // The formats search at the same time, each on its own thread (the first
    // on this one), since each walks the whole tree; their answers are then
    // taken in format order, exactly as if they had searched one by one.
    using Found = std::pair<ErrorPtr, std::vector<std::shared_ptr<ProjectInfo>>>;
    auto searchOne = [&given, recursive, &cancel](const std::shared_ptr<IProjectFormat>& format) {
        Found result;
        RV_1_1::SmartPtr<RV_1_1::Directory> directory = given->makeAbsolute();
        result.first = format->findProjects(*directory, result.second, recursive, cancel);
        return result;
    };
    std::vector<std::future<Found>> others;
    for (size_t i = 1; i < projectFormats.size(); ++i) {
        try {
            others.push_back(std::async(std::launch::async, searchOne, projectFormats[i]));
        } catch (const std::system_error&) {
            others.push_back(std::async(std::launch::deferred, searchOne, projectFormats[i]));
        }
    }
    std::vector<Found> results;
    results.push_back(searchOne(projectFormats.front()));
    for (auto& other : others)
        results.push_back(other.get());

    // Entries with the same non-nil identifier and the same path are one
    // project found twice: the later one wins. Every other entry is kept,
    // nil identifiers and copies of one project in other folders included.
    std::vector<std::shared_ptr<ProjectInfo>> merged;
    std::map<std::pair<Uuid, std::string>, size_t> known;
    for (auto& [error, found] : results) {
        if (error)
            return std::move(error);
        for (auto& info : found) {
            if (!info)
                continue;
            if (info->uuid.isNil()) {
                merged.push_back(std::move(info));
                continue;
            }
            auto [it, inserted] = known.emplace(std::make_pair(info->uuid, info->path), merged.size());
            if (inserted)
                merged.push_back(std::move(info));
            else
                merged[it->second] = std::move(info);
        }
    }
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
        if (a->uuid != b->uuid)
            return a->uuid < b->uuid;
        return a->path < b->path;
    });
    projects = std::move(merged);
    return nullptr;
}

ErrorPtr ProjectsService::createProject(const ProjectInfo& info) const
{
    // The name becomes the entry file's name: checked before anything is made.
    if (!RV_1_1::FileSystemItem::isValidFileName(info.name))
        return makeInvalidValueError(info.name);
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromUTF8(info.path);
    if (!directory || !directory->isAbsolute())
        return readError(info.path);
    const CreationRollback rollback(fs::path(info.path));
    if (!directory->create())
        return readError(info.path);
    auto fail = [&rollback](ErrorPtr error) {
        rollback.undo();
        return error;
    };
    if (!directory->access(RV_1_1::FileSystemItem::ACCESS_WRITE))
        return fail(writeError(info.path));
    std::vector<std::shared_ptr<ProjectInfo>> existing;
    if (ErrorPtr error = findProjects(info.path, existing, false, nullptr))
        return fail(std::move(error));
    if (!existing.empty())
        return fail(makeInvalidValueError(info.path));
    if (ErrorPtr error = ProjectFormat_Rvproj::createProject(*directory, info.name, info.uuid))
        return fail(std::move(error));
    return nullptr;
}

ErrorPtr ProjectsService::transferProject(std::shared_ptr<ProjectInfo> source, const std::string& path,
                                          const std::string& name, std::shared_ptr<ICancelInfo> cancel) const
{
    std::shared_ptr<ProjectInfo> target = std::make_shared<RvprojProjectInfo>(name, path, Uuid());
    // A folder that is not there yet holds no project: it is created below.
    std::vector<std::shared_ptr<ProjectInfo>> found;
    const RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromUTF8(path);
    if (!directory || directory->exists()) {
        if (ErrorPtr error = findProjects(path, found, false, cancel))
            return error;
    }
    auto existing = std::find_if(found.begin(), found.end(),
                                 [](const auto& info) { return info && info->formatType == 0; });
    if (existing != found.end()) {
        // An existing project-file project is reused with its own name.
        return importProject(source, *existing, cancel);
    }
    CreationRollback rollback{fs::path(path)};
    if (ErrorPtr error = createProject(*target))
        return error;
    rollback.commit();
    if (ErrorPtr error = importProject(source, target, cancel)) {
        // A failed copy leaves the disk as it was before the transfer.
        rollback.undo();
        return error;
    }
    return nullptr;
}

ErrorPtr ProjectsService::importProject(const std::shared_ptr<ProjectInfo>& source,
                                        const std::shared_ptr<ProjectInfo>& target,
                                        std::shared_ptr<ICancelInfo> cancel) const
{
    auto present = [this, &cancel](const ProjectInfo& wanted, ErrorPtr& error) {
        std::vector<std::shared_ptr<ProjectInfo>> found;
        error = findProjects(wanted.path, found, false, cancel);
        return !error && std::any_of(found.begin(), found.end(), [&wanted](const auto& info) {
            return info && info->equalWithEmptyUuidAllowed(wanted);
        });
    };
    ErrorPtr error;
    if (!present(*source, error))
        return error ? std::move(error) : readError(source->path);
    if (!present(*target, error))
        return error ? std::move(error) : readError(target->path);
    if (target->formatType != 0)
        return makeUnexpectedError("D870065F-023D-46A8-8F3D-4DED07462703");
    if (!RV_1_1::Directory::fromUTF8(source->path))
        return makeUnexpectedError("368DF040-A309-45E9-AC00-C589E44AC40B");
    if (!RV_1_1::Directory::fromUTF8(target->path))
        return makeUnexpectedError("FD53D372-7758-4C24-A235-E49DA3BCF26E");
    auto format = std::find_if(projectFormats.begin(), projectFormats.end(),
                               [&source](const auto& f) { return f->getFormatType() == source->formatType; });
    if (format == projectFormats.end())
        return makeUnexpectedError("1F4A4BBF-B29D-4C3F-B6A0-E77B71DB9DF7");
    return (*format)->importProject(*source, *target, cancel);
}

ErrorPtr ProjectsService::getRecentFileList(std::vector<RV_1_1::String>& files) const
{
    WinApp* app = afxGetApp();
    if (!app || !app->getClass().isDerivedFrom(AppObject::Class()))
        return makeUnexpectedError("5367E1BD-EA82-4956-9561-6C1218E8A68F");
    RecentFileList* recent = static_cast<AppObject*>(app)->getRecentFileList();
    if (!recent)
        return nullptr;
    for (int i = 0, count = recent->getSize(); i < count; ++i) {
        RV_1_1::String entry = (*recent)[i];
        if (!entry.isEmpty())
            files.push_back(std::move(entry));
    }
    return nullptr;
}

ErrorPtr ProjectsService::closeModel() const
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("28370923-914f-41dc-9f6b-88b2b332ddfd");
    IOMessages::IOResult result = 0;
    // Without a UI queue nothing can close the project: that is a failure,
    // not a success that left the project open.
    if (!runOnUiThread(app, std::make_shared<CloseModelFunctor>(app, &result), __LINE__))
        return makeUnexpectedError("9b0c3f7e-2d1a-4e55-8c6b-71f0a4d2e913");
    return IOMessages::convertToIError(result);
}

ErrorPtr ProjectsService::saveProject(bool showDialog, RV_1_1::String message, RV_1_1::String author,
                                      std::shared_ptr<IProgress> progress) const
{
    const std::shared_ptr<ProgressBar::Block> block = enterSaveProgressBlock();
    IOMessages::IOResult result = RESULT_SAVE_NOT_RUN;
    AppInterface* app = getModels()->appInterface();
    ModelContext* context = getModelContext(Models::CURRENT);
    // The failure names the project's entry file where there is one.
    auto savedFile = [context] {
        auto repository = context ? context->getScanDataRepository() : nullptr;
        return repository ? repository->entryFile().string() : std::string();
    };
    if (showDialog) {
        runOnUiThread(app, [&result, app, &progress] {
            if (!app) {
                result = RESULT_NO_APP_INTERFACE;
                return;
            }
            const ProgressBar bar(progress);
            result = app->saveProject();
        }, __LINE__);
    } else {
        if (!context)
            return makeUnexpectedError("44f91027-305c-42ca-b80e-2f331b93b6fc");
        auto repository = context->getScanDataRepository();
        if (!repository)
            return makeUnexpectedError("5dd4f918-4526-455e-931e-fa59f2a184e6");
        runOnUiThread(app, [&] {
            const ProgressBar bar(progress);
            result = repository->commitUpdateNonInteractive(false, false, true, message, author, nullptr);
        }, __LINE__);
    }
    return IOMessages::convertToIError(result, result == 0 ? std::string() : savedFile());
}

} // namespace Yx

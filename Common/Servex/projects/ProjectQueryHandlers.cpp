/*
 * Answers GET requests about projects: the open one's information, loaded state and read-only
 * state, a directory search and the recent list. The first three work from the current model
 * context, the last two from the projects service. Information on the open project passes through
 * a process-wide cache with one slot, checked against the entry file's identity on disk, and is
 * then completed with repository state and revision numbers read under the model lock. Failures
 * end the handler with a single error reply, and lists are answered as JSON arrays.
 */
#include "Servex/projects/ProjectQueryHandlers.h"

#include <cwctype>
#include <filesystem>
#include <mutex>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "Host/base/FileSystem.h"
#include "Host/model/Models.h"
#include "Host/project/ProjectInfo.h"
#include "Host/project/ScanDataRepository.h"
#include "Servex/frame/RequestProgress.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/projects/ProjectReplies.h"
#include "Servex/projects/ProjectsService.h"

using namespace ProjectReplies;

namespace ProjectQueryKeys {
const std::string JSON_ATTR_IS_LOADED = "IsLoaded";
// Both keys carry the repository's isReadOnly: this one in the reply of the read-only route, the
// next one among the current project's information.
const std::string JSON_ATTR_IS_READ_ONLY = "IsReadOnly";
const std::string JSON_ATTR_READ_ONLY = "ReadOnly";
const std::string JSON_ATTR_BASE_REVISION = "BaseRevision";
const std::string JSON_ATTR_LAST_REVISION = "LastRevision";
const std::string QUERY_DIRECTORY = "directory";
const std::string QUERY_RECURSIVE = "recursive";
}

using namespace ProjectQueryKeys;

namespace {

// Attribute numbers in the repository's metadata; CurrentProjectHandler reads both as signed
// 32-bit values.
constexpr uint32_t META_ATTR_BASE_REVISION = 2;
constexpr uint32_t META_ATTR_LAST_REVISION = 3;

Yx::ErrorPtr noProjectOpened() { return std::make_unique<Yx::NoProjectOpenedError>(); }

// The open project's directory when it is there on disk.
RV_1_1::SmartPtr<RV_1_1::Directory> existingProjectDirectory(Yx::ModelContext* context)
{
    // Null covers three cases alike: no context, a context without a directory, and a directory no
    // longer on disk.
    if (!context)
        return nullptr;
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = context->projectDirectory();
    return directory && directory->exists() ? directory : nullptr;
}

// The information of the project in a directory, read from its entry file
// and kept while that file stays the same file, unchanged: the open project's
// state is asked for far more often than it changes, and reading the entry
// file costs far more than asking the file system whether it changed. The
// entry file is always replaced (written beside it and renamed over it), so a
// change gives it a new inode as well as a new time.
class ProjectInfoCache {
public:
    // Looks at the entry file, compares it with the kept identity, and reads the project only on a
    // mismatch. The result may be null when the information cannot be made; a null result is never
    // kept, so the next call tries again.
    std::shared_ptr<const Yx::RvprojProjectInfo> get(const RV_1_1::Directory& directory)
    {
        RV_1_1::SmartPtr<RV_1_1::File> entry = Yx::ScanDataRepository::getProjectEntryFile(directory);
        Identity identity;
        // With no file to identify there is nothing to check a kept result against, so the cache
        // is bypassed and left as it was.
        if (!entry || !identify(entry->fsPath(), identity))
            return Yx::RvprojProjectInfo::createFromDirectory(directory);
        {
            // The mutex covers only the comparison, not the file read that follows. Requests that
            // miss together may each read the file, but none waits for another's read.
            std::lock_guard<std::mutex> lock(mutex_);
            // The null test matters before the first store, when identity_ holds just its
            // defaults.
            if (info_ && identity == identity_)
                return info_;
        }
        std::shared_ptr<const Yx::RvprojProjectInfo> info = Yx::RvprojProjectInfo::createFromDirectory(directory);
        // A second look closes the gap between the first look and the read. If the inode was 10
        // before and 11 after, the information may come from either file, so it is returned to
        // this caller but not kept under either identity.
        Identity after;
        // Kept only when the file read is the file that was looked at.
        if (info && identify(entry->fsPath(), after) && after == identity) {
            std::lock_guard<std::mutex> lock(mutex_);
            identity_ = identity;
            info_ = info;
        }
        return info;
    }

private:
    // The path is part of the identity, so opening another project misses the cache. The defaulted
    // comparison needs all six fields equal; a change in the nanoseconds alone is enough to force
    // a new read.
    struct Identity {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long seconds = 0;
        long nanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };

    // Returns false when stat fails, for instance because the file has gone, and then leaves
    // identity untouched.
    static bool identify(const std::filesystem::path& file, Identity& identity)
    {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0)
            return false;
        identity = {file.string(), status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                    status.st_mtim.tv_nsec};
        return true;
    }

    // Guards identity_ and info_, which are replaced together so that a reader never pairs one
    // file's identity with another's information.
    std::mutex mutex_;
    Identity identity_;
    // Shared and const: a caller may go on using its copy after the slot is replaced, and cannot
    // alter what others see.
    std::shared_ptr<const Yx::RvprojProjectInfo> info_;
};

ProjectInfoCache& currentProjectInfo()
{
    // A function-local static is constructed once, on first use, even when several requests arrive
    // together.
    static ProjectInfoCache cache;
    return cache;
}

} // namespace

namespace CurrentProjectHandler {

void get(Yx::JsonRequestCallback& request)
{
    Yx::ModelContext* context = getModelContext(Yx::Models::CURRENT);
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = existingProjectDirectory(context);
    if (!directory) {
        internalError(request, noProjectOpened());
        return;
    }
    // The information read from the entry file carries the project's name, so
    // the file is read once; the name alone is asked for only to tell a
    // directory without a project from information that cannot be made.
    std::shared_ptr<const Yx::RvprojProjectInfo> info = currentProjectInfo().get(*directory);
    // With information, an empty name means no project. Without it, an empty name from the
    // directory gives the same answer, while a non-empty name falls through to the unexpected
    // error below.
    if (info ? info->name.empty() : Yx::ScanDataRepository::getProjectName(*directory).isEmpty()) {
        internalError(request, noProjectOpened());
        return;
    }
    if (!info) {
        internalError(request, makeUnexpectedError("A3326CE1-5672-4598-9730-C95BC3624542"));
        return;
    }
    // The project's own members are written first; the read-only flag and the revisions are then
    // added to the same object.
    Json::Value reply(Json::objectValue);
    if (!info->toJson(reply)) {
        internalError(request, makeUnexpectedError("A3325CE1-5672-4598-9730-C95BC3624542"));
        return;
    }
    auto repository = context->getScanDataRepository();
    // A local workspace is answered as no project opened, even though its directory exists and its
    // information was read.
    if (!repository || repository->isLocalWorkspace()) {
        internalError(request, noProjectOpened());
        return;
    }
    reply[JSON_ATTR_READ_ONLY] = repository->isReadOnly();
    auto metadata = repository->getMetaData();
    if (!metadata) {
        internalError(request, makeUnexpectedError("F3EF999E-CFD3-4BC8-80DC-687965FCD3AA"));
        return;
    }
    // The stored signed value is converted to unsigned for the reply, so -1 would appear as
    // 4294967295. The lambda takes no lock itself and must be called with the model lock held.
    auto revision = [&metadata](uint32_t number) {
        return Json::UInt(static_cast<uint32_t>(readAttrValue<int32_t>(metadata->getAttribute(number))));
    };
    {
        // A save changes the metadata under the model lock.
        Yx::AllocMainShared lock(context);
        reply[JSON_ATTR_BASE_REVISION] = revision(META_ATTR_BASE_REVISION);
        reply[JSON_ATTR_LAST_REVISION] = revision(META_ATTR_LAST_REVISION);
    }
    // The lock's scope has ended, so the reply is sent without holding up a save.
    ok(request, reply);
}

} // namespace CurrentProjectHandler

namespace IsProjectLoadedHandler {

void get(Yx::JsonRequestCallback& request)
{
    Yx::ModelContext* context = getModelContext(Yx::Models::CURRENT);
    Json::Value reply(Json::objectValue);
    // The tests short-circuit, so a null context is never dereferenced and simply gives false. A
    // project still loading also counts as not loaded.
    reply[JSON_ATTR_IS_LOADED] = context && !context->isLoading() && existingProjectDirectory(context) != nullptr;
    ok(request, reply);
}

} // namespace IsProjectLoadedHandler

namespace IsProjectReadOnlyHandler {

void get(Yx::JsonRequestCallback& request)
{
    Yx::ModelContext* context = getModelContext(Yx::Models::CURRENT);
    // A missing context is an unexpected error, whereas a context without a repository means no
    // project is open.
    if (!context) {
        internalError(request, makeUnexpectedError("A72616F2-8B7A-47A3-9682-0B005C237233"));
        return;
    }
    auto repository = context->getScanDataRepository();
    if (!repository) {
        internalError(request, noProjectOpened());
        return;
    }
    Json::Value reply(Json::objectValue);
    reply[JSON_ATTR_IS_READ_ONLY] = repository->isReadOnly();
    ok(request, reply);
}

} // namespace IsProjectReadOnlyHandler

namespace ProjectSearchHandler {

void get(Yx::JsonRequestCallback& request)
{
    const Reqhub::ParameterMap query = request.getQueryParameters(true);
    // The search descends into subdirectories unless the query says otherwise.
    bool recursive = true;
    if (auto it = query.find(QUERY_RECURSIVE); it != query.end()) {
        // Lower-casing makes the match ignore case: "TRUE" and "False" are accepted, while "1" or
        // an empty value gets 400.
        std::wstring value = RV_1_1::utf8ToWide(it->second);
        for (wchar_t& c : value)
            c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        if (value == L"true" || value == L"false") {
            recursive = value == L"true";
        } else {
            badRequest(request, makeInvalidValueError(QUERY_RECURSIVE));
            return;
        }
    }
    auto directoryIt = query.find(QUERY_DIRECTORY);
    if (directoryIt == query.end()) {
        badRequest(request, makeMissingElementError(QUERY_DIRECTORY.c_str()));
        return;
    }
    const std::string& path = directoryIt->second;
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromString(RV_1_1::String::fromUTF8(path));
    // A relative path is refused, since it would depend on the server's working directory.
    if (!directory || !directory->isAbsolute()) {
        badRequest(request, makeInvalidValueError(QUERY_DIRECTORY));
        return;
    }
    auto service = getServiceOrAnswer<Yx::IProjectsService>(request, "FFAB9F62-F3E9-4629-8B22-1E3C86CEEBB0");
    if (!service)
        return;
    std::vector<std::shared_ptr<Yx::ProjectInfo>> projects;
    if (Yx::ErrorPtr error = service->findProjects(path, projects, recursive, Yx::cancelWithRequest(request))) {
        internalError(request, std::move(error));
        return;
    }
    Json::Value reply(Json::arrayValue);
    for (const auto& project : projects) {
        // Null entries are skipped and leave no gap in the array.
        if (!project)
            continue;
        // append returns a reference to the element now inside the array, so toJson fills it in
        // place. If one project fails, the whole array is dropped and only the error is sent.
        Json::Value& element = reply.append(Json::Value(Json::objectValue));
        if (!project->toJson(element)) {
            internalError(request, makeUnexpectedError("4D3A66D0-418C-43C3-8CBA-8F1D285E0D92"));
            return;
        }
    }
    ok(request, reply);
}

} // namespace ProjectSearchHandler

namespace RecentProjectsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IProjectsService>(request, "CB1FBEA8-90CB-476A-B3EC-80A6BFBD541B");
    if (!service)
        return;
    std::vector<RV_1_1::String> files;
    if (Yx::ErrorPtr error = service->getRecentFileList(files)) {
        internalError(request, std::move(error));
        return;
    }
    // Starting from an array value makes an empty list come out as [] and not null.
    Json::Value reply(Json::arrayValue);
    for (const RV_1_1::String& file : files)
        reply.append(file.stringUTF8());
    ok(request, reply);
}

} // namespace RecentProjectsHandler

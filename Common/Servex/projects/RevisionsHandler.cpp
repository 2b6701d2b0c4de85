/*
 * Shows the commit history of a project on disk, named by a path in the JSON body. The path may
 * name either the project's entry file or its directory; post settles it into an entry file path
 * and a directory to load from, then hands both to showHistory. That function reads the repository
 * into a model context made just for this request and runs a modal dialog over it. The reply
 * therefore waits until the dialog is closed. Errors travel back as a returned object, and post is
 * the one place that sends responses.
 */
#include "Servex/projects/RevisionsHandler.h"

#include <functional>
#include <memory>
#include <thread>

#include "Host/project/ScanDataRepository.h"
#include "Host/ui/DlgCommitHistory.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/JsonTypes.h"

namespace {

const std::string KEY_FILE_PATH = "FilePath";

// Removes the temporary model context on every way out of the handler.
class TemporaryContextGuard {
public:
    // Accepts NO_CONTEXT as well, in which case the destructor does nothing, so the guard can be
    // set up before the index is checked. The Models pointer is not owned and must outlive the
    // guard.
    TemporaryContextGuard(Yx::Models* models, uint32_t index) : models_(models), index_(index) {}
    ~TemporaryContextGuard()
    {
        if (index_ != Yx::Models::NO_CONTEXT) {
            models_->rmContext(index_);
            index_ = Yx::Models::NO_CONTEXT;
        }
    }
    // A copy would hold the same index and remove the context a second time.
    TemporaryContextGuard(const TemporaryContextGuard&) = delete;
    TemporaryContextGuard& operator=(const TemporaryContextGuard&) = delete;

private:
    Yx::Models* models_;
    uint32_t index_;
};

std::unique_ptr<Yx::IError> readError(const RV_1_1::String& path)
{
    return std::make_unique<Yx::ReadError>(path.stringUTF8());
}

// Loads the project's repository into a temporary model context and runs
// the history dialog over it; the reply's error, or null.
std::unique_ptr<Reqhub::HttpError> showHistory(Yx::Models* models, const RV_1_1::String& path,
                                               const RV_1_1::Directory& loadDirectory)
{
    // std::thread::id has no portable conversion to a number, so its hash serves as the integer
    // that identifies the calling thread.
    const uint64_t threadId = std::hash<std::thread::id>()(std::this_thread::get_id());
    // The first argument is a newly generated identifier rather than the path, so two requests for
    // the same project do not pass the same text.
    const uint32_t index = models->newContext(RV_1_1::String::fromUTF8(Yx::Uuid::generate().str()), true, false,
                                              threadId);
    // Declared ahead of the repository and the dialog on purpose: locals are destroyed in reverse
    // order, so both are let go before the context they work with is removed.
    TemporaryContextGuard guard(models, index);
    Yx::ModelContext* context = index == Yx::Models::NO_CONTEXT ? nullptr : models->context(index);
    if (!context)
        return std::make_unique<Reqhub::InternalServerError>(makeUnexpectedError("7f928a93-8cf8-4dc9-b809-688af2b2e6d0"));

    auto repository = std::make_shared<Yx::ScanDataRepository>(context, true);
    // Any nonzero result becomes a read error that carries the path; the result code itself is not
    // passed on.
    if (repository->loadUpdate(loadDirectory) != 0)
        return std::make_unique<Reqhub::InternalServerError>(readError(path));
    context->setScanDataRepository(repository);
    context->setFilePath(path);
    RV_1_1::SmartPtr<RV_1_1::Directory> repositoryDirectory = repository->getDirectory();
    if (!repositoryDirectory)
        return std::make_unique<Reqhub::InternalServerError>(readError(path));

    const auto& info = Yx::DlgCommitHistory::classInfo();
    Yx::DlgCommitHistory dialog(Yx::getSafeMainWnd(), info.dialogResource, info.module);
    dialog.setProjectLocation(repositoryDirectory->getPath());
    dialog.setProjectName(Yx::ScanDataRepository::getProjectName(*repositoryDirectory));
    // Blocks until the user closes the dialog. Its return value is not looked at, so every way of
    // closing it counts as success.
    dialog.DoModal();
    return nullptr;
}

} // namespace

namespace RevisionsHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!Yx::JsonTypes::hasMember(body, KEY_FILE_PATH))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_FILE_PATH.c_str())));
    const Json::Value& value = Yx::JsonTypes::member(body, KEY_FILE_PATH);
    if (!value.isString())
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_FILE_PATH)));
    RV_1_1::String path = RV_1_1::String::fromUTF8(value.asString());

    Yx::Models* models = getModels();
    if (!models->appInterface())
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("67b28216-59c6-45af-9c9e-d81f7e01e5b2")));

    // Stays the directory to load from when the path names a directory; an entry file path
    // replaces it below.
    RV_1_1::SmartPtr<RV_1_1::Directory> loadDirectory = RV_1_1::Directory::fromString(path);
    if (!loadDirectory)
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_FILE_PATH)));

    // Both branches end with the same pair. For an entry file E in directory D, the input D/E
    // keeps its path and loads from D; the input D loads from D and has its path changed to D/E.
    RV_1_1::SmartPtr<RV_1_1::File> file = RV_1_1::File::fromString(path);
    if (file && Yx::ScanDataRepository::isProjectEntryFile(*file)) {
        // The repository is loaded from the project's directory: the one
        // that holds the named entry file (a directory object of the entry
        // file's own path names no directory).
        loadDirectory = file->getDirectory();
        if (!loadDirectory)
            return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_FILE_PATH)));
    } else {
        RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromString(path);
        if (!directory)
            return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_FILE_PATH)));
        RV_1_1::SmartPtr<RV_1_1::File> entry = Yx::ScanDataRepository::getProjectEntryFile(*directory);
        // The text was usable as a directory but no entry file came back for it, so this is
        // answered as a server-side read error, not as a bad request.
        if (!entry)
            return request.sendResponse(Reqhub::InternalServerError(readError(path)));
        path = entry->getPath();
    }

    // The temporary context is gone before the reply leaves, so that a
    // client never sees it.
    std::unique_ptr<Reqhub::HttpError> failure = showHistory(models, path, *loadDirectory);
    if (failure)
        return request.sendResponse(*failure);
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace RevisionsHandler

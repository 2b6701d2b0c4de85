/*
 * Creates, opens, saves and closes the application's project on POST requests. Create and open
 * call the application interface directly, while save and close go through the projects service. A
 * handler sends exactly one reply: an empty JSON object on success, 400 for a body it can't
 * accept, 500 when the work fails. The helpers that read an optional member or look up the service
 * answer the request themselves on failure, so their callers must return at once without replying
 * again.
 */
#include "Servex/projects/ProjectLifecycleHandlers.h"

#include <memory>

#include "Host/app/AppInterface.h"
#include "Host/base/ExceptionErrors.h"
#include "Host/base/FileSystem.h"
#include "Host/log/Log.h"
#include "Host/model/Models.h"
#include "Host/project/ScanDataRepository.h"
#include "Servex/frame/RequestProgress.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/projects/ProjectReplies.h"
#include "Servex/projects/ProjectsService.h"
#include "Zeduvo/JsonTypes.h"
#include "Zeduvo/Progress.h"

using namespace ProjectReplies;
using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

namespace ProjectLifecycleKeys {
const std::string JSON_ATTR_FOR_IMPORT = "ForImport";
const std::string JSON_ATTR_FILE_PATH = "FilePath";
const std::string JSON_ATTR_SHOW_DIALOG = "ShowDialog";
const std::string JSON_ATTR_MESSAGE = "Message";
const std::string JSON_ATTR_AUTHOR = "Author";
}

using namespace ProjectLifecycleKeys;

namespace {

// The name ends up in the ReadError, so callers pass the path that could not be opened.
Yx::ErrorPtr readError(const std::string& name) { return std::make_unique<Yx::ReadError>(name); }

} // namespace

namespace ProjectCreateHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    Yx::AppInterface* app = getModels()->appInterface();
    if (!app) {
        internalError(request, makeUnexpectedError("511BDD4B-32A8-4FBF-9C2F-2E6498D2D8C8"));
        return;
    }
    bool forImport = false;
    // An absent member leaves the default false; a member of another type has already been
    // answered with 400 here.
    if (!readOptional(request, body, JSON_ATTR_FOR_IMPORT, forImport))
        return;
    // A null ErrorPtr means success, so the branch runs only when newProject's result converts to
    // an actual error.
    if (Yx::ErrorPtr error = Yx::IOMessages::convertToIError(app->newProject(forImport))) {
        internalError(request, std::move(error));
        return;
    }
    ok(request);
}

} // namespace ProjectCreateHandler

namespace ProjectOpenHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, JSON_ATTR_FILE_PATH)) {
        badRequest(request, makeMissingElementError(JSON_ATTR_FILE_PATH.c_str()));
        return;
    }
    const Json::Value& filePath = member(body, JSON_ATTR_FILE_PATH);
    if (!filePath.isString()) {
        badRequest(request, makeInvalidValueError(JSON_ATTR_FILE_PATH));
        return;
    }
    // The UTF-8 text is kept beside the converted one because the error for a directory without an
    // entry file quotes it as it was sent.
    const std::string given = filePath.asString();
    const RV_1_1::String text = RV_1_1::String::fromUTF8(given);
    Yx::AppInterface* app = getModels()->appInterface();
    if (!app) {
        internalError(request, makeUnexpectedError("039BB0FE-D9AD-4065-B256-3913D2EA469A"));
        return;
    }
    // The path is tried as an entry file first and as a directory second. An entry file is opened
    // under the text given; a directory is first resolved to the entry file inside it, so
    // openProject receives an entry file's path either way.
    RV_1_1::String toOpen;
    RV_1_1::SmartPtr<RV_1_1::File> file = RV_1_1::File::fromString(text);
    if (file && Yx::ScanDataRepository::isProjectEntryFile(*file)) {
        toOpen = text;
    } else {
        RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromString(text);
        if (!directory) {
            badRequest(request, makeInvalidValueError(JSON_ATTR_FILE_PATH));
            return;
        }
        RV_1_1::SmartPtr<RV_1_1::File> entry = Yx::ScanDataRepository::getProjectEntryFile(*directory);
        if (!entry) {
            internalError(request, readError(given));
            return;
        }
        toOpen = entry->getPath();
    }
    // Zero is success here; any other result is reported with the resolved path, which for a
    // directory request differs from the path sent.
    if (app->openProject(toOpen) != 0) {
        internalError(request, readError(toOpen.stringUTF8()));
        return;
    }
    ok(request);
}

} // namespace ProjectOpenHandler

namespace ProjectSaveHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::IProjectsService>(request, "67be9cff-20c4-404a-b501-3d6b92c7f160");
    if (!service)
        return;
    // These defaults stand for members the body leaves out: an empty body saves with the dialog,
    // an empty message and this author.
    bool showDialog = true;
    std::string message;
    std::string author = "KAVEN";
    if (!readOptional(request, body, JSON_ATTR_SHOW_DIALOG, showDialog) ||
        !readOptional(request, body, JSON_ATTR_MESSAGE, message) ||
        !readOptional(request, body, JSON_ATTR_AUTHOR, author))
        return;
    // Made only after the whole body has been accepted, so a refused body never reaches the
    // progress or the service.
    auto progress = Yx::progressToRequest(request);
    if (Yx::ErrorPtr error = service->saveProject(showDialog, RV_1_1::String::fromUTF8(message),
                                                  RV_1_1::String::fromUTF8(author), progress)) {
        internalError(request, std::move(error));
        return;
    }
    ok(request);
}

} // namespace ProjectSaveHandler

namespace ProjectCloseHandler {

void post(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IProjectsService>(request, "b3cebbd7-3aa9-4fc2-a8b0-960d1c5c024e");
    if (!service)
        return;
    // The uuid is taken before closeModel because it belongs to the model about to be closed.
    // Without a root it stays empty, which skips the upload but not the close.
    RV_1_1::SmartPtr<Yx::Object> root = Yx::Models::theRoot(Yx::Models::CURRENT);
    const std::string uuid = root ? root->getUuid().str() : std::string();
    Yx::AppInterface* app = getModels()->appInterface();
    if (!uuid.empty() && app) {
        // The logger is optional: without one there is nothing to upload to.
        if (std::shared_ptr<Yx::YxLogger> logger = app->logger())
            logger->uploadUsedFeatures(uuid);
    }
    if (Yx::ErrorPtr error = service->closeModel()) {
        internalError(request, std::move(error));
        return;
    }
    ok(request);
}

} // namespace ProjectCloseHandler

/*
 * Runs the host's file import for a JSON request and turns the outcome into an empty success reply
 * or an error. The handler checks the whole body, resets the apply-to-all choice if asked, and
 * then hands the path and a progress object to the service. The service holds its mutex from the
 * import until the root object's collected exceptions have been read and cleared. The code from
 * importFile, or that of the first collected exception, is mapped to an error type, and this type
 * decides between a 400 and a 500 reply.
 */
#include "Servex/projects/ImportService.h"

#include "Host/app/AppInterface.h"
#include "Host/base/ExceptionErrors.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/ProgressBar.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/RequestProgress.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Zeduvo/JsonTypes.h"

namespace {

const std::string KEY_PATH = "Path";
const std::string KEY_RESET_APPLY_TO_ALL = "ResetApplyToAll";

// The result code an exception carries; 0 when it carries none.
Yx::IOMessages::IOResult codeOf(const Yx::Exception& exception)
{
    const auto* legacy = dynamic_cast<const Yx::LegacyException*>(&exception);
    return legacy ? legacy->getResultCode() : 0;
}

// Null stands for success, so code 0 has to keep its own case. The type chosen here matters beyond
// its text, because isBadRequest tests it: code 11 gives a ReadError and so a 400 reply. Moving a
// code to another case can therefore change the status the client sees.
std::unique_ptr<Yx::IError> errorOf(Yx::IOMessages::IOResult code, const RV_1_1::String& path)
{
    const std::string text = path.stringUTF8();
    switch (code) {
    case 0:
        return nullptr;
    case 11:
    case 13:
    case 32:
        return std::make_unique<Yx::ReadError>(text, std::make_unique<Yx::InvalidValueError>(text));
    case 14:
    case 18:
    case 27:
        return std::make_unique<Yx::ReadError>(text);
    case 23:
    case 24:
        return std::make_unique<Yx::CancellationError>();
    case 26:
        return std::make_unique<Yx::OutOfMemoryError>();
    case 28:
        return std::make_unique<Yx::DuplicateIdentifierError>(text);
    case 254:
        return std::make_unique<Yx::NoProjectOpenedError>();
    case 268:
        // A warning is returned as a non-null error, so the handler replies with it and not with
        // the empty object of a success.
        return std::make_unique<Yx::Warning>("materialFileMissing", "Some material files could not be found.");
    case 269:
        return std::make_unique<Yx::Warning>("textureFileMissing", "Some texture files could not be found.");
    case 277:
        return std::make_unique<Yx::Warning>("payloadMissing", "The payload of the scan can't be loaded.");
    default:
        return Yx::IOMessages::convertToIError(code);
    }
}

bool isBadRequest(const Yx::IError& error)
{
    return dynamic_cast<const Yx::NoProjectOpenedError*>(&error) || dynamic_cast<const Yx::ReadError*>(&error)
           || dynamic_cast<const Yx::DuplicateIdentifierError*>(&error);
}

} // namespace

namespace Yx {

std::unique_ptr<IError> ImportService::import(const RV_1_1::String& path, std::shared_ptr<IProgress> progress) const
{
    // Held until the return, so that another import through this service can neither add to nor
    // clear the root's exceptions before this one has read them.
    std::lock_guard<std::mutex> lock(mutex_);
    GlobalProgressBlock progressBlock;
    Exception::Block exceptionBlock;
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("92c84a75-d1d7-448e-9fd9-794d0191ba81");
    IOMessages::IOResult code = 0;
    {
        // The scope ends the bar as soon as the import returns, before the root's exceptions are
        // looked at.
        ProgressBar bar(std::move(progress));
        code = app->importFile(path);
    }
    RV_1_1::SmartPtr<Object> top = Models::theRoot(Models::CURRENT);
    auto* root = dynamic_cast<RootObject*>(top.get());
    // This host has no model context (and so no root) while no project is
    // open; the host's "no project" is then the answer, as it is where an
    // empty root exists.
    if (!root && code == 254)
        return errorOf(code, path);
    if (!root)
        return makeUnexpectedError("392cfe2f-1c5e-41fa-91a5-93e83301f2f9");
    // The first exception's code wins over the returned one: if importFile gives 14 and the
    // exception carries 28, the caller gets a DuplicateIdentifierError; if it carries 0, the 14
    // stays.
    if (root->getNumExceptions() > 0) {
        RV_1_1::SmartPtr<Exception> first = root->getException(0);
        if (!first)
            return makeUnexpectedError("643000a6-0f4f-4c12-9d07-4b540d5eaada");
        // A collected exception tells what went wrong when it carries a
        // code; one without a code never turns a failed import into a success.
        if (const IOMessages::IOResult raised = codeOf(*first); raised != 0)
            code = raised;
        root->clearExceptions();
    }
    return errorOf(code, path);
}

std::unique_ptr<IError> ImportService::resetApplyToAll() const
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("3CF8EC8E-BEE9-43BD-A45D-3C64191F009B");
    app->resetApplyToAll();
    return nullptr;
}

} // namespace Yx

namespace ImportHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!Yx::JsonTypes::hasMember(body, KEY_PATH))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_PATH.c_str())));
    const Json::Value& path = Yx::JsonTypes::member(body, KEY_PATH);
    if (!path.isString())
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_PATH)));
    // A body without the member leaves the choice as it is.
    bool reset = false;
    if (Yx::JsonTypes::hasMember(body, KEY_RESET_APPLY_TO_ALL)) {
        const Json::Value& value = Yx::JsonTypes::member(body, KEY_RESET_APPLY_TO_ALL);
        if (!value.isBool())
            return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_RESET_APPLY_TO_ALL)));
        reset = value.asBool();
    }
    // A null service means that the lookup has already answered the request, so nothing more may
    // be sent here.
    auto service = getServiceOrAnswer<Yx::IImportService>(request, "B77C4D91-DFCA-4CCC-BDAA-55CC3C7B750F");
    if (!service)
        return;
    // The reset has to come before the import to have an effect on it; if it fails, the import is
    // not started.
    if (reset)
        if (auto error = service->resetApplyToAll())
            return request.sendResponse(Reqhub::InternalServerError(std::move(error)));

    const RV_1_1::String hostPath = RV_1_1::String::fromUTF8(path.asString());
    auto progress = Yx::progressToRequest(request);
    std::unique_ptr<Yx::IError> error = service->import(hostPath, std::static_pointer_cast<IProgress>(progress));
    if (!error)
        return request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
    // The type is tested while the error is still owned here, since either reply below moves it
    // away.
    if (isBadRequest(*error))
        return request.sendResponse(Reqhub::BadRequestError(std::move(error)));
    request.sendResponse(Reqhub::InternalServerError(std::move(error)));
}

} // namespace ImportHandler

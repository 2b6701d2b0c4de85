/*
 * Maps HTTP requests about HTML windows to calls of the host's window service. The helpers share
 * one convention: when one returns false or null, it has already sent the reply and the handler
 * must simply return, otherwise a request would be answered twice. Requests that name a window in
 * their route run through onWindow, which checks the uuid, fetches the service, runs the operation
 * and then sends the error or the success reply. Bodies are validated against a JSON schema before
 * settings are read from them.
 */
#include "Servex/shell/HtmlWindowHandler.h"

#include <memory>

#include "Host/base/JsonSchema.h"
#include "Host/services/HtmlWindowService.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/Setup.h"
#include "Zeduvo/ServiceLocator.h"

namespace {

using Settings = Yx::IHtmlWindowService::WindowSettings;

// Name of the schema resource, looked up in the module that getLibraryModule returns.
const wchar_t* const kSchemaResource = L"Schema_HtmlWindow_Settings_JSON";

// Fills `window` and returns true, or sends the reply and returns false. A route without the
// placeholder is a server error (500), while text that does not parse as a uuid is the client's
// (400).
bool getWindowUuidFromRoute(Yx::Uuid& window, Yx::JsonRequestCallback& request)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto found = parameters.find("uuid");
    if (found == parameters.end()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("3a7c0e52-9d1b-4f64-a8e3-6b2f5d9c1e07")));
        return false;
    }
    if (!window.fromStr(found->second)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("uuid")));
        return false;
    }
    return true;
}

// Null means that a 500 has been sent already.
std::shared_ptr<Yx::IHtmlWindowService> getHtmlWindowService(Yx::JsonRequestCallback& request)
{
    auto service = Yx::ServiceLocator::getService<Yx::IHtmlWindowService>();
    if (!service)
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("c6e1f839-4a2d-4b70-9f5e-0d8a3b7c2e19")));
    return service;
}

// Fills `settings` from the body and returns true, or sends the reply and returns false.
bool readWindowSettings(Settings& settings, const Json::Value& body, Yx::JsonRequestCallback& request)
{
    if (std::unique_ptr<Yx::IError> error = Yx::validateJson(body, kSchemaResource, getLibraryModule())) {
        // A body that breaks the schema gives 400 along with the validator's error; another
        // failure of the validation is not the client's doing and gives 500.
        if (dynamic_cast<const Yx::ValidationError*>(error.get()))
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return false;
    }
    // Values the object held before are removed, so that only the body determines the result.
    // fromJson runs after the validation and thus sees only bodies the schema accepts.
    settings.clear();
    settings.fromJson(body);
    return true;
}

// The settings do not carry the window's identity here, so the uuid is added to the JSON as an
// extra member.
void sendSettings(Yx::JsonRequestCallback& request, const Settings& settings, const Yx::Uuid& window)
{
    Json::Value reply = settings.toJson();
    reply[Settings::JSON_ATTR_UUID] = window.str();
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

// A failed operation on a window: the caller's fault when no such window exists.
void sendWindowError(Yx::JsonRequestCallback& request, Yx::IHtmlWindowService& service, const Yx::Uuid& window,
                     std::unique_ptr<Yx::IError> error)
{
    // The window is checked only after an operation has failed, so the status reflects the state
    // at that moment: a window that was closed in the meantime gives 400, not 500.
    if (service.isWindowUuidValid(window))
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
    else
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("uuid")));
}

// Sends {} rather than null, so the client receives a JSON object.
void sendEmpty(Yx::JsonRequestCallback& request)
{
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

// An operation on the window the route names; `succeeded` answers when it
// does ({} by default).
template <class Operation, class Success>
void onWindow(Yx::JsonRequestCallback& request, Operation operation, Success succeeded)
{
    // The uuid is checked before the service is fetched, so a malformed one gives 400 even when
    // there is no service.
    Yx::Uuid window;
    if (!getWindowUuidFromRoute(window, request))
        return;
    auto service = getHtmlWindowService(request);
    if (!service)
        return;
    // The operation returns null on success. The service is passed by reference and stays alive
    // through the shared pointer held here.
    if (std::unique_ptr<Yx::IError> error = operation(*service, window)) {
        sendWindowError(request, *service, window, std::move(error));
        return;
    }
    succeeded(*service, window);
}

template <class Operation>
void onWindow(Yx::JsonRequestCallback& request, Operation operation)
{
    // Capturing the request by reference works because the lambda is called before this function
    // returns.
    onWindow(request, operation, [&](Yx::IHtmlWindowService&, const Yx::Uuid&) { sendEmpty(request); });
}

} // namespace

namespace HtmlWindowHandler {

namespace Initialize {
void post(Yx::JsonRequestCallback& request)
{
    auto service = getHtmlWindowService(request);
    if (!service)
        return;
    // A window that cannot be prepared now is made when it is asked for.
    service->preloadWindow();
    sendEmpty(request);
}
} // namespace Initialize

// Creates a window from the body and replies with its settings and new uuid.
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    Settings settings;
    if (!readWindowSettings(settings, body, request))
        return;
    auto service = getHtmlWindowService(request);
    if (!service)
        return;
    Yx::Uuid window;
    if (std::unique_ptr<Yx::IError> error = service->createWindow(settings, window)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    // Reads the settings back into the same object, so the reply shows what the service holds and
    // not what the client sent. A non-null result is an error; it is replaced by an unexpected
    // error with its own site identifier.
    if (service->getWindowSettings(window, settings)) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("71d4b8e0-2c5f-4a93-b6e1-9f0c3d7a5e28")));
        return;
    }
    sendSettings(request, settings, window);
}

namespace WindowList {
void get(Yx::JsonRequestCallback& request)
{
    auto service = getHtmlWindowService(request);
    if (!service)
        return;
    // Without open windows the reply is [].
    Json::Value reply(Json::arrayValue);
    for (const Yx::Uuid& window : service->getAllWindows())
        reply.append(window.str());
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}
} // namespace WindowList

void get(Yx::JsonRequestCallback& request)
{
    // Shared by the two lambdas: the first fills it, and the second sends it only if the first
    // succeeded.
    Settings settings;
    onWindow(
        request,
        [&](Yx::IHtmlWindowService& service, const Yx::Uuid& window) {
            return service.getWindowSettings(window, settings);
        },
        [&](Yx::IHtmlWindowService&, const Yx::Uuid& window) { sendSettings(request, settings, window); });
}

void patch(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    // A bad body is answered before the window is looked at.
    Settings settings;
    // From here on the object holds the client's values, which the operation below hands to the
    // service.
    if (!readWindowSettings(settings, body, request))
        return;
    onWindow(
        request,
        [&](Yx::IHtmlWindowService& service, const Yx::Uuid& window) {
            return service.setWindowSettings(window, settings);
        },
        // The reply shows the settings as the service holds them after the change.
        [&](Yx::IHtmlWindowService& service, const Yx::Uuid& window) {
            // Overwrites the client's values with the service's. The change has already been made
            // at this point, so a 500 from here does not mean that it was undone.
            if (service.getWindowSettings(window, settings)) {
                request.sendResponse(
                    Reqhub::InternalServerError(makeUnexpectedError("e85a2f16-0b7d-4c39-a4f2-3d6e9b1c8a50")));
                return;
            }
            sendSettings(request, settings, window);
        });
}

// Replies {} once the window is closed. If closing fails, sendWindowError decides between 400 for
// a uuid the service does not know and 500.
void del(Yx::JsonRequestCallback& request)
{
    onWindow(request, [](Yx::IHtmlWindowService& service, const Yx::Uuid& window) {
        return service.closeWindow(window);
    });
}

namespace BringToFront {
void post(Yx::JsonRequestCallback& request)
{
    // Uses the short form of onWindow, as there is nothing to return but success.
    onWindow(request, [](Yx::IHtmlWindowService& service, const Yx::Uuid& window) {
        return service.bringWindowToTop(window);
    });
}
} // namespace BringToFront

} // namespace HtmlWindowHandler

/*
 * Keeps the routes of the embedded server and decides for each whether the running app may use it.
 * A method route the app may not use is still registered, but with a handler that answers
 * Forbidden; a factory route is left out instead. JSON handlers are wrapped into raw ones and then
 * registered through the raw overload, which also adds the logging wrapper. One mutex guards the
 * tables, and a route can be in only one of the method, HTTP factory and websocket factory tables.
 * Look-ups copy the handlers out and leave running them to the caller.
 */
#include "Servex/frame/RestrictedRouter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

#include "Host/app/AppInterface.h"
#include "Host/log/Jotlog.h"
#include "Host/model/Models.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/HttpHelper.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

namespace {

const std::string CONTENT_TYPE_TEXT = "text/plain";
const std::string CONTENT_TYPE_JSON = "application/json";

// Turns a JSON handler into a raw one: the body and content type are not used.
Reqhub::RawHandler adaptJsonHandler(JsonHandler handler)
{
    return [handler = std::move(handler)](Reqhub::RequestCallback& request, const std::vector<uint8_t>&,
                                          const std::string&) {
        // The wrapper lives on the stack for this one call, so a handler must not keep a reference
        // to it after returning.
        JsonRequestCallback jsonRequest(request);
        handler(jsonRequest);
    };
}

// Turns a JSON body handler into a raw one that checks the content type and
// parses the body before the handler sees it.
Reqhub::RawHandler adaptJsonBodyHandler(JsonBodyHandler handler)
{
    return [handler = std::move(handler)](Reqhub::RequestCallback& request, const std::vector<uint8_t>& body,
                                          const std::string& contentType) {
        JsonRequestCallback jsonRequest(request);
        // The content type is checked before the body is looked at, so an unsupported type gets
        // this answer even when the body is empty or malformed.
        if (!RestrictedRouter::isAcceptedJsonContentType(contentType)) {
            jsonRequest.sendResponse(Reqhub::UnsupportedMediaTypeError({CONTENT_TYPE_TEXT, CONTENT_TYPE_JSON}));
            return;
        }
        Json::Value value;
        if (!RestrictedRouter::parseJsonBody(body, value)) {
            // Nothing in such a body can be named: the error carries no "Name".
            jsonRequest.sendResponse(Reqhub::BadRequestError(std::make_unique<InvalidValueError>()));
            return;
        }
        handler(jsonRequest, value);
    };
}

} // namespace

RestrictedRouter::RestrictedRouter() = default;
RestrictedRouter::~RestrictedRouter() = default;

// A substring search, so parameters do no harm: "application/json; charset=utf-8" is accepted. It
// is case-sensitive, and an empty content type is refused.
bool RestrictedRouter::isAcceptedJsonContentType(const std::string& contentType)
{
    return contentType.find(CONTENT_TYPE_TEXT) != std::string::npos ||
           contentType.find(CONTENT_TYPE_JSON) != std::string::npos;
}

bool RestrictedRouter::parseJsonBody(const std::vector<uint8_t>& body, Json::Value& value)
{
    // Cleared first, so that a refused body leaves null here and not the caller's earlier value.
    value = Json::Value();
    // An empty body counts as valid and stays null, so body handlers must cope with a null value.
    if (body.empty())
        return true;
    const char* begin = reinterpret_cast<const char*>(body.data());
    Json::Value parsed;
    try {
        // Comments are allowed but not kept on the value: a handler that puts
        // (part of) its body into a reply would otherwise write them into the
        // compact reply text, which then is no longer valid JSON.
        Json::Reader reader;
        if (!reader.parse(begin, begin + body.size(), parsed, false))
            return false;
    } catch (const std::exception&) {
        // The reader throws for nesting deeper than its stack limit; such a
        // body is refused like any other that does not parse.
        return false;
    }
    // Bare scalars are refused even if they parse: a body of 5 fails here, while [5] passes.
    if (!JsonTypes::isObjectOrNull(parsed) && !JsonTypes::isArrayOrNull(parsed))
        return false;
    value = std::move(parsed);
    return true;
}

// Names are compared without regard to case. An empty list, or no app interface, allows nothing.
bool RestrictedRouter::isRouteAllowedInApp(const AppList& apps)
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return false;
    const RV_1_1::String name = app->getApplicationName();
    for (const RV_1_1::String& entry : apps) {
        if (entry.compareIgnoreCase(name) == 0)
            return true;
    }
    return false;
}

// Takes no lock itself. createFactoryRoute calls it with mutex_ held, which makes the check and
// the following insert one step.
bool RestrictedRouter::isRouteAvailable(const Reqhub::Route& route) const
{
    return methodRoutes_.find(route) == methodRoutes_.end() &&
           httpFactoryRoutes_.find(route) == httpFactoryRoutes_.end() &&
           websocketFactoryRoutes_.find(route) == websocketFactoryRoutes_.end();
}

// Shared by both factory overloads; the table passed in must be one of those guarded by mutex_.
// False may mean an empty or invalid template, an app that is not listed, or a route already
// taken, and the caller cannot tell which.
template <class Factory>
bool RestrictedRouter::createFactoryRoute(std::map<Reqhub::Route, Factory>& table, const std::string& pathTemplate,
                                          Factory factory, const AppList& apps)
{
    // A factory route that is not available in the running app is not registered at all.
    if (pathTemplate.empty() || !isRouteAllowedInApp(apps))
        return false;
    Reqhub::Route route;
    if (!route.setTemplate(pathTemplate))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isRouteAvailable(route))
        return false;
    table.emplace(route, std::move(factory));
    return true;
}

bool RestrictedRouter::createRoute(const std::string& pathTemplate, Reqhub::WebsocketHandlerFactory factory,
                                   const AppList& apps)
{
    return createFactoryRoute(websocketFactoryRoutes_, pathTemplate, std::move(factory), apps);
}

bool RestrictedRouter::createRoute(const std::string& pathTemplate, Reqhub::HttpHandlerFactory factory,
                                   const AppList& apps)
{
    return createFactoryRoute(httpFactoryRoutes_, pathTemplate, std::move(factory), apps);
}

bool RestrictedRouter::createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate,
                                   JsonBodyHandler handler, const AppList& apps, LoggingFlag logging)
{
    // An empty handler has to be caught here: once wrapped in the adapter's lambda it would look
    // valid to the raw overload and fail only when a request arrived.
    if (pathTemplate.isEmpty() || apps.empty() || !handler)
        return false;
    if (!createRoute(method, pathTemplate, adaptJsonBodyHandler(std::move(handler)), apps, logging))
        return false;
    // Locked only now because the raw overload takes the same mutex. Noting the method after a
    // successful registration keeps refused routes out of jsonBodyRoutes_.
    std::lock_guard<std::mutex> lock(mutex_);
    jsonBodyRoutes_[Reqhub::Route(pathTemplate.stringAnsi())].push_back(method);
    return true;
}

bool RestrictedRouter::createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate,
                                   JsonHandler handler, const AppList& apps, LoggingFlag logging)
{
    // As with body handlers, the raw overload could no longer see that the handler is empty after
    // wrapping.
    if (pathTemplate.isEmpty() || apps.empty() || !handler)
        return false;
    return createRoute(method, pathTemplate, adaptJsonHandler(std::move(handler)), apps, logging);
}

bool RestrictedRouter::createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate,
                                   Reqhub::RawHandler handler, const AppList& apps, LoggingFlag logging)
{
    if (pathTemplate.isEmpty() || apps.empty() || !handler)
        return false;
    // Swapping the handler keeps the route known in other apps, so clients get 403 there and not
    // the answer for an unknown path.
    if (!isRouteAllowedInApp(apps))
        handler = &RestrictedRouter::restrictedHandlerFunction;

    Reqhub::Route route;
    if (!route.setTemplate(pathTemplate.stringAnsi()))
        return false;

    std::lock_guard<std::mutex> lock(mutex_);
    if (websocketFactoryRoutes_.count(route) != 0 || httpFactoryRoutes_.count(route) != 0)
        return false;
    auto entry = methodRoutes_.find(route);
    if (entry != methodRoutes_.end()) {
        // Each method can be registered once per route: GET and POST may share a template, but a
        // second GET is refused and the first one stays.
        for (const auto& [registered, existing] : entry->second) {
            if (registered == method)
                return false;
        }
    }
    // Outside the restricted handler: a restricted route with logging still
    // logs each request before it answers 403.
    if (logging == LOGGING_ON)
        handler = wrapHandlerWithMethodForLogging(std::move(handler), method);
    // The entry is created only after all checks have passed, so a refused call never leaves a
    // route without handlers behind.
    if (entry == methodRoutes_.end())
        entry = methodRoutes_.emplace(route, Reqhub::MethodHandlerList{}).first;
    entry->second.emplace_back(method, std::move(handler));
    return true;
}

// Candidates are tried in the map's key order, not in order of registration, and the first match
// wins. The returned route points at the key inside the map; std::map does not move its keys on
// inserts, so the pointer stays valid after the lock is released for as long as that entry exists.
template <class Entry>
bool RestrictedRouter::findFirst(const std::map<Reqhub::Route, Entry>& table, const std::string& path,
                                 const Reqhub::Route*& route, Entry& out)
{
    // Handlers are copied out so that they run without the router's lock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [candidate, entry] : table) {
        if (candidate.matchesRoute(path)) {
            route = &candidate;
            out = entry;
            return true;
        }
    }
    return false;
}

bool RestrictedRouter::findRoute(const std::string& path, const Reqhub::Route*& route,
                                 Reqhub::WebsocketHandlerFactory& factory)
{
    return findFirst(websocketFactoryRoutes_, path, route, factory);
}

bool RestrictedRouter::findRoute(const std::string& path, const Reqhub::Route*& route,
                                 Reqhub::HttpHandlerFactory& factory)
{
    return findFirst(httpFactoryRoutes_, path, route, factory);
}

bool RestrictedRouter::findRoute(const std::string& path, const Reqhub::Route*& route,
                                 Reqhub::MethodHandlerList& handlers)
{
    // findFirst writes its output only on a match, so without this a miss would leave the caller's
    // old handlers in the list.
    handlers.clear();
    return findFirst(methodRoutes_, path, route, handlers);
}

// Has three outcomes. False means no template matches the path. True with the handler set means
// the method is served. True with methods filled means the path is known but the method is not:
// for a route with GET and PUT, a POST yields those two and leaves the handler untouched. A null
// method just asks for the list.
bool RestrictedRouter::findMethodHandler(const std::string& path, const Reqhub::RequestMethod* method,
                                         const Reqhub::Route*& route, Reqhub::RawHandler& handler,
                                         std::vector<Reqhub::RequestMethod>& methods)
{
    // The handler is copied out so that it runs without the router's lock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [candidate, entry] : methodRoutes_) {
        if (!candidate.matchesRoute(path))
            continue;
        route = &candidate;
        for (const auto& [registered, registeredHandler] : entry) {
            if (method && registered == *method && registeredHandler) {
                handler = registeredHandler;
                return true;
            }
        }
        // Appends without clearing, so the caller should pass an empty vector.
        for (const auto& registered : entry)
            methods.push_back(registered.first);
        // The search ends at the first matching template, even if a later one would serve the
        // requested method.
        return true;
    }
    return false;
}

bool RestrictedRouter::takesJsonBody(const std::string& path, Reqhub::RequestMethod method)
{
    // The template that serves the path is the first match among all method routes.
    std::lock_guard<std::mutex> lock(mutex_);
    // Walks the same map in the same order as findMethodHandler, so both settle on the same
    // template for a path. Searching jsonBodyRoutes_ directly could pick a different one when
    // several templates match.
    for (const auto& [candidate, entry] : methodRoutes_) {
        if (!candidate.matchesRoute(path))
            continue;
        auto json = jsonBodyRoutes_.find(candidate);
        return json != jsonBodyRoutes_.end() &&
               std::find(json->second.begin(), json->second.end(), method) != json->second.end();
    }
    return false;
}

// Has the signature of a raw handler so that it can take the place of a registered one. It reads
// nothing from the request and gives the same reply each time.
void RestrictedRouter::restrictedHandlerFunction(Reqhub::RequestCallback& request, const std::vector<uint8_t>&,
                                                 const std::string&)
{
    Json::Value reply(Json::objectValue);
    reply["Type"] = "RestrictedError";
    const std::string text = Json::StyledWriter().write(reply);
    request.sendResponse(Reqhub::StatusCode::Forbidden, std::vector<uint8_t>(text.begin(), text.end()),
                         CONTENT_TYPE_JSON);
}

Reqhub::RawHandler RestrictedRouter::wrapHandlerWithMethodForLogging(Reqhub::RawHandler handler,
                                                                     Reqhub::RequestMethod method)
{
    // The method is fixed at registration, which is enough because each handler entry belongs to
    // exactly one method.
    return [handler = std::move(handler), method](Reqhub::RequestCallback& request, const std::vector<uint8_t>& body,
                                                  const std::string& contentType) {
        const std::string methodText = Reqhub::HttpHelper::requestMethodToString(method);
        const std::string route = request.getRoute();
        Jotlog::Message fields = Jotlog::Message::map();
        fields.set("action", "request");
        fields.set("route", route);
        fields.set("method", methodText);
        const std::string query = request.getQuery();
        // The field is left out when there is no query, so its presence in a record means the
        // request had one.
        if (!query.empty())
            fields.set("query", query);
        // The record names the logging wrapper as its source, at its fixed line.
        Models::logCustomizedMsgOnline(2, methodText + " " + route, fields, __FILE__,
                                       "Yx::RestrictedRouter::wrapHandlerWithMethodForLogging", 318);
        // Runs after the record is written, so a request whose handler throws or takes long is
        // still in the log.
        handler(request, body, contentType);
    };
}

} // namespace Yx

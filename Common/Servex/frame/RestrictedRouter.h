#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/String.h"
#include "Reqhub/IRouter.h"
#include "Reqhub/Route.h"
#include "Servex/frame/RoutingService.h"

namespace Yx {

// The router the HTTP server asks for every request. It keeps the registered
// routes in three tables ordered by template text (method routes, HTTP
// handler factories, WebSocket factories) and answers a lookup with the first
// template in that order that matches the path.
//
// Availability in the running application is decided when a route is
// registered: a method route whose app list lacks the application's name
// answers every request 403, a factory route is not registered at all.
// Routes are never removed, so a Route handed out by a lookup stays valid as
// long as the router lives.
class RestrictedRouter : public Reqhub::IRouter {
public:
    RestrictedRouter();
    ~RestrictedRouter() override;

    RestrictedRouter(const RestrictedRouter&) = delete;
    RestrictedRouter& operator=(const RestrictedRouter&) = delete;

    bool findRoute(const std::string& path, const Reqhub::Route*& route,
                   Reqhub::WebsocketHandlerFactory& factory) override;
    bool findRoute(const std::string& path, const Reqhub::Route*& route, Reqhub::HttpHandlerFactory& factory) override;
    // The handlers of the first matching template; `handlers` is cleared first.
    bool findRoute(const std::string& path, const Reqhub::Route*& route, Reqhub::MethodHandlerList& handlers) override;
    // Copies only the handler that runs (or, without one, the methods).
    bool findMethodHandler(const std::string& path, const Reqhub::RequestMethod* method, const Reqhub::Route*& route,
                           Reqhub::RawHandler& handler, std::vector<Reqhub::RequestMethod>& methods) override;
    // True for the routes registered with a JSON body handler.
    bool takesJsonBody(const std::string& path, Reqhub::RequestMethod method) override;

    // Each returns true when the route was registered. A refused handler or
    // factory is destroyed.
    bool createRoute(const std::string& pathTemplate, Reqhub::WebsocketHandlerFactory factory, const AppList& apps);
    bool createRoute(const std::string& pathTemplate, Reqhub::HttpHandlerFactory factory, const AppList& apps);
    bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, JsonBodyHandler handler,
                     const AppList& apps, LoggingFlag logging);
    bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, JsonHandler handler,
                     const AppList& apps, LoggingFlag logging);
    bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, Reqhub::RawHandler handler,
                     const AppList& apps, LoggingFlag logging);

    // True when the template is registered in none of the three tables.
    // The caller holds the router's lock.
    bool isRouteAvailable(const Reqhub::Route& route) const;

    // True when the running application's name is in the list (letter case ignored).
    static bool isRouteAllowedInApp(const AppList& apps);

    // The content-type test of JSON body routes: the type contains
    // "text/plain" or "application/json" (case-sensitive).
    static bool isAcceptedJsonContentType(const std::string& contentType);

    // Parses a JSON body route's body: an empty body gives null; otherwise the
    // body must parse (comments allowed) to null, an object or an array.
    // False when the body is refused.
    static bool parseJsonBody(const std::vector<uint8_t>& body, Json::Value& value);

protected:
    // Handler of every method route that is not available in the running
    // application: 403 with {"Type": "RestrictedError"} in styled form.
    static void restrictedHandlerFunction(Reqhub::RequestCallback& request, const std::vector<uint8_t>& body,
                                          const std::string& contentType);

private:
    static Reqhub::RawHandler wrapHandlerWithMethodForLogging(Reqhub::RawHandler handler,
                                                              Reqhub::RequestMethod method);

    // Registration of a factory route into its table (both factory kinds).
    template <class Factory>
    bool createFactoryRoute(std::map<Reqhub::Route, Factory>& table, const std::string& pathTemplate,
                            Factory factory, const AppList& apps);
    // First entry of a table, in key order, whose route matches the path.
    template <class Entry>
    bool findFirst(const std::map<Reqhub::Route, Entry>& table, const std::string& path,
                   const Reqhub::Route*& route, Entry& out);

    std::map<Reqhub::Route, Reqhub::MethodHandlerList> methodRoutes_;
    std::map<Reqhub::Route, Reqhub::HttpHandlerFactory> httpFactoryRoutes_;
    std::map<Reqhub::Route, Reqhub::WebsocketHandlerFactory> websocketFactoryRoutes_;
    // The methods of each template whose handler parses its body as JSON.
    std::map<Reqhub::Route, std::vector<Reqhub::RequestMethod>> jsonBodyRoutes_;
    mutable std::mutex mutex_;
};

} // namespace Yx

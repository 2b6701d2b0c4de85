#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Reqhub/RequestCallback.h"
#include "Reqhub/Route.h"
#include "Reqhub/Types.h"
#include "Reqhub/Websocket.h"

namespace Reqhub {

// A handler object for every method of a route.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    virtual void handle(RequestCallback& request, const std::vector<uint8_t>& body, const std::string& contentType) = 0;
};

using RawHandler = std::function<void(RequestCallback&, const std::vector<uint8_t>&, const std::string&)>;
using MethodHandlerList = std::vector<std::pair<RequestMethod, RawHandler>>;
using HttpHandlerFactory = std::function<std::unique_ptr<HttpHandler>()>;
using WebsocketHandlerFactory = std::function<std::unique_ptr<WebsocketHandler>()>;

// What the server asks, per request, to find a path's handlers. Lookups run
// on the server's threads; the server calls the handler it gets outside them.
class IRouter {
public:
    virtual ~IRouter() = default;
    virtual bool findRoute(const std::string& path, const Route*& route, WebsocketHandlerFactory& factory) = 0;
    virtual bool findRoute(const std::string& path, const Route*& route, HttpHandlerFactory& factory) = 0;
    virtual bool findRoute(const std::string& path, const Route*& route, MethodHandlerList& handlers) = 0;
    // The handler of one method for the path (`method` is empty for a method
    // the server does not know): true when a template matches. Without a
    // handler for the method, `methods` receives the template's methods (the
    // Allow header). Routers that hold many handlers per template override it
    // to copy only the one that runs.
    virtual bool findMethodHandler(const std::string& path, const RequestMethod* method, const Route*& route,
                                   RawHandler& handler, std::vector<RequestMethod>& methods)
    {
        MethodHandlerList handlers;
        if (!findRoute(path, route, handlers))
            return false;
        for (auto& [registered, candidate] : handlers) {
            if (method && registered == *method && candidate) {
                handler = std::move(candidate);
                return true;
            }
        }
        for (const auto& entry : handlers)
            methods.push_back(entry.first);
        return true;
    }
    // True when the method's handler for the path reads its body as JSON: the
    // server then holds the body to its JSON limits. Asked only for requests
    // that carry a body.
    virtual bool takesJsonBody(const std::string& path, RequestMethod method)
    {
        (void)path;
        (void)method;
        return false;
    }
};

} // namespace Reqhub

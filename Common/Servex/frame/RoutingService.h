/*
 * Declares how routes are registered and how the server obtains the router that holds them.
 * Callers work through one of two marker interfaces, and a single class implements both on top of
 * one lazily created router. The handler type passed to createRoute selects the overload, and with
 * it the kind of route.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/String.h"
#include "Reqhub/IRouter.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Forward declarations are enough here, since the two types appear only in references, function
// signatures and a shared_ptr.
class JsonRequestCallback;
class RestrictedRouter;

// Logging switch of a method route: 1 logs every request, anything else none.
enum LoggingFlag : int32_t {
    LOGGING_OFF = 0,
    LOGGING_ON = 1,
};

using AppList = std::vector<RV_1_1::String>;
using JsonHandler = std::function<void(JsonRequestCallback&)>;
using JsonBodyHandler = std::function<void(JsonRequestCallback&, const Json::Value&)>;

// Registration of routes and access to the router that the server is given.
class IRoutingService : public IStatefulService {
public:
    virtual std::shared_ptr<Reqhub::IRouter> getRouter() = 0;
    // The two factory overloads take neither a request method nor a logging flag, and their path
    // is a std::string rather than an RV_1_1::String.
    virtual bool createRoute(const std::string& pathTemplate, Reqhub::WebsocketHandlerFactory factory, const AppList& apps) = 0;
    virtual bool createRoute(const std::string& pathTemplate, Reqhub::HttpHandlerFactory factory, const AppList& apps) = 0;
    // The parameter list of a lambda picks the overload: one taking only JsonRequestCallback& fits
    // JsonHandler, one that also takes a const Json::Value& fits JsonBodyHandler.
    virtual bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, JsonBodyHandler handler,
                             const AppList& apps, LoggingFlag logging) = 0;
    virtual bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, JsonHandler handler,
                             const AppList& apps, LoggingFlag logging) = 0;
    virtual bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, Reqhub::RawHandler handler,
                             const AppList& apps, LoggingFlag logging) = 0;
};

// These add no members; they give the same operations two distinct types, so that a service can be
// registered and looked up under either. Both inherit non-virtually, so a RoutingService holds two
// IRoutingService bases, and converting it straight to IRoutingService is ambiguous: go through
// one of these two first.
class IKavenRoutingService : public IRoutingService {};
class IWebAPIRoutingService : public IRoutingService {};

// The routing service: creates the router on first use and forwards every
// registration to it under its mutex.
class RoutingService : public IKavenRoutingService, public IWebAPIRoutingService {
public:
    RoutingService();
    ~RoutingService() override;

    std::shared_ptr<Reqhub::IRouter> getRouter() override;
    bool createRoute(const std::string& pathTemplate, Reqhub::WebsocketHandlerFactory factory, const AppList& apps) override;
    bool createRoute(const std::string& pathTemplate, Reqhub::HttpHandlerFactory factory, const AppList& apps) override;
    bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, JsonBodyHandler handler,
                     const AppList& apps, LoggingFlag logging) override;
    bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, JsonHandler handler,
                     const AppList& apps, LoggingFlag logging) override;
    bool createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate, Reqhub::RawHandler handler,
                     const AppList& apps, LoggingFlag logging) override;

private:
    RestrictedRouter& router(); // creates it when needed; caller holds mutex_

    // Null until the first registration or getRouter call, then the same router for the life of
    // the service.
    std::shared_ptr<RestrictedRouter> router_;
    // Guards the creation of router_ and each registration forwarded to it.
    std::mutex mutex_;
};

} // namespace Yx

/*
 * Every registration takes the mutex, fetches the one shared router and returns that router's own
 * result unchanged. The router is built by whichever call comes first, so registering routes and
 * asking for the router can happen in either order. What getRouter hands out is the same object
 * the routes were added to, not a copy.
 */
#include "Servex/frame/RoutingService.h"

#include <utility>

#include "Servex/frame/RestrictedRouter.h"

namespace Yx {

RoutingService::RoutingService() = default;
RoutingService::~RoutingService() = default;

// Takes no lock itself: the callers already hold mutex_, and locking a std::mutex twice on one
// thread is undefined and would typically hang.
RestrictedRouter& RoutingService::router()
{
    if (!router_)
        router_ = std::make_shared<RestrictedRouter>();
    return *router_;
}

std::shared_ptr<Reqhub::IRouter> RoutingService::getRouter()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Called only for its side effect; without it, a call made before any registration would
    // return a null pointer.
    router();
    // The caller shares ownership, so the router can outlive this service. The mutex does not
    // cover calls made directly on the returned router.
    return router_;
}

bool RoutingService::createRoute(const std::string& pathTemplate, Reqhub::WebsocketHandlerFactory factory,
                                 const AppList& apps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return router().createRoute(pathTemplate, std::move(factory), apps);
}

bool RoutingService::createRoute(const std::string& pathTemplate, Reqhub::HttpHandlerFactory factory,
                                 const AppList& apps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return router().createRoute(pathTemplate, std::move(factory), apps);
}

bool RoutingService::createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate,
                                 JsonBodyHandler handler, const AppList& apps, LoggingFlag logging)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return router().createRoute(method, pathTemplate, std::move(handler), apps, logging);
}

bool RoutingService::createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate,
                                 JsonHandler handler, const AppList& apps, LoggingFlag logging)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return router().createRoute(method, pathTemplate, std::move(handler), apps, logging);
}

bool RoutingService::createRoute(Reqhub::RequestMethod method, const RV_1_1::String& pathTemplate,
                                 Reqhub::RawHandler handler, const AppList& apps, LoggingFlag logging)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return router().createRoute(method, pathTemplate, std::move(handler), apps, logging);
}

} // namespace Yx

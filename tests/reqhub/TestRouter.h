/*
 * Stands in for the application's router: tests register handlers by template, and the server asks
 * for a route by path. There is one map for each kind of handler, and the type of the last
 * findRoute argument picks the map. One mutex covers all the containers, so a test may add routes
 * while the server is looking others up.
 */
#pragma once

// A small router for the server tests: routes kept in template order, the
// first matching template wins, as the library's router does.

#include <map>
#include <mutex>
#include <vector>

#include "Reqhub/IRouter.h"

namespace reqhubtest {

class TestRouter : public Reqhub::IRouter {
public:
    void add(Reqhub::RequestMethod method, const std::string& tmpl, Reqhub::RawHandler handler)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Handlers for one template add up, one entry for each call, so GET and POST can share a
        // path. The factory maps below keep just the latest registration.
        methods_[Reqhub::Route(tmpl)].emplace_back(method, std::move(handler));
    }
    void addFactory(const std::string& tmpl, Reqhub::HttpHandlerFactory factory)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        factories_[Reqhub::Route(tmpl)] = std::move(factory);
    }
    void addWebsocket(const std::string& tmpl, Reqhub::WebsocketHandlerFactory factory)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        websockets_[Reqhub::Route(tmpl)] = std::move(factory);
    }

    // Requests to the template count as JSON bodies (every method).
    void markJsonBody(const std::string& tmpl)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        json_.emplace_back(tmpl);
    }
    bool takesJsonBody(const std::string& path, Reqhub::RequestMethod) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& route : json_)
            if (route.matchesRoute(path))
                return true;
        return false;
    }

    bool findRoute(const std::string& path, const Reqhub::Route*& route,
                   Reqhub::WebsocketHandlerFactory& factory) override
    {
        return find(websockets_, path, route, factory);
    }
    bool findRoute(const std::string& path, const Reqhub::Route*& route, Reqhub::HttpHandlerFactory& factory) override
    {
        return find(factories_, path, route, factory);
    }
    bool findRoute(const std::string& path, const Reqhub::Route*& route, Reqhub::MethodHandlerList& handlers) override
    {
        // find() writes its output only on a match, so the list is cleared here to be empty after
        // a miss.
        handlers.clear();
        return find(methods_, path, route, handlers);
    }

private:
    std::vector<Reqhub::Route> json_;

    // Walks the map in template order and stops at the first match. The handler is copied out
    // under the lock, but the route is returned as a pointer to the map's key. That pointer
    // outlives the lock because std::map doesn't move its nodes on insertion and nothing here
    // erases one.
    template <class Map, class Out>
    bool find(const Map& map, const std::string& path, const Reqhub::Route*& route, Out& out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [r, value] : map) {
            if (r.matchesRoute(path)) {
                route = &r;
                out = value;
                return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::map<Reqhub::Route, Reqhub::MethodHandlerList> methods_;
    std::map<Reqhub::Route, Reqhub::HttpHandlerFactory> factories_;
    std::map<Reqhub::Route, Reqhub::WebsocketHandlerFactory> websockets_;
};

} // namespace reqhubtest

/*
 * Runs a small HTTP server that hands one fixed JSON description to peers on an IPv4 allow list.
 * Starting it turns the description into a router and the address texts into a sorted list, which
 * the server's accept filter asks about each peer. The running server is shared state behind one
 * mutex: a start fills it, a stop takes it out, and a second start without a stop in between is
 * refused.
 */
#include "WebAPIService.h"

#include <arpa/inet.h>

#include <algorithm>

#include <json/value.h>

#include "Host/base/Json.h"
#include "Host/devices/ScannerAddress.h"
#include "Reqhub/HttpServer.h"
#include "Reqhub/IRouter.h"

namespace Kaven {

namespace {

class Router : public Reqhub::IRouter {
public:
    explicit Router(Json::Value description) : route_("/rvwebapi/scanner")
    {
        // The body is built once and copied into the handler, so each GET sends the same bytes.
        const std::vector<uint8_t> body = Yx::JsonToVector(description, false);
        handlers_.emplace_back(Reqhub::RequestMethod::GET,
                               [body](Reqhub::RequestCallback& request, const std::vector<uint8_t>&,
                                      const std::string&) {
                                   request.sendResponse(Reqhub::StatusCode::OK, body, "application/json");
                               });
    }
    bool findRoute(const std::string&, const Reqhub::Route*&, Reqhub::WebsocketHandlerFactory&) override
    {
        return false;
    }
    bool findRoute(const std::string&, const Reqhub::Route*&, Reqhub::HttpHandlerFactory&) override { return false; }
    // The route handed out points into this router, which must therefore outlive its use; the
    // handlers are copied. Without a match both outputs stay untouched.
    bool findRoute(const std::string& path, const Reqhub::Route*& route, Reqhub::MethodHandlerList& handlers) override
    {
        if (!route_.matchesRoute(path))
            return false;
        route = &route_;
        handlers = handlers_;
        return true;
    }

private:
    Reqhub::Route route_;
    Reqhub::MethodHandlerList handlers_;
};

} // namespace

std::shared_ptr<Reqhub::IRouter> makeScannerRouter(const Json::Value& description)
{
    return std::make_shared<Router>(description);
}

AllowList::AllowList(const std::vector<std::string>& addresses)
{
    for (const std::string& text : addresses) {
        in_addr address{};
        const std::string canonical = Yx::canonicalIPv4Address(text);
        if (!canonical.empty() && inet_pton(AF_INET, canonical.c_str(), &address) == 1)
            numbers_.push_back(address.s_addr);
    }
    std::sort(numbers_.begin(), numbers_.end());
}

bool AllowList::allows(const std::string& peer) const
{
    in_addr address{};
    // IPv6 text such as "::1" fails to parse and is refused; an empty list refuses every peer.
    if (inet_pton(AF_INET, peer.c_str(), &address) != 1)
        return false;
    return std::binary_search(numbers_.begin(), numbers_.end(), address.s_addr);
}

WebAPIService::WebAPIService() : WebAPIService(Options{}) {}

WebAPIService::WebAPIService(Options options) : options_(std::move(options)) {}

WebAPIService::~WebAPIService()
{
    stopWebAPIServer();
}

std::unique_ptr<Yx::IError> WebAPIService::startWebAPIServer(const std::vector<std::string>& allowList,
                                                             const std::vector<std::string>& scannerDescription)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server_)
        return std::make_unique<Yx::NotAllowedError>("the web-API server is already running", nullptr);
    Json::Value description(Json::objectValue);
    // Missing entries become empty strings and entries after the second are ignored.
    description["Type"] = scannerDescription.size() > 0 ? scannerDescription[0] : std::string();
    description["FirmwareVersion"] = scannerDescription.size() > 1 ? scannerDescription[1] : std::string();

    Reqhub::ServerOptions serverOptions;
    serverOptions.bindAddress = options_.bindAddress;
    serverOptions.ioThreads = 1;
    serverOptions.handlerThreads = 4;
    serverOptions.maxConnections = 256;
    serverOptions.maxBodyBytes = 1024 * 1024;
    serverOptions.maxJsonBodyBytes = 1024 * 1024;
    // Scanners name the machine by its network address; who may connect is
    // the allow list's business.
    serverOptions.loopbackHostOnly = false;
    auto allowed = std::make_shared<const AllowList>(allowList);
    serverOptions.acceptFilter = [allowed](const std::string& peer) { return allowed->allows(peer); };
    auto server = std::make_shared<Reqhub::HttpServer>(makeScannerRouter(description), options_.port,
                                                       serverOptions);
    if (!server->isRunning())
        return std::make_unique<Yx::UnexpectedError>("6A1E4C8B-2D57-4F90-B3A6-E8C0F2D5B719",
                                                     "the web-API server could not listen", nullptr);
    // Stored only once it listens, so a failed start leaves server_ empty and can be tried again.
    server_ = std::move(server);
    return nullptr;
}

std::unique_ptr<Yx::IError> WebAPIService::stopWebAPIServer()
{
    std::shared_ptr<Reqhub::HttpServer> server;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The move empties server_ under the lock; the stop itself runs outside it, so getServer()
        // need not wait for it.
        server = std::move(server_);
    }
    // Nothing running: nothing to stop.
    if (server)
        server->stopServer();
    return nullptr;
}

std::shared_ptr<Reqhub::HttpServer> WebAPIService::getServer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

} // namespace Kaven

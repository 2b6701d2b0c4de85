#include "Servex/frame/HttpService.h"

#include "Host/app/AppInterface.h"
#include "Servex/frame/HostAccess.h"

#include <algorithm>
#include <utility>

#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Zeduvo/ServiceLocator.h"

namespace Yx {

// The directory constant is defined before the archive list, which is built from it.
const std::wstring IHttpService::HTML_RESOURCE_DIR_DEFAULT = L"HtmlResources";
const std::vector<std::wstring> IHttpService::HTML_RESOURCE_ARCHIVES = {
    IHttpService::HTML_RESOURCE_DIR_DEFAULT + L"\\" + L"resources.dat",
};
const std::wstring IHttpService::HTML_RESOURCE_CUSTOM_DIR;

namespace {

// Resource paths are written with Windows separators; on this platform a
// backslash is an ordinary file-name character, so it is turned into '/'.
std::wstring toLocalPath(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return path;
}

const wchar_t* const ROOT_MOUNT_POINT = L"/";

} // namespace

HttpService::HttpService(const HttpService& other)
{
    std::lock_guard<std::mutex> lock(other.mutex_);
    server_ = other.server_;
}

HttpService::HttpService(HttpService&& other) noexcept
{
    std::lock_guard<std::mutex> lock(other.mutex_);
    server_ = std::move(other.server_);
}

HttpService& HttpService::operator=(const HttpService& other)
{
    if (this != &other) {
        std::shared_ptr<Reqhub::HttpServer> copy;
        {
            std::lock_guard<std::mutex> lock(other.mutex_);
            copy = other.server_;
        }
        std::shared_ptr<Reqhub::HttpServer> previous;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            previous = std::exchange(server_, std::move(copy));
        }
        // `previous` is released here, outside the lock.
    }
    return *this;
}

HttpService& HttpService::operator=(HttpService&& other) noexcept
{
    if (this != &other) {
        std::shared_ptr<Reqhub::HttpServer> taken;
        {
            std::lock_guard<std::mutex> lock(other.mutex_);
            taken = std::move(other.server_);
        }
        std::shared_ptr<Reqhub::HttpServer> previous;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            previous = std::exchange(server_, std::move(taken));
        }
    }
    return *this;
}

HttpService::~HttpService() = default;

bool HttpService::startHttpServer(std::shared_ptr<Reqhub::IRouter> router, bool flag, uint16_t port,
                                  const std::wstring& resourceDirectory, const std::vector<std::wstring>& archives)
{
    // A server that fails to run is destroyed after the lock is released.
    std::shared_ptr<Reqhub::HttpServer> failed;
    {
        // The lock is held through construction and mounting, so two starts
        // can never both create a server.
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_)
            return false;

        server_ = std::make_shared<Reqhub::HttpServer>(std::move(router), flag, port);

        // Archives first, in list order, then the directory; a failed mount
        // is not reported.
        for (const std::wstring& archive : archives)
            server_->mountResources(toLocalPath(archive), ROOT_MOUNT_POINT);
        server_->mountResources(toLocalPath(resourceDirectory), ROOT_MOUNT_POINT);

        if (server_->isRunning()) {
            // The application's HTML pages are served at "/" of this server.
            if (AppInterface* app = getModels()->appInterface())
                app->setHtmlBaseUrl(RV_1_1::String::fromUTF8("http://127.0.0.1:" + std::to_string(server_->getPort())));
            return true;
        }
        failed = std::move(server_);
    }
    return false;
}

std::shared_ptr<Reqhub::HttpServer> HttpService::getServer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

void HttpService::stopHttpServer()
{
    // The reference is taken out under the lock; the stop itself runs
    // outside it, because it waits for running handlers, and those may call
    // getServer.
    std::shared_ptr<Reqhub::HttpServer> server;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server = std::move(server_);
    }
    if (server)
        server->stopServer();
}

} // namespace Yx

namespace ServerStatsHandler {

void get(Reqhub::RequestCallback& request, const std::vector<uint8_t>& /*body*/, const std::string& /*contentType*/)
{
    std::shared_ptr<Reqhub::HttpServer> server;
    if (auto service = Yx::ServiceLocator::getService<Yx::IHttpService>())
        server = service->getServer();

    if (!server) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("BFB4F022-C473-4187-9009-F83B0E8784E9")));
        return;
    }

    const std::string stats = server->getStats();
    request.sendResponse(Reqhub::StatusCode::OK, std::vector<uint8_t>(stats.begin(), stats.end()), "application/json");
}

} // namespace ServerStatsHandler

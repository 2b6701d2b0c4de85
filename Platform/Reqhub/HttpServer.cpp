#include "Reqhub/HttpServer.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "Reqhub/detail/ServerCore.h"
#include "Reqhub/detail/Wire.h"

namespace Reqhub {

class HttpServer::Impl {
public:
    Impl(std::shared_ptr<IRouter> router, uint16_t port, ServerOptions options)
        : core(std::move(router), port, std::move(options))
    {
    }
    detail::ServerCore core;
};

namespace {
ServerOptions withVerbose(bool verbose)
{
    ServerOptions options;
    options.verbose = verbose;
    return options;
}
} // namespace

HttpServer::HttpServer(std::shared_ptr<IRouter> router, bool verbose, uint16_t port)
    : HttpServer(std::move(router), port, withVerbose(verbose))
{
}

HttpServer::HttpServer(std::shared_ptr<IRouter> router, uint16_t port, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), port, std::move(options)))
{
}

HttpServer::~HttpServer()
{
    if (impl_ && impl_->core.pool().onPoolThread()) {
        // The last reference went on a handler thread (a handler that held the
        // server). That thread can't wait for itself, so the teardown runs on
        // a thread of its own once the handler has returned.
        std::thread([impl = std::move(impl_)]() mutable { impl.reset(); }).detach();
        return;
    }
    impl_.reset();
}

bool HttpServer::isRunning() const
{
    return impl_->core.isRunning();
}

uint16_t HttpServer::getPort() const
{
    return impl_->core.port();
}

std::string HttpServer::getStats() const
{
    return impl_->core.stats();
}

uint16_t HttpServer::mountResources(const std::wstring& path, const std::wstring& mountPoint)
{
    std::string file = detail::wideToUtf8(path);
    std::error_code ec;
    // Resource lists written for Windows name files with backslashes.
    if (file.find('\\') != std::string::npos && !std::filesystem::exists(file, ec)) {
        std::string converted = file;
        std::replace(converted.begin(), converted.end(), '\\', '/');
        file = converted;
    }
    return impl_->core.resources().mount(std::filesystem::path(file), detail::wideToUtf8(mountPoint));
}

bool HttpServer::unmountResources(uint16_t id)
{
    return impl_->core.resources().unmount(id);
}

bool HttpServer::sendNotification(const std::string& name, const std::vector<uint8_t>& data,
                                  const std::string& mimeType)
{
    return impl_->core.notify(name, data, mimeType);
}

void HttpServer::stopServer()
{
    impl_->core.stop();
}

} // namespace Reqhub

/*
 * Keeps one embedded HTTP server behind a mutex and hands out shared references, so a caller of
 * getServer can hold the object even after a stop has emptied the slot. The stats handler reaches
 * the service through the service locator.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Reqhub/HttpServer.h"
#include "Reqhub/IRouter.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Holds the application's one embedded HTTP server.
class IHttpService : public IStatefulService {
public:
    static const std::wstring HTML_RESOURCE_DIR_DEFAULT;
    static const std::vector<std::wstring> HTML_RESOURCE_ARCHIVES;
    static const std::wstring HTML_RESOURCE_CUSTOM_DIR;

    // False means either that a server is already held, which stays as it is, or that the new one
    // did not run and was dropped; only after the second can the call simply be repeated.
    virtual bool startHttpServer(std::shared_ptr<Reqhub::IRouter> router, bool flag, uint16_t port,
                                 const std::wstring& resourceDirectory, const std::vector<std::wstring>& archives) = 0;
    virtual std::shared_ptr<Reqhub::HttpServer> getServer() = 0;
    virtual void stopHttpServer() = 0;
};

class HttpService : public IHttpService {
public:
    HttpService() = default;
    // The copy shares the same server object and gets its own mutex.
    HttpService(const HttpService& other);
    HttpService(HttpService&& other) noexcept;
    HttpService& operator=(const HttpService& other);
    HttpService& operator=(HttpService&& other) noexcept;
    ~HttpService() override;

    bool startHttpServer(std::shared_ptr<Reqhub::IRouter> router, bool flag, uint16_t port,
                         const std::wstring& resourceDirectory, const std::vector<std::wstring>& archives) override;
    std::shared_ptr<Reqhub::HttpServer> getServer() override;
    void stopHttpServer() override;

private:
    // Guards the held reference against concurrent start, stop and getServer.
    mutable std::mutex mutex_;
    std::shared_ptr<Reqhub::HttpServer> server_;
};

} // namespace Yx

namespace ServerStatsHandler {
void get(Reqhub::RequestCallback& request, const std::vector<uint8_t>& body, const std::string& contentType);
}

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/devices/IWebAPIService.h"

namespace Reqhub {
class IRouter;
}

namespace Kaven {

// The web-API server's routes: GET /rvwebapi/scanner answers `description`.
std::shared_ptr<Reqhub::IRouter> makeScannerRouter(const Json::Value& description);

// IPv4 addresses as numbers, sorted, so that the check at accept is a
// binary search. Texts that are no IPv4 address are left out.
class AllowList {
public:
    explicit AllowList(const std::vector<std::string>& addresses);
    // Whether the peer's address text ("192.168.0.7") is on the list.
    bool allows(const std::string& peer) const;

private:
    std::vector<uint32_t> numbers_;
};

// The web-API server the host program provides: a second HTTP server on a
// free port of every interface, which takes a connection only from an
// address of its allow list (others are closed as soon as they are
// accepted, before a byte is read) and answers GET /rvwebapi/scanner with
// the scanner description it was started with.
class WebAPIService : public Yx::IWebAPIService {
public:
    struct Options {
        std::string bindAddress = "0.0.0.0";
        uint16_t port = 0; // 0: a free port
    };

    WebAPIService();
    explicit WebAPIService(Options options);
    ~WebAPIService() override;

    std::unique_ptr<Yx::IError> startWebAPIServer(const std::vector<std::string>& allowList,
                                                  const std::vector<std::string>& scannerDescription) override;
    std::unique_ptr<Yx::IError> stopWebAPIServer() override;
    std::shared_ptr<Reqhub::HttpServer> getServer() override;

private:
    Options options_;
    std::mutex mutex_;
    std::shared_ptr<Reqhub::HttpServer> server_;
};

} // namespace Kaven

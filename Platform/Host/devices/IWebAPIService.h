#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Reqhub {
class HttpServer;
}

namespace Yx {

// The host's web-API server, through which scanners on the network reach the
// application: a second HTTP server of its own, started with an allow list
// of client addresses and the description of the scanner it serves. The host
// program provides and registers it.
class IWebAPIService : public IStatelessService {
public:
    // Starts the server (none may be running), taking connections only from
    // the listed IPv4 addresses; `scannerDescription` holds the scanner's type
    // and then its firmware version.
    virtual std::unique_ptr<IError> startWebAPIServer(const std::vector<std::string>& allowList,
                                                      const std::vector<std::string>& scannerDescription) = 0;
    // Stops the server and frees its port.
    virtual std::unique_ptr<IError> stopWebAPIServer() = 0;
    // The running server; empty when none runs.
    virtual std::shared_ptr<Reqhub::HttpServer> getServer() = 0;
};

} // namespace Yx

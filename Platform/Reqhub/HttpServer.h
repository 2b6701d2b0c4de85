#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Reqhub/IRouter.h"

namespace Reqhub {

// Settings of the embedded server. The defaults suit a local desktop server.
struct ServerOptions {
    // Address to bind; loopback by default. With an IPv4 loopback address the
    // server also listens on [::1] (same port) where the machine has IPv6.
    std::string bindAddress = "127.0.0.1";
    // Threads that run the network I/O.
    unsigned ioThreads = 2;
    // Threads that run handlers; handlers may block (UI-thread waits, long work).
    unsigned handlerThreads = 32;
    size_t maxBodyBytes = 256u * 1024u * 1024u;
    // Routes that read their body as JSON (IRouter::takesJsonBody) get a
    // smaller body cap, and a body with more values than this is refused
    // (413) before it is parsed: parsed JSON takes far more memory than its text.
    size_t maxJsonBodyBytes = 32u * 1024u * 1024u;
    size_t maxJsonValues = 1000000;
    // The request header; a chunked body's trailer counts against it too.
    size_t maxHeaderBytes = 64u * 1024u;
    size_t maxWebsocketMessageBytes = 64u * 1024u * 1024u;
    // Keep-alive connections without traffic are closed after this long; a
    // reply that stops moving (no byte written for this long) too.
    std::chrono::milliseconds idleTimeout{120000};
    // A request header must be complete this long after its first byte (after
    // the connection opened, for the first request).
    std::chrono::milliseconds headerTimeout{30000};
    // Open connections (HTTP and WebSocket); a connection beyond them is
    // answered 503 and closed.
    size_t maxConnections = 4096;
    // A WebSocket receiver whose send budget (a channel's) is over its limit
    // and that has taken none of its frames for this long is closed (1008).
    std::chrono::milliseconds websocketStallTimeout{30000};
    // Path of the server-sent-events stream of notifications.
    std::string notificationPath = "/events";
    // Extra origins allowed besides the server's own loopback origin.
    std::vector<std::string> allowedOrigins;
    // A request whose Host is not a loopback name or address is refused (DNS
    // rebinding). A server that other machines reach by its network address
    // turns this off and admits its clients through acceptFilter instead.
    bool loopbackHostOnly = true;
    // Asked on an I/O thread for every accepted connection, with the peer's
    // IP address as text ("192.168.0.7"; an IPv4 peer of an IPv6 socket in
    // its IPv4 form), before any byte of it is read; false closes the
    // connection at once. Empty: every connection is taken.
    std::function<bool(const std::string& peerAddress)> acceptFilter;
    // Log one line per request to stderr.
    bool verbose = false;
};

// The embedded HTTP/1.1 and WebSocket server. It starts serving in its
// constructor; isRunning tells whether that worked (the port may be taken).
class HttpServer {
public:
    // `verbose` logs one line per request to stderr; port 0 picks a free port.
    HttpServer(std::shared_ptr<IRouter> router, bool verbose, uint16_t port);
    HttpServer(std::shared_ptr<IRouter> router, uint16_t port, ServerOptions options);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool isRunning() const;
    // The port served on (the one picked when 0 was asked for); 0 when not running.
    uint16_t getPort() const;
    // Counters as a JSON object text.
    std::string getStats() const;

    // Serves the files of a directory, or of an archive file (zip, tar ...),
    // under the mount point ("/" or "/name/.../"). Returns the mount's id, 0
    // when the path can't be mounted. Later mounts at the same point are
    // consulted first.
    uint16_t mountResources(const std::wstring& path, const std::wstring& mountPoint);
    bool unmountResources(uint16_t id);

    // Queues a notification for every client of the notification stream and
    // returns; notifications leave in the order of the calls. False when the
    // server does not run.
    bool sendNotification(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType);

    // Stops accepting, closes every connection, waits for running handlers.
    void stopServer();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Reqhub

#pragma once

// Small HTTP, WebSocket and Server-Sent-Events clients for end-to-end tests.
// They only ever talk to the address given (tests use 127.0.0.1); proxies
// from the environment are ignored.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace testsupport {

struct HttpResponse {
    // HTTP status; 0 when the request failed (see error).
    long status = 0;
    std::string body;
    // Response headers by lower-case name; repeated headers joined with ", ".
    std::map<std::string, std::string> headers;
    // Transport error text when status is 0.
    std::string error;

    // The body parsed as JSON; a null value when it does not parse.
    Json::Value json() const;
    // The header's value ("" when absent); `name` in any case.
    std::string header(const std::string& name) const;
};

// One request on a fresh connection. `headers` are "Name: value" lines;
// "Name:" removes a header libcurl would add (such as "Expect:").
HttpResponse httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                         const std::vector<std::string>& headers = {}, long timeoutMs = 10000);

// Percent-encodes every byte but letters, digits and "-_.~" (one path
// segment, such as a file path in a route).
std::string percentEncode(const std::string& text);

// Several requests over one kept-alive connection.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse request(const std::string& method, const std::string& url, const std::string& body = "",
                         const std::vector<std::string>& headers = {}, long timeoutMs = 10000);
    // Connections opened so far by this client (1 when every request reused the first).
    long connectionsOpened() const { return connects_; }

private:
    void* curl_ = nullptr;
    long connects_ = 0;
};

// A WebSocket client; frames arrive on a background thread and wait in a queue.
class WsClient {
public:
    struct Frame {
        bool binary = false;
        std::string data;
    };

    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens ws://127.0.0.1:port/path. `headers` are "Name: value" lines added
    // to (or replacing those of) the upgrade request, e.g. "Origin: ...".
    bool connect(uint16_t port, const std::string& path, const std::vector<std::string>& headers = {},
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Status of the upgrade reply (101 on success, 403/404 ... when refused, 0 without reply).
    int handshakeStatus() const;

    bool sendText(const std::string& text);
    bool sendBinary(const std::string& bytes);
    // Next frame, or nothing when none arrives in time or the connection is closed.
    std::optional<Frame> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Waits until the server has closed the connection.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    bool isOpen() const;
    // Close handshake (if still open), then stops the background thread.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A client of the server's Server-Sent-Events stream.
class SseClient {
public:
    struct Event {
        std::string event;
        std::string data;
    };

    SseClient();
    ~SseClient();
    SseClient(const SseClient&) = delete;
    SseClient& operator=(const SseClient&) = delete;

    // Sends GET path and waits for the reply's header. True for a 200 event stream.
    bool connect(uint16_t port, const std::string& path = "/events", const std::vector<std::string>& headers = {},
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    int status() const;
    // Reply headers by lower-case name.
    std::map<std::string, std::string> headers() const;
    // Next complete event (comment lines are skipped); nothing on time-out or end of stream.
    std::optional<Event> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Comment lines (": ...") received so far.
    int commentsReceived() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Host/base/String.h"

namespace Yx {

// One outgoing HTTP(S) request (libcurl): made for an address, sent once,
// then its response is read. Only http and https addresses are fetched
// (also when redirected); the response body is capped at 32 MB.
class HttpClient {
public:
    static const char* const GET;
    static const char* const POST;

    // Why a request got no (complete) response.
    enum class Failure { None, Resolve, Connect, Send, Receive, Aborted, Transport };

    explicit HttpClient(const RV_1_1::String& address);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Time-outs in milliseconds, each bounding one phase of the request:
    // resolving the host name; connecting once the name is resolved; sending
    // the request once connected; receiving: the response must begin within
    // this time after the request went out, and no pause between two pieces
    // of it may last longer. 0 or less leaves a phase unbounded.
    void SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs);
    void SetAdditionalRequestHeaders(const std::map<std::string, std::string>& headers);
    void SetAdditionalRequestCookies(const std::map<std::string, std::string>& cookies);
    // A request body, sent with its content type.
    void SetRequestBody(std::string body, const std::string& contentType);
    // Called on the sending thread with each piece of the response body as
    // it arrives (it is collected as well). Returning false stops the request.
    void SetBodyObserver(std::function<bool(const char* data, size_t size)> observer);
    // Asked about every 10 ms while the request runs; true stops it (Failure::Aborted).
    void SetAbortCheck(std::function<bool()> check);

    // Sends the request; true when a response arrived (whatever its status).
    // `flag` is accepted for the interface's sake and changes nothing.
    bool SendHttpRequest(const char* method, bool flag = false);
    // The response body, zero-terminated (empty before a response).
    const char* GetRawResponseContent() const { return body_.c_str(); }
    const std::string& GetResponseContent() const { return body_; }
    long GetStatusCode() const { return status_; }
    // The response's status, 0 when no response arrived.
    int GetResponseStatusCodeInt() const { return static_cast<int>(status_); }
    // What went wrong when SendHttpRequest returned false.
    const std::string& GetErrorText() const { return error_; }
    Failure GetFailure() const { return failure_; }

    // For tests only: requests that would go to port 80 go to `port` of the
    // same host instead (0 turns the mapping off), so that a test peer on a
    // free port can stand for a device that listens on port 80.
    static void setTestPortFor80(uint16_t port);
    // For tests only: every time-out is at most `ms` (0 turns the cap off),
    // so that a test of a time-out need not wait for the production value.
    static void setTestTimeoutCap(int ms);

private:
    std::string address_;
    int resolveMs_ = 0, connectMs_ = 0, sendMs_ = 0, receiveMs_ = 0;
    std::map<std::string, std::string> headers_;
    std::map<std::string, std::string> cookies_;
    std::string requestBody_;
    std::string requestContentType_;
    bool hasRequestBody_ = false;
    std::function<bool(const char*, size_t)> observer_;
    std::function<bool()> abortCheck_;
    std::string body_;
    long status_ = 0;
    std::string error_;
    Failure failure_ = Failure::None;
};

} // namespace Yx

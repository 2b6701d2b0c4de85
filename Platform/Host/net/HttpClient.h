#pragma once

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

    explicit HttpClient(const RV_1_1::String& address);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Time-outs in milliseconds: name resolution, connection, sending the
    // request, receiving the response. Resolution and connection together
    // bound the time to connect; all four the whole request.
    void SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs);
    void SetAdditionalRequestHeaders(const std::map<std::string, std::string>& headers);
    void SetAdditionalRequestCookies(const std::map<std::string, std::string>& cookies);

    // Sends the request; true when a response arrived (whatever its status).
    // `flag` is accepted for the interface's sake and changes nothing.
    bool SendHttpRequest(const char* method, bool flag = false);
    // The response body, zero-terminated (empty before a response).
    const char* GetRawResponseContent() const { return body_.c_str(); }
    long GetStatusCode() const { return status_; }
    // What went wrong when SendHttpRequest returned false.
    const std::string& GetErrorText() const { return error_; }

private:
    std::string address_;
    int resolveMs_ = 0, connectMs_ = 0, sendMs_ = 0, receiveMs_ = 0;
    std::map<std::string, std::string> headers_;
    std::map<std::string, std::string> cookies_;
    std::string body_;
    long status_ = 0;
    std::string error_;
};

} // namespace Yx

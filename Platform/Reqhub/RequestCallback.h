#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Reqhub/Types.h"

namespace Reqhub {

class HttpError;

// One request as a handler sees it, and the means to answer it. The server
// hands each request to its handler as one of these; a handler sends exactly
// one final reply. The error reply, the text reply and the text progress
// message are written through the byte reply and byte progress of the same
// object, so a wrapper that forwards those two forwards everything.
class RequestCallback {
public:
    RequestCallback() = default;
    RequestCallback(const RequestCallback&) = default;
    virtual ~RequestCallback() = default;

    // Status of the error with its JSON as "application/json".
    virtual void sendResponse(const HttpError& error);
    // Text body as "text/plain; charset=utf-8".
    virtual void sendResponse(StatusCode status, const std::string& text);
    virtual void sendResponse(StatusCode status, const std::vector<uint8_t>& body, const std::string& contentType) = 0;
    // Text progress message as "text/plain; charset=utf-8".
    virtual void sendProgress(const std::string& text);
    virtual void sendProgress(const std::vector<uint8_t>& body, const std::string& contentType) = 0;
    // True when the client asked for progress messages; progress sent
    // otherwise is dropped. Canceling (client gone) is always detected.
    virtual bool supportsProgressAndCanceling() const = 0;
    virtual bool isCanceled() const = 0;
    // The request path (without the query).
    virtual std::string getRoute() const = 0;
    // Values of the template's braced segments, by name, as sent (not percent-decoded).
    virtual ParameterMap getRouteParameters() const = 0;
    virtual TransportMethod getTransport() const = 0;
    // The raw query text, without the '?'.
    virtual std::string getQuery() const = 0;
    // Query parameters; with `decode` the names and values are percent-decoded
    // (and '+' read as a space).
    virtual ParameterMap getQueryParameters(bool decode) const = 0;
    virtual void setResponseHeader(ResponseHeaderField field, const std::string& value) = 0;
    // The header's value, empty when absent.
    virtual std::string getRequestHeader(RequestHeaderField field) const = 0;
    // Any request header by name (in any case), empty when absent; for
    // programs that speak a protocol of their own over the server (test
    // peers). Wrappers that do not forward it answer empty.
    virtual std::string getRequestHeaderNamed(const std::string& name) const
    {
        (void)name;
        return {};
    }
};

} // namespace Reqhub

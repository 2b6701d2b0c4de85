#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "Reqhub/RequestCallback.h"

namespace Yx {

// The request as a JSON handler sees it: forwards every request operation to
// the server's request object and adds a JSON reply and a JSON progress
// message. Never owns or ends the wrapped request.
class JsonRequestCallback : public Reqhub::RequestCallback {
public:
    explicit JsonRequestCallback(Reqhub::RequestCallback& request);
    JsonRequestCallback(const JsonRequestCallback& other);
    JsonRequestCallback(JsonRequestCallback&& other);
    ~JsonRequestCallback() override;

    using Reqhub::RequestCallback::sendProgress;
    using Reqhub::RequestCallback::sendResponse;

    void sendResponse(Reqhub::StatusCode status, const std::vector<uint8_t>& body, const std::string& contentType) override;
    void sendProgress(const std::vector<uint8_t>& body, const std::string& contentType) override;
    bool supportsProgressAndCanceling() const override;
    bool isCanceled() const override;
    std::string getRoute() const override;
    Reqhub::ParameterMap getRouteParameters() const override;
    Reqhub::TransportMethod getTransport() const override;
    std::string getQuery() const override;
    Reqhub::ParameterMap getQueryParameters(bool decode) const override;
    void setResponseHeader(Reqhub::ResponseHeaderField field, const std::string& value) override;
    std::string getRequestHeader(Reqhub::RequestHeaderField field) const override;

    // Final reply with a JSON value as "application/json".
    virtual void sendResponse(Reqhub::StatusCode status, const Json::Value& value);
    // Progress message with a JSON value as "application/json".
    virtual void sendProgress(const Json::Value& value);

    bool getStyledJson() const { return styled_; }
    void setStyledJson(bool styled) { styled_ = styled; }

private:
    Reqhub::RequestCallback& request_;
    bool styled_ = false;
};

} // namespace Yx

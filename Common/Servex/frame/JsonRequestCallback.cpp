/*
 * Relays each request operation to the wrapped request object and turns JSON values into bytes for
 * the two JSON overloads. Nothing is cached: every getter and every cancel check asks the wrapped
 * request again, so the answers follow its current state. The JSON overloads hand their bytes
 * straight to the wrapped request and do not pass through the byte overloads of this class.
 */
#include "Servex/frame/JsonRequestCallback.h"

#include "Host/base/Json.h"

namespace Yx {

namespace {
const std::string JSON_CONTENT_TYPE = "application/json";
}

// Only a reference is stored, so the request must outlive this wrapper and its copies. Styled
// output stays off until setStyledJson turns it on.
JsonRequestCallback::JsonRequestCallback(Reqhub::RequestCallback& request)
    : Reqhub::RequestCallback(), request_(request), styled_(false)
{
}

// The copy talks to the same request, so a reply through either object reaches the same client.
// The styled flag is separate from then on.
JsonRequestCallback::JsonRequestCallback(const JsonRequestCallback& other)
    : Reqhub::RequestCallback(other), request_(other.request_), styled_(other.styled_)
{
}

// A move is a copy: the wrapper holds only a reference and a flag, and the
// source stays usable.
JsonRequestCallback::JsonRequestCallback(JsonRequestCallback&& other)
    : Reqhub::RequestCallback(other), request_(other.request_), styled_(other.styled_)
{
}

JsonRequestCallback::~JsonRequestCallback() = default;

void JsonRequestCallback::sendResponse(Reqhub::StatusCode status, const std::vector<uint8_t>& body,
                                       const std::string& contentType)
{
    request_.sendResponse(status, body, contentType);
}

void JsonRequestCallback::sendProgress(const std::vector<uint8_t>& body, const std::string& contentType)
{
    request_.sendProgress(body, contentType);
}

bool JsonRequestCallback::supportsProgressAndCanceling() const
{
    return request_.supportsProgressAndCanceling();
}

bool JsonRequestCallback::isCanceled() const
{
    return request_.isCanceled();
}

std::string JsonRequestCallback::getRoute() const
{
    return request_.getRoute();
}

Reqhub::ParameterMap JsonRequestCallback::getRouteParameters() const
{
    return request_.getRouteParameters();
}

Reqhub::TransportMethod JsonRequestCallback::getTransport() const
{
    return request_.getTransport();
}

std::string JsonRequestCallback::getQuery() const
{
    return request_.getQuery();
}

Reqhub::ParameterMap JsonRequestCallback::getQueryParameters(bool decode) const
{
    return request_.getQueryParameters(decode);
}

void JsonRequestCallback::setResponseHeader(Reqhub::ResponseHeaderField field, const std::string& value)
{
    request_.setResponseHeader(field, value);
}

std::string JsonRequestCallback::getRequestHeader(Reqhub::RequestHeaderField field) const
{
    return request_.getRequestHeader(field);
}

// The styled flag is read at the moment of sending, so setStyledJson must be called earlier to
// affect this reply.
void JsonRequestCallback::sendResponse(Reqhub::StatusCode status, const Json::Value& value)
{
    request_.sendResponse(status, JsonToVector(value, styled_), JSON_CONTENT_TYPE);
}

void JsonRequestCallback::sendProgress(const Json::Value& value)
{
    request_.sendProgress(JsonToVector(value, styled_), JSON_CONTENT_TYPE);
}

} // namespace Yx

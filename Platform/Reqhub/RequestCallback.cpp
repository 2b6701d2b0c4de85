/*
 * Turns the convenience replies for errors and text into bytes plus a content type, then hands
 * them to the pure virtual byte overloads. Those calls are virtual, so the derived class does the
 * sending.
 */
#include "Reqhub/RequestCallback.h"

#include <json/writer.h>

#include "Reqhub/HttpError.h"

namespace Reqhub {

namespace {

const std::string kJsonContentType = "application/json";
const std::string kTextContentType = "text/plain; charset=utf-8";

std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // Empty indentation writes the JSON on one line; emitUTF8 keeps non-ASCII text unescaped.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

} // namespace

void RequestCallback::sendResponse(const HttpError& error)
{
    const std::string text = compactJson(error.toJson());
    sendResponse(error.getStatusCode(), std::vector<uint8_t>(text.begin(), text.end()), kJsonContentType);
}

void RequestCallback::sendResponse(StatusCode status, const std::string& text)
{
    sendResponse(status, std::vector<uint8_t>(text.begin(), text.end()), kTextContentType);
}

void RequestCallback::sendProgress(const std::string& text)
{
    sendProgress(std::vector<uint8_t>(text.begin(), text.end()), kTextContentType);
}

} // namespace Reqhub

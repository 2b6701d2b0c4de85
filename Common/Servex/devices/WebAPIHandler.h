#pragma once

#include <string>

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"

// POST and DELETE /kv/v1/webapi: start and stop the host's web-API server.
namespace WebAPIHandler {

extern const std::string JSON_ATTR_IPADRESS;   // "IpWhiteList"
extern const std::string JSON_ATTR_SCANNERINFO; // "scannerInfo"

void post(Yx::JsonRequestCallback& request, const Json::Value& body);
void del(Yx::JsonRequestCallback& request);

} // namespace WebAPIHandler

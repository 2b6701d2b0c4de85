/*
 * Declares the handlers that connect, query and release a scanner, orientate it, run the
 * compensation and apply its parameters; each answers through the request it is given, and only
 * the scanner post reads a body.
 */
#pragma once

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"

// Routes of the on-site compensation under /kv/v1/onsitecompensation/.
namespace OnSiteCompScannerHandler {
void get(Yx::JsonRequestCallback& request);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
void del(Yx::JsonRequestCallback& request);
} // namespace OnSiteCompScannerHandler

namespace OnSiteCompOrientHandler {
void post(Yx::JsonRequestCallback& request);
}

namespace OnSiteCompHandler {
void post(Yx::JsonRequestCallback& request);
}

namespace ApplyOnSiteCompHandler {
void post(Yx::JsonRequestCallback& request);
}

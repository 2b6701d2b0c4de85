#pragma once

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"

// Routes under /kv/v1/htmlwindow: open, list, read, change, raise and close
// the host's HTML windows. Window settings bodies are checked against the
// library's schema resource before they reach the host's service.
namespace HtmlWindowHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body);
void get(Yx::JsonRequestCallback& request);
void patch(Yx::JsonRequestCallback& request, const Json::Value& body);
void del(Yx::JsonRequestCallback& request);

namespace Initialize {
void post(Yx::JsonRequestCallback& request);
}
namespace WindowList {
void get(Yx::JsonRequestCallback& request);
}
namespace BringToFront {
void post(Yx::JsonRequestCallback& request);
}

} // namespace HtmlWindowHandler

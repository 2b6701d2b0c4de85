#pragma once

#include <json/value.h>

namespace Yx {
class JsonRequestCallback;
}

// POST /kv/v1/selections/clear: empties the open project's selection.
namespace SelectionHandler {
void post(Yx::JsonRequestCallback& request);
}

// POST /kv/v1/scans/{uuid}/unload: drops a scan's points from memory.
namespace UnloadScanHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

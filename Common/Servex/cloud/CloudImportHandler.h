#pragma once

#include <json/value.h>

namespace Yx {

class JsonRequestCallback;

// The 18 routes under /tessel/import/: one handler that picks the cloud
// import's operation from the end of the route, reads its inputs from the
// body and answers 200 with the reply, or 500 with the exception's JSON.
namespace CloudImportHandler {
void processAll(JsonRequestCallback& callback, const Json::Value& body);
}

} // namespace Yx

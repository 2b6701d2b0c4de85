#pragma once

// POST /kv/v1/revisions/open: shows the revision history dialog of a
// project on disk (open or not), read into a model context of its own.

namespace Json {
class Value;
}
namespace Yx {
class JsonRequestCallback;
}

namespace RevisionsHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

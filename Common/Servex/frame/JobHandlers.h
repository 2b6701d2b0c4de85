#pragma once

#include <json/value.h>

namespace Yx {
class JsonRequestCallback;
}

// GET and POST /kv/v1/jobs.
namespace JobsHandler {
void get(Yx::JsonRequestCallback& request);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// GET and DELETE /kv/v1/jobs/{uuid}.
namespace JobDetailsHandler {
void get(Yx::JsonRequestCallback& request);
void del(Yx::JsonRequestCallback& request);
}

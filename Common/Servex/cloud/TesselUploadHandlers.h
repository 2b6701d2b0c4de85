#pragma once

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"

namespace TesselProjectListHandler {
// GET /kv/v1/tessel/projects: the cloud projects, the open project's marked "CustomRecommended".
void get(Yx::JsonRequestCallback& request, const Json::Value& body);
}

namespace TesselUploadPointsHandler {
// The request body's schema (JSON Schema text).
extern const char* const SCHEMA;
// POST /kv/v1/tessel/upload/points: uploads points of the open project.
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

#pragma once

#include <string>

#include <json/value.h>

namespace Yx {
class JsonRequestCallback;
}

namespace ProjectTransferKeys {
extern const std::string JSON_ATTR_SOURCE;
extern const std::string JSON_ATTR_PATH;
extern const std::string JSON_ATTR_NAME;
}

// POST /kv/v1/projects: copies a project of any format into a project-file project.
namespace ProjectListHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// PUT /kv/v1/projects/{path}: name, description and position of a project-file project.
namespace ProjectHandler {
void put(Yx::JsonRequestCallback& request, const Json::Value& body);
}

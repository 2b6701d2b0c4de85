#pragma once

#include <string>

#include <json/value.h>

namespace Yx {
class JsonRequestCallback;
}

namespace ProjectLifecycleKeys {
extern const std::string JSON_ATTR_FOR_IMPORT;
extern const std::string JSON_ATTR_FILE_PATH;
extern const std::string JSON_ATTR_SHOW_DIALOG;
extern const std::string JSON_ATTR_MESSAGE;
extern const std::string JSON_ATTR_AUTHOR;
}

// POST /kv/v1/project/create: a new project in the application.
namespace ProjectCreateHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/project/open: opens an entry file or a project directory.
namespace ProjectOpenHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/project/save: saves the open project, with progress.
namespace ProjectSaveHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/project/close: closes the open project.
namespace ProjectCloseHandler {
void post(Yx::JsonRequestCallback& request);
}

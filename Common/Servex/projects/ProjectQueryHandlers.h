/*
 * Declares the GET handlers for the open project, the project search and the recent list, each in
 * its own namespace so that all can be called get, together with the keys they use.
 */
#pragma once

#include <string>

namespace Yx {
class JsonRequestCallback;
}

namespace ProjectQueryKeys {
// The extern is needed: a namespace-scope const would otherwise be local to each source file that
// includes this.
extern const std::string JSON_ATTR_IS_LOADED;
extern const std::string JSON_ATTR_IS_READ_ONLY;
extern const std::string JSON_ATTR_READ_ONLY;
extern const std::string JSON_ATTR_BASE_REVISION;
extern const std::string JSON_ATTR_LAST_REVISION;
extern const std::string QUERY_DIRECTORY;
extern const std::string QUERY_RECURSIVE;
}

// GET /kv/v1/projects/current: the open project's information.
namespace CurrentProjectHandler {
void get(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/projects/is-loaded.
namespace IsProjectLoadedHandler {
void get(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/projects/is-read-only.
namespace IsProjectReadOnlyHandler {
void get(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/projects/search?directory=...&recursive=...
namespace ProjectSearchHandler {
void get(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/projects/recent.
namespace RecentProjectsHandler {
void get(Yx::JsonRequestCallback& request);
}

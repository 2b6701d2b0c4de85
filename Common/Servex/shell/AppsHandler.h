#pragma once

#include "Servex/frame/JsonRequestCallback.h"

namespace AppsHandler {
// GET /kv/v1/apps: the active apps with their tasks.
void get(Yx::JsonRequestCallback& request);
}

namespace IconHandler {
// GET /kv/v1/apps/{app}/icon and /kv/v1/apps/{app}/tasks/{task}/icon: a PNG.
void get(Yx::JsonRequestCallback& request);
}

#pragma once

#include "Servex/frame/JsonRequestCallback.h"

namespace ApplicationHandler {
// GET /kv/v1/application: versions, name and state of the running
// application, server port, plug-ins, apps, folder, optional features, session.
void get(Yx::JsonRequestCallback& request);
}

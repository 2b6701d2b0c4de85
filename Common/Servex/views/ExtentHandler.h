#pragma once

#include "Servex/frame/JsonRequestCallback.h"

// GET /kv/v1/view3dprojectpointcloudextent: the box of what the current 3D
// view of the open project shows, without meshes and point sets, in the
// frame of the project's root.
namespace View3dProjectPointCloudExtentHandler {
void get(Yx::JsonRequestCallback& request);
}

/*
 * Declares one POST entry point for each camera route, all with the same signature;
 * JsonRequestCallback is only forward-declared, so code that uses its members has to include the
 * class's own header.
 */
#pragma once

#include <json/value.h>

namespace Yx {
class JsonRequestCallback;
}

// POST /kv/v1/views/{uuid}/camera/flytopoint.
namespace FlyToPointHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/views/{uuid}/camera/rotationpoint.
namespace RotationPointHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/views/{uuid}/camera/viewall.
namespace CameraViewAllHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/views/{uuid}/camera/lastcameraposition.
namespace ActivateLastCameraPositionHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

#pragma once

#include <memory>
#include <utility>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/model/Models.h"
#include "Reqhub/HttpError.h"

namespace Yx {
class JsonRequestCallback;
}

// GET and POST /kv/v1/objects: the objects of the open project, and new ones.
namespace ObjectListHandler {
void get(Yx::JsonRequestCallback& request);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// GET, PUT and DELETE /kv/v1/objects/{uuid}.
namespace ObjectHandler {
void get(Yx::JsonRequestCallback& request);
void put(Yx::JsonRequestCallback& request, const Json::Value& body);
void del(Yx::JsonRequestCallback& request, const Json::Value& body);
// Moves the folder's children (but its scan managers) into the target, then
// deletes the scan managers and the folder; answers the request.
void disbandScanFolder(const RV_1_1::SmartPtr<Yx::Object>& folder, const RV_1_1::SmartPtr<Yx::Object>& target,
                       Yx::JsonRequestCallback& request);
}

// The object named by the route's "uuid" in the current model context: an
// error to send (500 without the parameter, 404 for a text that is no uuid
// or names nothing), or the object.
std::pair<std::unique_ptr<Reqhub::HttpError>, RV_1_1::SmartPtr<Yx::AttrContainer>>
resolveObjectFromRoute(Yx::JsonRequestCallback& request);

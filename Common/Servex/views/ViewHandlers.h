/*
 * Declares the entry points of the view routes, with one namespace for each route and one free
 * function for each HTTP verb. The functions return void, so a result or a failure has to leave
 * through the request object that is passed in by reference.
 */
#pragma once

#include <json/value.h>

namespace Yx {
class JsonRequestCallback;
}

// GET and POST /kv/v1/views.
namespace ViewsHandler {
void get(Yx::JsonRequestCallback& request);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// GET /kv/v1/views/settings.
namespace GlobalViewSettingsHandler {
void get(Yx::JsonRequestCallback& request);
}

// POST /kv/v1/views/{uuid}/activate.
namespace ViewActivateHandler {
void post(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/views/active-lead.
namespace ActiveLeadViewHandler {
void get(Yx::JsonRequestCallback& request);
}

// GET, PUT and DELETE /kv/v1/views/{uuid}.
namespace ViewObjectHandler {
void get(Yx::JsonRequestCallback& request);
void put(Yx::JsonRequestCallback& request, const Json::Value& body);
void del(Yx::JsonRequestCallback& request);
}

// POST /kv/v1/views/{uuid}/togglecolor.
namespace ToggleColorHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

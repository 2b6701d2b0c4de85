#pragma once

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"

// GET, PUT and DELETE "/kv/v1/settings": the settings object, a change of
// some of its keys, keys back to their defaults; each answers the whole
// settings object.
namespace SettingsHandler {
void get(Yx::JsonRequestCallback& request);
void put(Yx::JsonRequestCallback& request, const Json::Value& body);
void del(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST "/kv/v1/globalreset": the application back to its factory settings.
namespace GlobalResetHandler {
void post(Yx::JsonRequestCallback& request);
}

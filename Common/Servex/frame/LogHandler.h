#pragma once

#include <json/value.h>

#include "Host/log/Jotlog.h"
#include "Servex/frame/JsonRequestCallback.h"

// POST /kv/v1/log: writes one entry into the host's structured log.
namespace LogHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// The structured-log form of a JSON value: integers as 64-bit integers
// (unsigned ones keep their bits), reals as doubles, arrays as lists, objects
// as maps in member order, null as an empty message.
Jotlog::Message jsonToLogMessage(const Json::Value& value);

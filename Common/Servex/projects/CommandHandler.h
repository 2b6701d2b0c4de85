#pragma once

#include <memory>

#include <json/value.h>

#include "Host/ui/Commands.h"
#include "Zeduvo/Errors.h"

namespace Yx {
class JsonRequestCallback;
}

// POST /kv/v1/command: evaluates or executes an application command by name.
namespace CommandHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// The command's arguments from a "Payload" object (null: none); an
// InvalidValueError "Payload" for anything but an object of strings,
// booleans and numbers.
std::unique_ptr<Yx::IError> payloadToStringMap(const Json::Value& payload, Yx::StringMap& arguments);

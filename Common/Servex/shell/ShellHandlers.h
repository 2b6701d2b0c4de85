#pragma once

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"

// The shell's small routes to the desktop: help, the colour dialog and the
// usage-data choice.

namespace HelpHandler {
// POST /kv/v1/help: opens the application's help file.
void post(Yx::JsonRequestCallback& request);
}

namespace ColorPickerHandler {
// POST /kv/v1/dialogs/color {"Color": [r, g, b]}: the colour the user picked.
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

namespace LogglyOptChoiceHandler {
// POST /kv/v1/logglyoptchoice {"Enabled": bool}: stores the usage-data choice.
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

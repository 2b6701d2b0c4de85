#pragma once

#include <json/value.h>

namespace Yx {
class JsonRequestCallback;
}

// POST /kv/v1/dialogs/file: shows the host's file dialog and answers the chosen path(s).
namespace FileDialogHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/open: opens a document, image or directory with the desktop's
// program for it. Programs and scripts are refused.
namespace OpenHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

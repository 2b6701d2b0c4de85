#pragma once

#include "Servex/frame/JsonRequestCallback.h"

namespace LanguagesHandler {
// GET /kv/v1/languages: [{"Id": locale id, "Installed": bool}, ...].
void get(Yx::JsonRequestCallback& request);
}

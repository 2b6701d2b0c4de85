#pragma once

#include <string>
#include <variant>
#include <vector>

#include "Host/base/String.h"
#include "Reqhub/IRouter.h"
#include "Servex/frame/RoutingService.h"

namespace Yx {

// One registration of the route table.
struct RouteRow {
    enum class Kind { Raw, Json, JsonBody, WebSocket };

    Reqhub::RequestMethod method; // unused for the WebSocket row
    const wchar_t* pathTemplate;
    Kind kind;
    const AppList* apps;
    LoggingFlag logging;          // unused for the WebSocket row
    std::variant<std::monostate, Reqhub::RawHandler, JsonHandler, JsonBodyHandler> handler;
};

// The whole HTTP and WebSocket interface of the library, in registration order.
const std::vector<RouteRow>& routeTable();

} // namespace Yx

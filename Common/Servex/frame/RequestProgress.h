#pragma once

// Progress and cancel objects bound to a request: what a long operation
// reports goes to the client as progress messages (JSON numbers), and the
// operation is canceled when the client goes away. Both refer to the request,
// so they are used only while its handler runs.

#include <memory>

#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Progress.h"

namespace Yx {

inline std::shared_ptr<Progress> progressToRequest(JsonRequestCallback& request)
{
    return std::make_shared<Progress>([&request](double value) { request.sendProgress(Json::Value(value)); });
}

inline std::shared_ptr<CancelInfo> cancelWithRequest(JsonRequestCallback& request)
{
    return std::make_shared<CancelInfo>([&request] { return request.isCanceled(); });
}

} // namespace Yx

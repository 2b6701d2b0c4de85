#pragma once

// Pieces the view and camera handlers share.

#include <memory>

#include <json/value.h>

#include "Host/base/Uuid.h"
#include "Reqhub/HttpError.h"
#include "Zeduvo/Errors.h"

namespace Yx {
class IViewService;
class JsonRequestCallback;
struct ViewAllParameters;
}

namespace viewroutes {

using HttpErrorPtr = std::unique_ptr<Reqhub::HttpError>;

template <class E>
bool isError(const Yx::ErrorPtr& error)
{
    return dynamic_cast<const E*>(error.get()) != nullptr;
}

HttpErrorPtr badRequest(Yx::ErrorPtr cause);
HttpErrorPtr internalError(Yx::ErrorPtr cause);

// Reads the route parameter "uuid": absent 500 with the caller's site, not
// an identifier 404 without a cause.
HttpErrorPtr viewUuidFromRoute(Yx::JsonRequestCallback& request, const char* missingSiteId, Yx::Uuid& uuid);

// The view-all settings of a body's "ViewAllConfig": none when the body has
// no such key; a value that is neither an object nor null is refused with
// 400 InvalidValueError "ViewAllConfig".
HttpErrorPtr readViewAllConfig(const Json::Value& body, std::unique_ptr<Yx::ViewAllParameters>& parameters);

// Answers 200 with the view's JSON after a change; a view that cannot be
// read is answered 500 with the error.
void answerViewJson(Yx::JsonRequestCallback& request, const Yx::IViewService& service, const Yx::Uuid& view);

} // namespace viewroutes

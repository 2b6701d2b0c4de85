#pragma once

#include <memory>

#include "Reqhub/HttpError.h"
#include "Reqhub/RequestCallback.h"
#include "Servex/frame/ErrorFactories.h"
#include "Zeduvo/ServiceLocator.h"

// The service a handler needs, looked up on every request. When none is
// registered, the request is answered 500 carrying an unexpected error with
// the handler's own site identifier, and the result is null.
template <class I>
std::shared_ptr<I> getServiceOrAnswer(Reqhub::RequestCallback& request, const char* siteId)
{
    std::shared_ptr<I> service = Yx::ServiceLocator::getService<I>();
    if (!service)
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError(siteId)));
    return service;
}

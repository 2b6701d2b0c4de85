/*
 * Two request handlers that change the current model context: one empties the selection list of
 * the root object, the other looks up a scan by the identifier in the route and unloads it. Each
 * makes its change under an AllocMain lock and sends the outcome of that change only once the lock
 * is gone.
 */
#include "Servex/projects/SelectionHandler.h"

#include "Host/base/ExceptionErrors.h"
#include "Host/model/ProjectObjects.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"

namespace SelectionHandler {

void post(Yx::JsonRequestCallback& request)
{
    Yx::Models* models = getModels();
    Yx::ModelContext* ctx = models->context(Yx::Models::CURRENT);
    {
        // The inner block ends the lock before the reply. A root of another type, or one without a
        // selection list, leaves nothing to clear and still gets OK.
        Yx::AllocMain lock(true, ctx);
        RV_1_1::SmartPtr<Yx::Object> root = Yx::Models::theRoot(Yx::Models::CURRENT);
        if (auto* top = dynamic_cast<Yx::RootObject*>(root.get()))
            if (Yx::SelectionList* selection = top->getSelectionList())
                selection->removeAll(nullptr);
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace SelectionHandler

namespace UnloadScanHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& /*body*/)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("uuid");
    if (it == parameters.end())
        return request.sendResponse(
            Reqhub::InternalServerError(makeUnexpectedError("8C73C16C-8EFE-4B4E-B933-C25EBBA8D9A4")));
    Yx::Uuid uuid;
    // Text that is no identifier gets the same 404 as an unknown scan; only a route without the
    // parameter counts as an internal error.
    if (!uuid.fromStr(it->second))
        return request.sendResponse(Reqhub::NotFoundError());
    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    // The scan is found and unloaded under the model lock, so that no
    // reader of the tree sees it change halfway.
    Yx::AllocMain lock(true, ctx);
    RV_1_1::SmartPtr<Yx::Object> object = ctx ? ctx->findObject(uuid) : RV_1_1::SmartPtr<Yx::Object>();
    auto scan = RV_1_1::dynamicCast<Yx::PtSetObject>(object);
    // The object must pass both the C++ cast and the host's own class test.
    if (!scan || !scan->getClassType().isDerivedFrom(Yx::PtSetObject::Class()))
        return request.sendResponse(Reqhub::NotFoundError());
    Yx::IOMessages::IOResult result = 0;
    {
        // Scoped to the unload alone, so the progress block ends before the lock is released.
        GlobalProgressBlock block;
        result = scan->unload(true);
    }
    // Without this the lock would be held until the function returns, and so while the reply is
    // sent.
    lock.release();
    if (result != 0)
        return request.sendResponse(Reqhub::InternalServerError(Yx::IOMessages::convertToIError(result)));
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace UnloadScanHandler

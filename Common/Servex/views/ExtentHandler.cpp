#include "Servex/views/ExtentHandler.h"

#include <memory>
#include <optional>

#include "Host/base/JsonVectors.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/Commands.h"
#include "Host/view/Ri3d.h"
#include "Host/view/Viewers.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/views/UiCall.h"

namespace {

// What the view shows, taken on the UI thread: the content nodes hold the
// objects they draw, so they stay valid after the view has closed.
struct ShownContent {
    RV_1_1::SmartPtr<Yx::Object> object;
    Ri3d::NodeList nodes;
};

// Reads the current 3D view's content on the UI thread, where viewers close.
Yx::ErrorPtr readShownContent(const Yx::ModelContext* context, ShownContent& out)
{
    static const Yx::UiCallSites sites{"D82B04DF-3818-4A80-907F-C33187691FF3", "C45AE3FB-FA69-4341-946A-4BE4058A6E94",
                                       "879F6A00-BBA2-4CB8-B4D9-29771C6C23E5"};
    return Yx::callOnUiThread(
        [&]() -> Yx::ErrorPtr {
            Ri3d::OglViewer* ogl = context->getStateContext()->getOglViewer();
            if (!ogl)
                return makeUnexpectedError("9C84779D-D89C-4766-9356-B3ADB35BFF20");
            Ri3d::_3Root* root = ogl->getRoot();
            if (!root)
                return makeUnexpectedError("8F5AA026-9458-43F6-8FFE-5FBDEFF7E4B8");
            Yx::BaseViewer* owner = Yx::BaseViewer::getViewer(ogl);
            out.object = owner ? owner->getShownObject() : nullptr;
            out.nodes = root->getNodes();
            return nullptr;
        },
        sites);
}

// Whether the visitor measures only the shown object's content: not for the
// whole project (no object, or the root). This host has no special folders,
// so every other object restricts.
bool restrictsTo(const RV_1_1::SmartPtr<Yx::Object>& object)
{
    return object && !RV_1_1::dynamicCast<Yx::RootObject>(object);
}

} // namespace

namespace View3dProjectPointCloudExtentHandler {

void get(Yx::JsonRequestCallback& request)
{
    Yx::ModelContext* context = getModelContext(Yx::Models::CURRENT);
    if (!context) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("55C40F97-429B-4436-8B06-4645BE6B4499")));
        return;
    }
    ShownContent shown;
    if (Yx::ErrorPtr error = readShownContent(context, shown)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }

    // The box and the reply are made under the model lock; the reply is sent
    // after it is released, so that a slow client never holds the model.
    std::optional<Json::Value> reply;
    {
        Yx::AllocMain lock(true, context);
        Ri3d::KavenBoundingBoxVisitor visitor(shown.object, restrictsTo(shown.object), nullptr, identityMat4d(), true,
                                              0, 0xFFFFFFFFu);
        visitor.addClassToIgnore(Ri3d::_3Mesh::Class());
        visitor.addClassToIgnore(Ri3d::_3PointSet::Class());
        Ri3d::_3Root::accept(shown.nodes, visitor, 2);
        const Yx::Box box = visitor.getBBoxMaybeEmpty();
        if (!box.isEmpty()) {
            // Every corner goes through the root's transformation: under a
            // rotation the two stored corners alone do not bound the box.
            RV_1_1::Mat4d<double> frame = identityMat4d();
            if (auto root = RV_1_1::dynamicCast<Yx::RootObject>(context->root()))
                frame = root->getTransformation();
            RV_1_1::Vec3d<double> min, max;
            Ri3d::transformBox(box, frame, min, max);
            Json::Value json(Json::objectValue);
            Yx::JSONWriter::write(json, "Min", min);
            Yx::JSONWriter::write(json, "Max", max);
            reply = std::move(json);
        }
    }
    if (!reply) {
        request.sendResponse(Reqhub::NotFoundError());
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, *reply);
}

} // namespace View3dProjectPointCloudExtentHandler

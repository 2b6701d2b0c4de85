/*
 * Covers the view operations that move the camera, wait for a picked point or switch the colour
 * mode, and the parsing of the view-all settings. All of them run on the UI thread and look up
 * their viewer there. The camera operations accept only 3D viewers, while the colour toggle starts
 * from any viewer and then filters by kind. The toggle is the delicate one: it changes the display
 * bits, unloads and reloads the scan, and has to take and release the model lock in a fixed order,
 * with an undo for each failure after the change.
 */
#include <cstdint>
#include <optional>

#include "Host/base/JsonVectors.h"
#include "Host/model/Models.h"
#include "Host/model/ObjectCommands.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/FunctorThread.h"
#include "Host/view/Ri3d.h"
#include "Host/view/ScanDisplay.h"
#include "Host/view/Viewers.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/views/UiCall.h"
#include "Servex/views/ViewService.h"
#include "Servex/views/ViewServiceInternal.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

using views::find3dViewer;
using views::findViewer;
using views::uiSites;
using views::unknownView;

const std::string ViewAllParameters::JSON_ATTR_CAMERA_DIRECTION = "CameraDirection";
const std::string ViewAllParameters::JSON_ATTR_CAMERA_UP_DIRECTION = "CameraUpDirection";
const std::string ViewAllParameters::JSON_ATTR_CAMERA_ANIMATION = "CameraAnimation";

namespace {

// A member that the host reader accepts as a vector; absent otherwise.
std::optional<RV_1_1::Vec3d<float>> readVector(const Json::Value& json, const std::string& key)
{
    if (!JsonTypes::hasMember(json, key))
        return std::nullopt;
    RV_1_1::Vec3d<float> value;
    // A true result from the reader means failure. A malformed vector is therefore treated like a
    // missing one and does not fail the request.
    if (JSONReader::read(json, key, value, nullptr))
        return std::nullopt;
    return value;
}

} // namespace

ViewAllParameters::ViewAllParameters(const Json::Value& json)
    : cameraDirection(readVector(json, JSON_ATTR_CAMERA_DIRECTION)),
      cameraUpDirection(readVector(json, JSON_ATTR_CAMERA_UP_DIRECTION))
{
    const Json::Value& animation = JsonTypes::member(json, JSON_ATTR_CAMERA_ANIMATION);
    // Only a real JSON boolean counts. With 1 or "true" the option stays empty, and viewAll then
    // animates as it does by default.
    if (animation.isBool())
        cameraAnimation = animation.asBool();
}

// Shared by flyToPoint and setRotationPoint, which differ only in the behaviour they pass. The int
// must be a valid PickPtHandlerBehaviour value, since the cast below does not check it.
ErrorPtr ViewService::activatePickPtHandler(const Uuid& view, int behaviour) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            Base3dViewer* viewer = find3dViewer(view);
            if (!viewer)
                return unknownView(view);
            RV_1_1::SmartPtr<EventHandler> handler(
                new Ri3d::PickPointHandler(static_cast<Ri3d::PickPointHandler::PickPtHandlerBehaviour>(behaviour)));
            return viewer->addHandlerToViewStack(handler, true);
        },
        uiSites());
}

ErrorPtr ViewService::flyToPoint(const Uuid& view) const
{
    return activatePickPtHandler(view, Ri3d::PickPointHandler::FLY_TO_POINT);
}

ErrorPtr ViewService::setRotationPoint(const Uuid& view) const
{
    return activatePickPtHandler(view, Ri3d::PickPointHandler::SET_ROTATION_POINT);
}

// The direction is set before the camera fits the view, so the fit works with the new orientation.
// A direction without an up direction uses (0, 0, 1) as up.
ErrorPtr ViewService::viewAll(const Uuid& view, const ViewAllParameters* parameters) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            Base3dViewer* viewer = find3dViewer(view);
            if (!viewer)
                return unknownView(view);
            Ri3d::OglViewer* ogl = viewer->getOglViewer();
            // Each step is tested before the next, so a gap anywhere in the chain ends in the
            // single camera test below.
            Ri3d::_3Root* root = ogl ? ogl->getRoot() : nullptr;
            Ri3d::Camera* camera = root ? root->getCamera() : nullptr;
            if (!camera)
                return makeUnexpectedError("27df1972-d24d-45b4-8acb-cdbb7ba3044e");
            // An up direction alone changes nothing.
            if (parameters && parameters->cameraDirection)
                camera->setCamDir(*parameters->cameraDirection,
                                  parameters->cameraUpDirection.value_or(RV_1_1::Vec3d<float>{0, 0, 1}));
            // As a signed 64-bit value, -1 has every bit set.
            int64_t everything = -1;
            viewer->requestUpdate(everything);
            // The camera animates unless the settings hold an explicit false; null settings and an
            // empty option both give true.
            camera->viewAll(parameters && parameters->cameraAnimation ? *parameters->cameraAnimation : true);
            AllocMain lock(true, getModelContext(Models::CURRENT));
            return nullptr;
        },
        uiSites());
}

ErrorPtr ViewService::activateLastCameraPosition(const Uuid& view) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            Base3dViewer* viewer = find3dViewer(view);
            if (!viewer)
                return unknownView(view);
            Ri3d::OglViewer* ogl = viewer->getOglViewer();
            Ri3d::NavigationCtrl* navigation = ogl ? ogl->getNavigationCtrl() : nullptr;
            if (!navigation)
                return makeUnexpectedError("468200ef-8b01-432d-9ae6-01ff941e6b70");
            navigation->activatePreviousCam();
            return nullptr;
        },
        uiSites());
}

namespace {

// The display bits after a toggle, or none when the bits show neither
// recorded pair (intensity and colour, or the mobile format's pair).
std::optional<uint32_t> toggledBits(uint32_t bits)
{
    // Both bits of the mask must be set. The step forces 0x20 on and flips 0x10: 0x15 becomes
    // 0x25, the next toggle gives 0x35, and the one after that 0x25 again.
    if ((bits & 0x5) == 0x5)
        return (bits | 0x20) ^ 0x10;
    // The mirror case forces 0x10 on and flips 0x20, so 0x2A becomes 0x1A and then 0x3A. Bits that
    // contain both pairs, such as 0xF, never get here because the first test wins.
    if ((bits & 0xA) == 0xA)
        return (bits | 0x10) ^ 0x20;
    return std::nullopt;
}

// Undoes the display change of a toggle that failed.
ErrorPtr undoToggle(PtSetDisplay& display, uint32_t oldBits, uint32_t newBits, const char* siteId)
{
    // The arguments are the new value followed by the one it replaces, so here they are swapped
    // against the call in toggleColorMode. The caller must hold the model lock.
    display.setDisplayBits(oldBits, newBits);
    display.setStateWord(display.getStateWord() & ~PtSetDisplay::STATE_CHANGING);
    return makeUnexpectedError(siteId);
}

} // namespace

ErrorPtr ViewService::toggleColorMode(const Uuid& view) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            BaseViewer* viewer = findViewer(view);
            if (!viewer)
                return unknownView(view);
            if (viewer->getKind() != ViewerKind::QUICK && viewer->getKind() != ViewerKind::SPLIT_SIDE)
                return makeInvalidValueError(view.str());

            ModelContext* context = getModelContext(Models::CURRENT);
            // An optional, so that the lock can be released and taken again within the function.
            // An early return releases it through the destructor.
            std::optional<AllocMain> lock(std::in_place, true, context);
            RV_1_1::SmartPtr<PtSetObject> scan = RV_1_1::dynamicCast<PtSetObject>(viewer->getShownObject());
            if (!scan)
                return makeUnexpectedError("13084846-8650-4756-8da0-177d7a0457f4");
            std::shared_ptr<PointData> pointData = getPointData(*scan);
            // The display is a raw pointer obtained from pointData, whose shared pointer keeps
            // that object alive while the lock is released below.
            PtSetDisplay* display = pointData ? pointData->getDisplay() : nullptr;
            if (!display)
                return makeUnexpectedError("88e9b73f-d388-44bc-845c-320bf2228a82");
            if (!display->isColorModeCapable())
                return makeInvalidValueError(view.str());

            // Kept until the end, because an undo needs the old and the new bits.
            const uint32_t oldBits = display->getDisplayBits();
            const std::optional<uint32_t> newBits = toggledBits(oldBits);
            // Nothing has been changed up to here, so this return and the ones above need no undo.
            if (!newBits)
                return std::make_unique<UnsupportedError>(scan->getName().stringUTF8());
            display->setDisplayBits(*newBits, oldBits);
            // Set while the lock is still held. Every return below clears the flag again, either
            // through undoToggle or on the success path.
            display->setStateWord(display->getStateWord() | PtSetDisplay::STATE_CHANGING);

            // The points are read again in the new mode. The reload runs on
            // host functor threads that take the model lock, so the lock is
            // never held while the unload runs or while that work is awaited.
            lock.reset();
            if (unloadScan(*scan, ScanUnloadMode::FOR_RELOAD) != ScanUnloadResult::OK) {
                // The undo writes to the display, so the lock is taken again first.
                lock.emplace(true, context);
                return undoToggle(*display, oldBits, *newBits, "34dfccb8-5436-4268-8f6e-e3d2a3ea5a68");
            }
            lock.emplace(true, context);
            {
                // The sync object exists before the command is set, and close() comes only after
                // the lock is released. Waiting with the lock held would block the threads that
                // need it to finish the reload.
                FunctorThreadSync reload(false);
                Attr::setValue(scan.get(), OBJ_ATTR_COMMAND, AttrStrings::key(5), nullptr, nullptr);
                lock.reset();
                reload.close();
            }
            lock.emplace(true, context);
            // Success is judged by the state of the scan, read after the lock has been taken
            // again.
            if (!scan->isLoaded())
                return undoToggle(*display, oldBits, *newBits, "24b631b5-cad1-4ff1-b784-29eb6673fe68");
            display->setStateWord(display->getStateWord() & ~PtSetDisplay::STATE_CHANGING);
            return nullptr;
        },
        uiSites());
}

} // namespace Yx

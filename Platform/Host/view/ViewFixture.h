#pragma once

// Test fixture of the host's viewers: build viewers of any class, category
// and kind; make the host fail where the view service expects it can; read
// the calls the host recorded. Everything that touches a viewer runs on the
// UI thread (these functions go there and wait when called elsewhere).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class AppInterface;
class Base3dViewer;
class BaseTreeViewer;
class BaseViewer;
class ModelContext;
class Object;
class PtSetObject;

class ViewFixture {
public:
    // Runs `work` on the UI thread of the running host and waits (at once
    // when already on it).
    static void onUi(const std::function<void()>& work);

    // ---- building viewers (registered; active and, unless category 1, lead) ----
    enum class ViewerClass {
        Base,    // a BaseViewer only (of any category, also 1)
        Canvas,  // a CanvasViewer that is no 3D viewer
        Base3d,  // a Base3dViewer with content and camera
        Tree,    // a BaseTreeViewer
    };
    struct ViewerDesc {
        ViewerClass viewerClass = ViewerClass::Base3d;
        int category = 0;
        int kind = 5;
        std::string viewType = "View3d";   // also its JSON class
        RV_1_1::SmartPtr<Object> shown;    // may be null
        ModelContext* context = nullptr;   // null: the current one
    };
    static BaseViewer* makeViewer(const ViewerDesc& desc);
    // The tree view made at start-up (null when closed).
    static BaseTreeViewer* treeView();

    // ---- viewer failures and states ----
    // destroyWindowFrame of the viewer answers `result` (non-zero) and leaves it open.
    static void failDestroy(BaseViewer* viewer, IOMessages::IOResult result);
    // addHandlerToViewStack answers a copy of this error (UnexpectedError with the id).
    static void refuseHandlers(BaseViewer* viewer, const std::string& unexpectedSiteId);
    static void setUsable(BaseViewer* viewer, bool usable);
    static void setHandle(BaseViewer* viewer, void* handle);
    static void setTreeShownStates(BaseTreeViewer* viewer, bool docked, bool floating);
    enum class Part { OglViewer, Root, Camera, NavigationCtrl };
    // Removes a part of a 3D viewer.
    static void removePart(Base3dViewer* viewer, Part part);
    // Called on the UI thread inside updateFromJson after the checks passed;
    // its error becomes the update's result (the hook may close the viewer).
    using UpdateHook = std::function<ErrorPtr(BaseViewer& viewer, const Json::Value& json)>;
    static void setUpdateHook(BaseViewer* viewer, UpdateHook hook);

    // ---- application's creation ----
    enum class Creation { View3d, Correspondence, Quick, Planar, SplitLeft, SplitRight };
    // The creation makes no viewer (a split side: that side is not made).
    static void failCreation(Creation creation, bool fail = true);
    // A correspondence split view manager exists without an open split
    // view (as after the host kept one).
    static void keepSplitManager();

    // ---- scans ----
    static void setDisplayBits(PtSetObject& scan, uint32_t bits);
    static uint32_t displayBits(PtSetObject& scan);
    static uint16_t displayState(PtSetObject& scan);
    static void setColorModeCapable(PtSetObject& scan, bool capable);
    enum class ScanPart { PointData, Display };
    static void removeScanPart(PtSetObject& scan, ScanPart part);
    static void failUnload(PtSetObject& scan, bool fail = true);
    // The reload leaves the scan unloaded.
    static void failReload(PtSetObject& scan, bool fail = true);

    // ---- picks: the user picks a point (project frame) in the view; the
    // handler on top of the stack acts. False when it holds no pick handler.
    static bool pick(Base3dViewer* viewer, const RV_1_1::Vec3d<double>& point);
    // A pick at a pixel of a width x height viewport (ray-cast into the points).
    static bool pickAt(Base3dViewer* viewer, int x, int y, int width, int height);

    // ---- recorded calls of the host ----
    struct Call {
        std::string name;  // e.g. "create3dView", "viewAll", "requestUpdate"
        Uuid viewer;       // nil when the call has no viewer
        Json::Value args;  // the arguments by name, plus "OnUiThread"
    };
    static std::vector<Call> calls();
    static std::vector<Call> calls(const std::string& name);
    static void clearCalls();

    // Clears every injected failure, recorded call and hook.
    static void reset();

    // Host side: records a call (the newest 10000 are kept).
    static void record(const std::string& name, const Uuid& viewer, Json::Value args);
};

} // namespace Yx

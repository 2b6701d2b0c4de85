#pragma once

// The host's viewers. The host program has no display, so a viewer is a
// headless object with real state: an identifier, a category and a kind, a
// title, the object it shows, a handler stack and (3D views) a camera over
// the shown scans' points. Viewers are created and closed on the UI thread
// and live in one registry, found by uuid and listed in creation order.
//
// Categories: 0 document views (3D, correspondence, quick, split, planar),
// 1 the tree view.
// Kinds: 1 tree view, 2 planar view, 3 quick view, 5 3D view, 6 a side of a
// split view, 7 correspondence view.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Host/base/YxClass.h"
#include "Host/model/Models.h"
#include "Host/view/Layers.h"
#include "Zeduvo/Errors.h"

namespace Ri3d {
class OglViewer;
}

namespace Yx {

class BaseViewer;
namespace ViewerCategory {
constexpr int DOCUMENT = 0;
constexpr int TREE = 1;
}

namespace ViewerKind {
constexpr int TREE = 1;
constexpr int PLANAR = 2;
constexpr int QUICK = 3;
constexpr int VIEW3D = 5;
constexpr int SPLIT_SIDE = 6;
constexpr int CORRESPONDENCE = 7;
}

// An event handler a viewer runs on its handler stack (the top one gets the
// viewer's input first).
class EventHandler : public RV_1_1::RefCounted {
    RV_DECLARE_ROOT_CLASS(EventHandler)
public:
    ~EventHandler() override = default;
    // The handler's name in the view JSON ("PickMode").
    virtual std::string getName() const = 0;
};

// Told about changes of the viewer list. Called on the thread that makes the
// change (the UI thread), outside the registry's lock; a listener may call
// the registry's statics.
class ViewerListListener {
public:
    virtual const RV_1_1::YxClass& getClassType() const;
    virtual ~ViewerListListener() = default;
    virtual void onViewerOpened(BaseViewer* viewer);
    // The viewer is no longer registered but still alive during the call.
    virtual void onViewerClosed(BaseViewer* viewer);
    virtual void onActiveViewerChanged(BaseViewer* viewer);
    virtual void onViewerChanged(BaseViewer* viewer);

    static const RV_1_1::YxClass& Class();
};

class BaseViewer {
    RV_DECLARE_ROOT_CLASS(BaseViewer)
public:
    // Keys of the view JSON.
    static const std::string JSON_ATTR_UUID;        // "Uuid" (read-only)
    static const std::string JSON_ATTR_VIEW_TYPE;   // "ViewType" (read-only; also the creation body's key)
    static const std::string JSON_ATTR_TITLE;       // "Title" (string)
    static const std::string JSON_ATTR_OBJECT_UUID; // "ObjectUuid" (read-only; null when none)
    static const std::string JSON_ATTR_ACTIVE;      // "Active" (read-only)
    static const std::string JSON_ATTR_LEAD;        // "Lead" (read-only)
    static const std::string JSON_ATTR_CAMERA;      // "Camera" (3D views; object, see Ri3d::Camera)
    static const std::string JSON_ATTR_ROTATION_POINT; // "RotationPoint" (3D views; read-only, [x, y, z] or null)
    static const std::string JSON_ATTR_PICK_MODE;   // "PickMode" (3D views; read-only, the pending pick or null)
    static const std::string JSON_ATTR_COLOR_MODE;  // "ColorMode" (views of one scan; read-only: "Color", "Intensity")
    static const std::string JSON_ATTR_SHOW_MANIPULATORS; // "ShowManipulators" (correspondence views; bool)
    static const std::string JSON_ATTR_VISIBLE;     // "Visible" (tree view; bool)
    static const std::string JSON_ATTR_LAYER_VISIBILITY; // "LayerVisibility" (drawing views; read-only,
                                                         // {layer name: shown} for the project's layers)
    // View types, which are also the classes under AttrContainer::JSON_ATTR_CLASS.
    static const std::string JSON_VALUE_VIEW3D;                // "View3d"
    static const std::string JSON_VALUE_CORRESPONDENCE_VIEW;   // "CorrespondenceView"
    static const std::string JSON_VALUE_PLANAR_VIEW;           // "PlanarView"
    static const std::string JSON_VALUE_QUICK_VIEW;            // "QuickView"
    static const std::string JSON_VALUE_SPLIT_VIEW;            // "SplitView"
    static const std::string JSON_VALUE_TREE_VIEW;             // "TreeView"

    // ---- registry (safe from any thread; changes are made on the UI thread) ----
    // The registered viewer with that identifier, or null.
    static BaseViewer* getViewer(const Uuid& uuid);
    // The registered viewer that owns this OpenGL viewer, or null.
    static BaseViewer* getViewer(const Ri3d::OglViewer* oglViewer);
    // Every registered viewer, in the order they were registered.
    static std::vector<BaseViewer*> getViewerList();
    // True while the pointer is a registered viewer; never dereferences it.
    static bool isKnownViewer(const BaseViewer* viewer);
    // The active lead viewer, or null; cleared when that viewer closes.
    static BaseViewer* getActiveLeadViewer();
    // The active viewer (the tree view may be it), or null.
    static BaseViewer* getActiveViewer();
    // Closes the viewer's window: it leaves the registry, stops being active
    // or lead, the listeners are told (onViewerClosed) on this thread, and
    // its content is released. 0 on success; a non-zero I/O result for a
    // viewer that is not registered (or when the fixture makes it fail).
    // Called off the UI thread it runs there and waits.
    static IOMessages::IOResult destroyWindowFrame(BaseViewer* viewer);
    static void addViewerListener(std::shared_ptr<ViewerListListener> listener);
    static void rmViewerListener(const std::shared_ptr<ViewerListListener>& listener);
    // Registers a viewer made by the host (the application's creation
    // operations, the fixture); it becomes the active viewer and, unless it
    // is a tree view, the lead. Returns the registered viewer. UI thread.
    static BaseViewer* registerViewer(std::unique_ptr<BaseViewer> viewer);
    // Number of registered viewers that are not tree views.
    static int openDocumentViewCount();
    // Closes every viewer (the runtime's end). UI thread.
    static void closeAllViewers();
    // Queues the close of the document views of a closed model context to
    // the UI thread (without waiting: the caller may hold the project's locks).
    static void closeViewersOfContext(ModelContext* context);

    BaseViewer(int category, int kind, RV_1_1::SmartPtr<Object> shownObject, ModelContext* context);
    virtual ~BaseViewer();
    BaseViewer(const BaseViewer&) = delete;
    BaseViewer& operator=(const BaseViewer&) = delete;

    const Uuid& getUuid() const { return uuid_; }
    int getCategory() const { return category_; }
    int getKind() const { return kind_; }
    // The view type / class text ("View3d", "TreeView", ...).
    virtual std::string getViewType() const = 0;

    RV_1_1::String getTitle() const { return title_; }
    void setTitle(const RV_1_1::String& title) { title_ = title; }

    // The object the viewer shows (may be null) and the model it belongs to.
    RV_1_1::SmartPtr<Object> getShownObject() const { return shownObject_; }
    ModelContext* getModelContext() const { return context_; }

    // Makes the viewer the active one; with `lead`, a document view also
    // becomes the lead viewer. Returns whether the active viewer changed.
    virtual bool makeActiveViewer(bool lead);
    bool isActive() const;
    bool isLead() const;

    // Whether the viewer can be worked with (open and not closing).
    virtual bool isUsable() const;
    // The viewer's window handle; null while it has no window.
    virtual void* getHandle() const;

    // Writes the viewer's description (replacing `out`).
    virtual void toJson(Json::Value& out) const;
    // Applies a view JSON: null changes nothing; a value that is not an
    // object gives InvalidValueError "View"; a known key of the wrong type
    // gives InvalidValueError naming the key; a read-only key whose value
    // differs from the viewer's gives InvalidValueError naming the key.
    // Unknown keys are ignored. Nothing is changed unless every key passes.
    ErrorPtr updateFromJson(const Json::Value& json);

    // Pushes an event handler onto the handler stack (`replaceSameKind`: a
    // handler of the same name already on the stack is taken off first).
    // A null handler gives InvalidValueError "EventHandler".
    virtual ErrorPtr addHandlerToViewStack(RV_1_1::SmartPtr<EventHandler> handler, bool replaceSameKind);
    const std::vector<RV_1_1::SmartPtr<EventHandler>>& getHandlerStack() const { return handlers_; }
    // Takes a handler off the stack; false when it is not on it.
    bool removeHandler(const EventHandler* handler);

    // Update request: the bits of `flags` name what to recompute (-1: all);
    // cleared to 0 once done. A 3D viewer refreshes its content bounds.
    virtual void requestUpdate(int64_t& flags);

protected:
    // Checks and applies the keys of the viewer's own class; `apply` false
    // only checks. Returns the first error.
    virtual ErrorPtr applyJson(const Json::Value& json, bool apply);
    // Releases what the viewer holds (content, handlers) when it closes.
    virtual void releaseContent();
    void setUsable(bool usable) { usable_ = usable; }

private:
    friend class ViewerRegistryAccess; // the registry's bookkeeping
    friend class ViewFixture;          // failure injection in tests
    Uuid uuid_;
    int category_;
    int kind_;
    RV_1_1::String title_;
    RV_1_1::SmartPtr<Object> shownObject_;
    ModelContext* context_;
    std::vector<RV_1_1::SmartPtr<EventHandler>> handlers_;
    bool usable_ = true;
    void* handle_;
};

// A viewer that draws (3D and planar views): it shows the layers of its
// project that its visibility manager does not hide.
class CanvasViewer : public BaseViewer {
    RV_DECLARE_CLASS(CanvasViewer)
public:
    using BaseViewer::BaseViewer;
    // Never null while the viewer lives.
    VisibilityManager* getVisibilityManager() { return &visibility_; }
    // Adds JSON_ATTR_LAYER_VISIBILITY.
    void toJson(Json::Value& out) const override;

private:
    VisibilityManager visibility_;
};

// A viewer of 3D content: its OpenGL viewer holds the content graph and the
// navigation control.
class Base3dViewer : public CanvasViewer {
    RV_DECLARE_CLASS(Base3dViewer)
public:
    Base3dViewer(int kind, RV_1_1::SmartPtr<Object> shownObject, ModelContext* context);
    ~Base3dViewer() override;
    // The OpenGL viewer, or null (after close, or when the fixture removes it).
    Ri3d::OglViewer* getOglViewer() const { return ogl_.get(); }
    void setOglViewer(std::unique_ptr<Ri3d::OglViewer> ogl);
    void toJson(Json::Value& out) const override;
    void requestUpdate(int64_t& flags) override;

protected:
    ErrorPtr applyJson(const Json::Value& json, bool apply) override;
    void releaseContent() override;

private:
    std::unique_ptr<Ri3d::OglViewer> ogl_;
};

// The tree view of the project: shown or hidden, never closed by the view
// service. Its two shown states: docked in the frame, and floating.
class BaseTreeViewer : public BaseViewer {
    RV_DECLARE_CLASS(BaseTreeViewer)
public:
    explicit BaseTreeViewer(ModelContext* context = nullptr);
    // Shows (docked) or hides (both states cleared).
    void show(bool visible);
    bool isShownDocked() const { return docked_; }
    bool isShownFloating() const { return floating_; }
    void setShownStates(bool docked, bool floating);
    std::string getViewType() const override;
    void toJson(Json::Value& out) const override;

protected:
    ErrorPtr applyJson(const Json::Value& json, bool apply) override;

private:
    bool docked_ = true;
    bool floating_ = false;
    friend class ViewFixture;
};

// The concrete views the application creates.
class View3dViewer : public Base3dViewer {
    RV_DECLARE_CLASS(View3dViewer)
public:
    View3dViewer(RV_1_1::SmartPtr<Object> shownObject, ModelContext* context);
    std::string getViewType() const override;
};

class QuickViewer : public Base3dViewer {
    RV_DECLARE_CLASS(QuickViewer)
public:
    QuickViewer(RV_1_1::SmartPtr<Object> scan, ModelContext* context);
    std::string getViewType() const override;
    void toJson(Json::Value& out) const override;
};

class SplitSideViewer : public Base3dViewer {
    RV_DECLARE_CLASS(SplitSideViewer)
public:
    SplitSideViewer(RV_1_1::SmartPtr<Object> scan, ModelContext* context);
    std::string getViewType() const override;
    void toJson(Json::Value& out) const override;
};

class CorrespondenceViewer : public Base3dViewer {
    RV_DECLARE_CLASS(CorrespondenceViewer)
public:
    CorrespondenceViewer(RV_1_1::SmartPtr<Object> cluster, ModelContext* context, bool showManipulators);
    std::string getViewType() const override;
    bool getShowManipulators() const { return showManipulators_; }
    void toJson(Json::Value& out) const override;

protected:
    ErrorPtr applyJson(const Json::Value& json, bool apply) override;

private:
    bool showManipulators_;
};

// A flat (panorama) view of one scan; not a 3D viewer.
class PlanarViewer : public CanvasViewer {
    RV_DECLARE_CLASS(PlanarViewer)
public:
    PlanarViewer(RV_1_1::SmartPtr<Object> scan, ModelContext* context);
    std::string getViewType() const override;
};

class TreeViewer : public BaseTreeViewer {
    RV_DECLARE_CLASS(TreeViewer)
public:
    using BaseTreeViewer::BaseTreeViewer;
};

} // namespace Yx

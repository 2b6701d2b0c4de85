/*
 * Keeps the host's viewers: registers them, tracks which one is active and which is lead, converts
 * their state to and from JSON, and closes them. The shared state is one registry behind a
 * non-recursive mutex, so listeners and content release run after that mutex is let go. A viewer
 * enters through registerViewer, which announces it and then makes it active, and leaves through
 * close, which unlists it, announces that, releases its content and parks the emptied object. View
 * JSON passes through applyJson twice, first to check and then to apply, and every override calls
 * its base first.
 */
#include "Host/view/Viewers.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "Host/base/JsonVectors.h"
#include "Host/model/Attributes.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/UiThread.h"
#include "Host/view/FixtureState.h"
#include "Host/view/Ri3d.h"
#include "Host/view/ScanDisplay.h"
#include "Host/view/UiCall.h"

// The second name on a line is the direct C++ base from the class declaration, so a change of base
// has to be made in both places.
RV_DEFINE_ROOT_CLASS(Yx::EventHandler)
RV_DEFINE_ROOT_CLASS(Yx::BaseViewer)
RV_DEFINE_CLASS(Yx::CanvasViewer, Yx::BaseViewer)
RV_DEFINE_CLASS(Yx::Base3dViewer, Yx::CanvasViewer)
RV_DEFINE_CLASS(Yx::BaseTreeViewer, Yx::BaseViewer)
RV_DEFINE_CLASS(Yx::View3dViewer, Yx::Base3dViewer)
RV_DEFINE_CLASS(Yx::QuickViewer, Yx::Base3dViewer)
RV_DEFINE_CLASS(Yx::SplitSideViewer, Yx::Base3dViewer)
RV_DEFINE_CLASS(Yx::CorrespondenceViewer, Yx::Base3dViewer)
RV_DEFINE_CLASS(Yx::PlanarViewer, Yx::CanvasViewer)
RV_DEFINE_CLASS(Yx::TreeViewer, Yx::BaseTreeViewer)

namespace Yx {

const std::string AttrContainer::JSON_ATTR_CLASS = "Class";

// These strings are built during static initialisation, so static initialisers in other source
// files must not read them: the order between source files is not defined.
const std::string BaseViewer::JSON_ATTR_UUID = "Uuid";
const std::string BaseViewer::JSON_ATTR_VIEW_TYPE = "ViewType";
const std::string BaseViewer::JSON_ATTR_TITLE = "Title";
const std::string BaseViewer::JSON_ATTR_OBJECT_UUID = "ObjectUuid";
const std::string BaseViewer::JSON_ATTR_ACTIVE = "Active";
const std::string BaseViewer::JSON_ATTR_LEAD = "Lead";
const std::string BaseViewer::JSON_ATTR_CAMERA = "Camera";
const std::string BaseViewer::JSON_ATTR_ROTATION_POINT = "RotationPoint";
const std::string BaseViewer::JSON_ATTR_PICK_MODE = "PickMode";
const std::string BaseViewer::JSON_ATTR_COLOR_MODE = "ColorMode";
const std::string BaseViewer::JSON_ATTR_SHOW_MANIPULATORS = "ShowManipulators";
const std::string BaseViewer::JSON_ATTR_VISIBLE = "Visible";
const std::string BaseViewer::JSON_ATTR_LAYER_VISIBILITY = "LayerVisibility";
const std::string BaseViewer::JSON_VALUE_VIEW3D = "View3d";
const std::string BaseViewer::JSON_VALUE_CORRESPONDENCE_VIEW = "CorrespondenceView";
const std::string BaseViewer::JSON_VALUE_PLANAR_VIEW = "PlanarView";
const std::string BaseViewer::JSON_VALUE_QUICK_VIEW = "QuickView";
const std::string BaseViewer::JSON_VALUE_SPLIT_VIEW = "SplitView";
const std::string BaseViewer::JSON_VALUE_TREE_VIEW = "TreeView";

// ---------------------------------------------------------------- listener

const RV_1_1::YxClass& ViewerListListener::Class()
{
    static const RV_1_1::YxClass c("Yx::ViewerListListener", nullptr);
    return c;
}
const RV_1_1::YxClass& ViewerListListener::getClassType() const { return Class(); }
// The default callbacks do nothing, so a listener overrides only the changes it cares about.
void ViewerListListener::onViewerOpened(BaseViewer*) {}
void ViewerListListener::onViewerClosed(BaseViewer*) {}
void ViewerListListener::onActiveViewerChanged(BaseViewer*) {}
void ViewerListListener::onViewerChanged(BaseViewer*) {}

// ---------------------------------------------------------------- registry

namespace {
// I/O results of destroyWindowFrame.
constexpr IOMessages::IOResult NOT_A_VIEWER = 2;
// Closed viewers are kept (without content) so that their addresses are not
// reused by new viewers while stale pointers may still be tested.
constexpr std::size_t RETIRED_KEPT = 1024;
} // namespace

// Holds the registry and the steps that need BaseViewer's private members. BaseViewer names it as
// a friend, which is why releasing a viewer's content is done here and not in a free function.
class ViewerRegistryAccess {
public:
    // Everything in here is read and written under `mutex`. `active` and `lead` are null or point
    // into `open`, since close clears them in the same locked step that takes the viewer out.
    struct Registry {
        std::mutex mutex;
        // Owns the open viewers in registration order; getViewerList passes that order on.
        std::vector<std::unique_ptr<BaseViewer>> open;
        // Holds the same viewers as `open`, by address. The two change together under one lock,
        // and the set lets a pointer of unknown state be tested without reading through it.
        std::unordered_set<const BaseViewer*> known;
        // Owns closed viewers, oldest at the front, so the front is the one dropped when the limit
        // is passed.
        std::deque<std::unique_ptr<BaseViewer>> retired;
        BaseViewer* active = nullptr;
        BaseViewer* lead = nullptr;
        // The vector behind this pointer is not modified once it is stored here; adding or
        // removing a listener stores a new vector instead.
        std::shared_ptr<const std::vector<std::shared_ptr<ViewerListListener>>> listeners =
            std::make_shared<std::vector<std::shared_ptr<ViewerListListener>>>();
    };

    static Registry& registry()
    {
        static Registry* r = new Registry; // outlives static destruction order
        return *r;
    }

    // Takes the registry mutex for the copy of the pointer, so it must not be called by code that
    // already holds it.
    static auto listeners()
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        return r.listeners;
    }

    // Tells every listener; a listener that throws does not keep the others
    // (or the change) from going on.
    template <class Call>
    static void tell(const Call& call)
    {
        // Call this without the registry mutex: listeners() locks it, and a callback may call the
        // registry functions, which lock it too.
        for (const auto& l : *listeners()) {
            try {
                call(*l);
            } catch (const std::exception& e) {
                Models::getOrCreate()->appendLogMsgExt(
                    RV_1_1::String::fromUTF8(std::string("Viewer listener failed: ") + e.what()), 1, __FILE__,
                    __LINE__, __func__);
            } catch (...) {
                Models::getOrCreate()->appendLogMsgExt(L"Viewer listener failed", 1, __FILE__, __LINE__, __func__);
            }
        }
    }

    // Closes the viewer on the calling thread.
    static IOMessages::IOResult close(BaseViewer* viewer);
    // Empties a closed viewer but leaves its uuid, category and title readable, so a listener or
    // caller that still has the pointer can identify it.
    static void releaseContent(BaseViewer& viewer)
    {
        // The virtual release runs first, while the handlers and the shown object are still there
        // for an override to use.
        viewer.releaseContent();
        viewer.handlers_.clear();
        viewer.shownObject_ = nullptr;
        viewer.usable_ = false;
        viewer.handle_ = nullptr;
    }
};

using Access = ViewerRegistryAccess;

BaseViewer* BaseViewer::getViewer(const Uuid& uuid)
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& v : r.open)
        if (v->getUuid() == uuid)
            return v.get();
    return nullptr;
}

BaseViewer* BaseViewer::getViewer(const Ri3d::OglViewer* oglViewer)
{
    // Without this test a null argument would match any 3D viewer whose OpenGL viewer has been
    // removed, because that viewer's getOglViewer() is null as well.
    if (!oglViewer)
        return nullptr;
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& v : r.open)
        if (auto* v3 = dynamic_cast<Base3dViewer*>(v.get()); v3 && v3->getOglViewer() == oglViewer)
            return v.get();
    return nullptr;
}

std::vector<BaseViewer*> BaseViewer::getViewerList()
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The result is a copy, so callers can open or close viewers while walking it. A pointer in it
    // may belong to a closed viewer by the time it is used; isKnownViewer tells.
    std::vector<BaseViewer*> list;
    list.reserve(r.open.size());
    for (const auto& v : r.open)
        list.push_back(v.get());
    return list;
}

bool BaseViewer::isKnownViewer(const BaseViewer* viewer)
{
    if (!viewer)
        return false;
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Only the address is looked up, so a pointer to a closed viewer may be passed in.
    return r.known.count(viewer) != 0;
}

BaseViewer* BaseViewer::getActiveLeadViewer()
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.lead;
}

BaseViewer* BaseViewer::getActiveViewer()
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.active;
}

int BaseViewer::openDocumentViewCount()
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    int count = 0;
    // Counts viewers, not windows on a document: two registered sides of a split view count as 2,
    // and the tree view counts as 0.
    for (const auto& v : r.open)
        if (v->getCategory() != ViewerCategory::TREE)
            ++count;
    return count;
}

BaseViewer* BaseViewer::registerViewer(std::unique_ptr<BaseViewer> viewer)
{
    if (!viewer)
        return nullptr;
    // The plain pointer is taken before the move, because `viewer` is empty afterwards.
    BaseViewer* raw = viewer.get();
    auto& r = Access::registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.known.insert(raw);
        r.open.push_back(std::move(viewer));
    }
    // Listeners hear onViewerOpened before onActiveViewerChanged for the same viewer. If a
    // listener closes the viewer right here, makeActiveViewer finds it unregistered and changes
    // nothing.
    Access::tell([raw](ViewerListListener& l) { l.onViewerOpened(raw); });
    raw->makeActiveViewer(raw->getCategory() != ViewerCategory::TREE);
    return raw;
}

IOMessages::IOResult BaseViewer::destroyWindowFrame(BaseViewer* viewer)
{
    if (!MainThreadIdContainer::isMainThread()) {
        // Capturing `result` by reference is sound because the call below returns only after the
        // work has run.
        IOMessages::IOResult result = NOT_A_VIEWER;
        runOnUiThreadAndWait([&] { result = Access::close(viewer); });
        return result;
    }
    return Access::close(viewer);
}

// Works in two locked steps with an unlocked gap for the call record and the fixture lookup.
// Returns 0 when this call closed the viewer, NOT_A_VIEWER for a null or unregistered pointer, or
// the fixture's own non-zero result.
IOMessages::IOResult ViewerRegistryAccess::close(BaseViewer* viewer)
{
    auto& r = Access::registry();
    std::unique_ptr<BaseViewer> closed;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!viewer || !r.known.count(viewer))
            return NOT_A_VIEWER;
    }
    // The viewer is registered, so it may be read.
    const Uuid uuid = viewer->getUuid();
    recordViewCall("destroyWindowFrame", uuid);
    // An injected result ends the call before anything has changed, so the viewer stays registered
    // and keeps its active and lead roles.
    if (IOMessages::IOResult injected = FixtureState::get().viewer(uuid).destroyResult)
        return injected;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The viewer is searched for again because the registry was unlocked since the first test.
        // If another call closed it in between, this one reports NOT_A_VIEWER and listeners are
        // not told twice.
        auto it = std::find_if(r.open.begin(), r.open.end(), [&](const auto& v) { return v.get() == viewer; });
        if (it == r.open.end())
            return NOT_A_VIEWER;
        // Ownership moves to `closed`, which keeps the object alive through the listener calls and
        // the release below.
        closed = std::move(*it);
        r.open.erase(it);
        r.known.erase(viewer);
        // No successor is chosen: after the active viewer closes there is no active viewer until
        // makeActiveViewer runs for another one.
        if (r.active == viewer)
            r.active = nullptr;
        if (r.lead == viewer)
            r.lead = nullptr;
    }
    // Cleared before the listeners run, so isUsable() is already false inside onViewerClosed
    // although the content is still there.
    closed->usable_ = false;
    Access::tell([v = closed.get()](ViewerListListener& l) { l.onViewerClosed(v); });
    Access::releaseContent(*closed);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.retired.push_back(std::move(closed));
        // With 1024 retired viewers, one more close makes 1025 and the oldest is destroyed. That
        // happens under the registry mutex, so a viewer's destructor must not call the registry
        // functions.
        while (r.retired.size() > RETIRED_KEPT)
            r.retired.pop_front();
    }
    return 0;
}

void BaseViewer::closeAllViewers()
{
    // Repeats because a listener may open a new viewer while being told of a close; the next pass
    // picks that one up.
    for (;;) {
        std::vector<BaseViewer*> list = getViewerList();
        if (list.empty())
            break;
        bool closedOne = false;
        for (BaseViewer* v : list) {
            // A failure injected by the fixture must not keep the runtime from ending.
            {
                // The fixture's mutex is held only for the erase and is released before close,
                // which looks up the fixture state again.
                std::lock_guard<std::mutex> lock(FixtureState::get().mutex);
                FixtureState::get().viewers.erase(v->getUuid());
            }
            if (Access::close(v) == 0)
                closedOne = true;
        }
        // A pass that closed nothing would give the same result again, so the loop stops instead
        // of running forever.
        if (!closedOne)
            break;
    }
    auto& r = Access::registry();
    std::deque<std::unique_ptr<BaseViewer>> retired;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The retired viewers are swapped into a local and destroyed when the function returns,
        // after the registry mutex has been released.
        retired.swap(r.retired);
    }
}

void BaseViewer::closeViewersOfContext(ModelContext* context)
{
    if (!context)
        return;
    // The context is captured as a plain pointer and only compared, not read through, since the
    // work may run after this function has returned.
    auto closeThem = [context] {
        for (BaseViewer* v : getViewerList())
            if (v->getCategory() != ViewerCategory::TREE && v->getModelContext() == context)
                Access::close(v);
    };
    // With a UI queue the closes happen later on the UI thread; without one they run here, before
    // the function returns.
    std::shared_ptr<DelayedAppInterfaceOperations> ui = applicationUiQueue();
    if (ui)
        ui->delayOperation(std::make_shared<FunctionPtrFunctor>(closeThem), false, nullptr);
    else
        closeThem();
}

void BaseViewer::addViewerListener(std::shared_ptr<ViewerListListener> listener)
{
    if (!listener)
        return;
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The list is copied and then replaced, not extended in place, because listeners() hands the
    // current vector to code that reads it without the mutex. Adding the same listener twice
    // stores it twice, and it is then told twice.
    auto next = std::make_shared<std::vector<std::shared_ptr<ViewerListListener>>>(*r.listeners);
    next->push_back(std::move(listener));
    r.listeners = std::move(next);
}

void BaseViewer::rmViewerListener(const std::shared_ptr<ViewerListListener>& listener)
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<ViewerListListener>>>(*r.listeners);
    // Removes every entry equal to `listener`, so one call undoes repeated adds. An unknown or
    // null listener leaves an equal list.
    next->erase(std::remove(next->begin(), next->end(), listener), next->end());
    r.listeners = std::move(next);
}

// ---------------------------------------------------------------- BaseViewer

BaseViewer::BaseViewer(int category, int kind, RV_1_1::SmartPtr<Object> shownObject, ModelContext* context)
    : uuid_(Uuid::generate()), category_(category), kind_(kind), shownObject_(std::move(shownObject)),
      context_(context), handle_(this)
{
    // The name is copied once; a later rename of the object does not change the viewer's title.
    if (shownObject_)
        title_ = shownObject_->getName();
}

BaseViewer::~BaseViewer() = default;

// Only a registered viewer can become active, so a closed one cannot get back into the registry's
// pointers. The result concerns the active role alone: an active viewer that becomes lead here
// returns false, and listeners are not told.
bool BaseViewer::makeActiveViewer(bool lead)
{
    auto& r = Access::registry();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.known.count(this))
            return false;
        changed = r.active != this;
        r.active = this;
        // A tree view leaves the lead untouched. With document view A active and lead, activating
        // the tree makes the tree active while A stays lead, so the last document view can still
        // be found.
        if (lead && category_ != ViewerCategory::TREE)
            r.lead = this;
    }
    // The call is recorded even when the viewer was already active, but not when it is
    // unregistered.
    recordViewCall("makeActiveViewer", uuid_, [&] {
        Json::Value a(Json::objectValue);
        a["Lead"] = lead;
        return a;
    }());
    if (changed)
        Access::tell([this](ViewerListListener& l) { l.onActiveViewerChanged(this); });
    return changed;
}

bool BaseViewer::isActive() const
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.active == this;
}

bool BaseViewer::isLead() const
{
    auto& r = Access::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.lead == this;
}

bool BaseViewer::isUsable() const
{
    // Becomes false at the start of a close, before the listeners are told.
    return usable_;
}

void* BaseViewer::getHandle() const
{
    // The handle is the viewer's own address, set in the constructor. It is still set during
    // onViewerClosed and becomes null once the content is released.
    return handle_;
}

void BaseViewer::toJson(Json::Value& out) const
{
    // Old members of `out` are dropped here. Overrides call this version first and then add their
    // keys; added earlier, those would be lost.
    out = Json::Value(Json::objectValue);
    out[JSON_ATTR_UUID] = uuid_.str();
    out[AttrContainer::JSON_ATTR_CLASS] = getViewType();
    out[JSON_ATTR_VIEW_TYPE] = getViewType();
    out[JSON_ATTR_TITLE] = title_.stringUTF8();
    out[JSON_ATTR_OBJECT_UUID] = shownObject_ ? Json::Value(shownObject_->getUuid().str()) : Json::Value();
    {
        auto& r = Access::registry();
        // Both roles are read under one lock so that they describe the same moment. Since the
        // mutex is taken here, toJson must not be called while holding it.
        std::lock_guard<std::mutex> lock(r.mutex);
        out[JSON_ATTR_ACTIVE] = r.active == this;
        out[JSON_ATTR_LEAD] = r.lead == this;
    }
}

namespace {

ErrorPtr invalid(const std::string& key)
{
    return std::make_unique<InvalidValueError>(key);
}

// A read-only key may be sent back unchanged.
ErrorPtr checkReadOnly(const Json::Value& json, const std::string& key, const Json::Value& current)
{
    // The lookup returns null for a missing key without adding it. It needs an object, which
    // updateFromJson makes sure of.
    const Json::Value* v = json.find(key.data(), key.data() + key.size());
    if (!v)
        return nullptr;
    // A type difference is an error before values are compared: null sent for a viewer that shows
    // an object fails, and so does a uuid string for a viewer that shows none.
    if (v->type() != current.type())
        return invalid(key);
    if (key == BaseViewer::JSON_ATTR_UUID || key == BaseViewer::JSON_ATTR_OBJECT_UUID) {
        // Both values are null here, because the types were found equal above.
        if (v->isNull())
            return nullptr;
        // Uuids are compared as parsed values, not as text, and text that does not parse is
        // rejected.
        Uuid a, b;
        if (!a.fromStr(v->asString()) || !b.fromStr(current.asString()) || a != b)
            return invalid(key);
        return nullptr;
    }
    return *v == current ? nullptr : invalid(key);
}

// A state report (active, lead, pick mode ...): its type is checked, its value is not applied.
ErrorPtr checkReport(const Json::Value& json, const std::string& key, bool (Json::Value::*typeTest)() const)
{
    const Json::Value* v = json.find(key.data(), key.data() + key.size());
    // Null is accepted for any report, whatever type the key normally has.
    if (v && !v->isNull() && !(v->*typeTest)())
        return invalid(key);
    return nullptr;
}

} // namespace

// With `apply` false nothing may change. Overrides rely on that: a base that set its values during
// the check would leave them set when a derived class then rejects its own key.
ErrorPtr BaseViewer::applyJson(const Json::Value& json, bool apply)
{
    Json::Value current;
    // The qualified call skips the overrides, as only base keys are compared here. getViewType()
    // inside it is still virtual, so the class and view type are those of the concrete viewer.
    BaseViewer::toJson(current);
    for (const std::string* key : {&JSON_ATTR_UUID, &AttrContainer::JSON_ATTR_CLASS, &JSON_ATTR_VIEW_TYPE,
                                   &JSON_ATTR_OBJECT_UUID})
        if (auto e = checkReadOnly(json, *key, current[*key]))
            return e;
    if (auto e = checkReport(json, JSON_ATTR_ACTIVE, &Json::Value::isBool))
        return e;
    if (auto e = checkReport(json, JSON_ATTR_LEAD, &Json::Value::isBool))
        return e;
    if (const Json::Value* title = json.find(JSON_ATTR_TITLE.data(), JSON_ATTR_TITLE.data() + JSON_ATTR_TITLE.size())) {
        // Unlike the reports, a null title is an error, because null is not a string.
        if (!title->isString())
            return invalid(JSON_ATTR_TITLE);
        if (apply)
            title_ = RV_1_1::String::fromUTF8(title->asString());
    }
    return nullptr;
}

ErrorPtr BaseViewer::updateFromJson(const Json::Value& json)
{
    recordViewCall("updateFromJson", uuid_, [&] {
        Json::Value a(Json::objectValue);
        a["Json"] = json;
        return a;
    }());
    // Null JSON skips both passes and the listeners but still reaches the hook. An empty object
    // passes the check, changes nothing, and is still announced as a change.
    if (!json.isNull()) {
        if (!json.isObject())
            return invalid("View");
        if (auto e = applyJson(json, false))
            return e;
        // The result can be dropped because the same JSON has just passed the same checks.
        applyJson(json, true);
        Access::tell([this](ViewerListListener& l) { l.onViewerChanged(this); });
    }
    // The hook runs last, so an error it returns reaches the caller after the JSON has been
    // applied and announced.
    if (auto hook = FixtureState::get().viewer(uuid_).updateHook)
        return hook(*this, json);
    return nullptr;
}

ErrorPtr BaseViewer::addHandlerToViewStack(RV_1_1::SmartPtr<EventHandler> handler, bool replaceSameKind)
{
    recordViewCall("addHandlerToViewStack", uuid_, [&] {
        Json::Value a(Json::objectValue);
        a["Handler"] = handler ? Json::Value(handler->getName()) : Json::Value();
        a["Replace"] = replaceSameKind;
        return a;
    }());
    const ViewerInjection injected = FixtureState::get().viewer(uuid_);
    // A refusal comes before the null test, so a refusing viewer returns its UnexpectedError for a
    // null handler too.
    if (injected.refuseHandlers)
        return std::make_unique<UnexpectedError>(injected.refuseSiteId);
    if (!handler)
        return invalid("EventHandler");
    if (replaceSameKind) {
        const std::string name = handler->getName();
        // Takes off every handler with that name, not just the top one. Adding a new A to the
        // stack A, B, A gives B, A.
        handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(),
                                       [&](const auto& h) { return h->getName() == name; }),
                        handlers_.end());
    }
    // The end of the vector is the top of the stack; Base3dViewer::toJson searches from that end.
    handlers_.push_back(std::move(handler));
    return nullptr;
}

bool BaseViewer::removeHandler(const EventHandler* handler)
{
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.get() == handler; });
    if (it == handlers_.end())
        return false;
    handlers_.erase(it);
    return true;
}

void BaseViewer::requestUpdate(int64_t& flags)
{
    recordViewCall("requestUpdate", uuid_, [&] {
        Json::Value a(Json::objectValue);
        // The flags are recorded before they are cleared below, otherwise the record would always
        // show 0.
        a["Flags"] = Json::Int64(flags);
        return a;
    }());
    flags = 0;
}

void BaseViewer::releaseContent() {}

// ---------------------------------------------------------------- 3D viewers

Base3dViewer::Base3dViewer(int kind, RV_1_1::SmartPtr<Object> shownObject, ModelContext* context)
    : CanvasViewer(ViewerCategory::DOCUMENT, kind, shownObject, context),
      ogl_(std::make_unique<Ri3d::OglViewer>(shownObject, context))
{
    // The content root carries the viewer's uuid as its owner. The constructor passes
    // `shownObject` to the base as a copy, not moved, because the OpenGL viewer is built from it
    // afterwards.
    ogl_->getRoot()->setOwner(getUuid());
}

Base3dViewer::~Base3dViewer() = default;

// Takes ownership and destroys the previous OpenGL viewer, so pointers from getOglViewer() end
// here. Null is allowed and leaves a viewer without camera or content.
void Base3dViewer::setOglViewer(std::unique_ptr<Ri3d::OglViewer> ogl)
{
    ogl_ = std::move(ogl);
    if (ogl_ && ogl_->getRoot())
        ogl_->getRoot()->setOwner(getUuid());
}

void CanvasViewer::toJson(Json::Value& out) const
{
    BaseViewer::toJson(out);
    // A viewer without a model context writes an empty object, not null. Entries are keyed by
    // layer name, so of two layers with the same name the later one is kept.
    Json::Value layers(Json::objectValue);
    if (ModelContext* context = getModelContext())
        for (const auto& [id, name] : context->getLayerManager()->layers())
            layers[name.stringUTF8()] = visibility_.getVisibility(id, *context->getLayerManager());
    out[JSON_ATTR_LAYER_VISIBILITY] = layers;
}

void Base3dViewer::toJson(Json::Value& out) const
{
    CanvasViewer::toJson(out);
    // Null once the content is released or when there is no root; the camera and rotation point
    // are then written as null.
    Ri3d::Camera* camera = ogl_ && ogl_->getRoot() ? ogl_->getRoot()->getCamera() : nullptr;
    out[JSON_ATTR_CAMERA] = camera ? camera->toJson() : Json::Value();
    out[JSON_ATTR_ROTATION_POINT] =
        camera && camera->hasRotationPoint() ? JSONWriter::toJson(camera->getRotationPoint()) : Json::Value();
    Json::Value pick;
    // Searches from the top of the stack down, so with several pending picks the newest is
    // reported. Other handlers above it are passed over, and null is written when there is no
    // pick.
    for (auto it = getHandlerStack().rbegin(); it != getHandlerStack().rend(); ++it)
        if (dynamic_cast<const Ri3d::PickPointHandler*>(it->get())) {
            pick = (*it)->getName();
            break;
        }
    out[JSON_ATTR_PICK_MODE] = pick;
}

ErrorPtr Base3dViewer::applyJson(const Json::Value& json, bool apply)
{
    if (auto e = BaseViewer::applyJson(json, apply))
        return e;
    // Both keys are reports: null, an array or a string is accepted for either one, and the value
    // is not applied.
    for (const std::string* key : {&JSON_ATTR_ROTATION_POINT, &JSON_ATTR_PICK_MODE})
        if (const Json::Value* v = json.find(key->data(), key->data() + key->size()); v && !v->isNull()
            && !v->isArray() && !v->isString())
            return invalid(*key);
    if (const Json::Value* cam = json.find(JSON_ATTR_CAMERA.data(), JSON_ATTR_CAMERA.data() + JSON_ATTR_CAMERA.size())) {
        // Null is what toJson writes for a viewer without a camera, so it may be sent back; it
        // leaves an existing camera as it is.
        if (cam->isNull())
            return nullptr;
        Ri3d::Camera* camera = ogl_ && ogl_->getRoot() ? ogl_->getRoot()->getCamera() : nullptr;
        if (!camera)
            return invalid(JSON_ATTR_CAMERA);
        // Passing `apply` on lets the camera take part in the check pass as well, so a bad camera
        // is found before the title is set.
        return camera->fromJson(*cam, apply);
    }
    return nullptr;
}

void Base3dViewer::requestUpdate(int64_t& flags)
{
    // Must come before the base call, which clears the flags to 0. A request with no bits set
    // leaves the bounds alone.
    if (flags != 0 && ogl_ && ogl_->getRoot())
        ogl_->getRoot()->invalidateBounds();
    BaseViewer::requestUpdate(flags);
}

void Base3dViewer::releaseContent()
{
    // From here on getOglViewer() is null, and the null tests in this class cover that state.
    ogl_.reset();
}

namespace {
// The colour mode of the scan a view shows, or null.
Json::Value colorModeOf(const RV_1_1::SmartPtr<Object>& shown)
{
    // Gives null when the object is missing or not a scan, or when the scan has no point data or
    // no display; the view's JSON then holds a null colour mode.
    auto scan = RV_1_1::dynamicCast<PtSetObject>(shown);
    if (!scan)
        return {};
    auto data = getPointData(*scan);
    if (!data || !data->getDisplay())
        return {};
    return data->getDisplay()->colorModeText();
}
} // namespace

View3dViewer::View3dViewer(RV_1_1::SmartPtr<Object> shownObject, ModelContext* context)
    : Base3dViewer(ViewerKind::VIEW3D, std::move(shownObject), context)
{
}
std::string View3dViewer::getViewType() const { return JSON_VALUE_VIEW3D; }

QuickViewer::QuickViewer(RV_1_1::SmartPtr<Object> scan, ModelContext* context)
    : Base3dViewer(ViewerKind::QUICK, std::move(scan), context)
{
}
std::string QuickViewer::getViewType() const { return JSON_VALUE_QUICK_VIEW; }
void QuickViewer::toJson(Json::Value& out) const
{
    Base3dViewer::toJson(out);
    out[JSON_ATTR_COLOR_MODE] = colorModeOf(getShownObject());
}

SplitSideViewer::SplitSideViewer(RV_1_1::SmartPtr<Object> scan, ModelContext* context)
    : Base3dViewer(ViewerKind::SPLIT_SIDE, std::move(scan), context)
{
}
std::string SplitSideViewer::getViewType() const { return JSON_VALUE_SPLIT_VIEW; }
void SplitSideViewer::toJson(Json::Value& out) const
{
    Base3dViewer::toJson(out);
    out[JSON_ATTR_COLOR_MODE] = colorModeOf(getShownObject());
}

CorrespondenceViewer::CorrespondenceViewer(RV_1_1::SmartPtr<Object> cluster, ModelContext* context,
                                           bool showManipulators)
    : Base3dViewer(ViewerKind::CORRESPONDENCE, std::move(cluster), context), showManipulators_(showManipulators)
{
}
std::string CorrespondenceViewer::getViewType() const { return JSON_VALUE_CORRESPONDENCE_VIEW; }
void CorrespondenceViewer::toJson(Json::Value& out) const
{
    Base3dViewer::toJson(out);
    out[JSON_ATTR_SHOW_MANIPULATORS] = showManipulators_;
}
ErrorPtr CorrespondenceViewer::applyJson(const Json::Value& json, bool apply)
{
    if (auto e = Base3dViewer::applyJson(json, apply))
        return e;
    const std::string& key = JSON_ATTR_SHOW_MANIPULATORS;
    if (const Json::Value* v = json.find(key.data(), key.data() + key.size())) {
        // Null is rejected here, unlike in the report keys, because this value is really applied.
        if (!v->isBool())
            return invalid(key);
        if (apply)
            showManipulators_ = v->asBool();
    }
    return nullptr;
}

PlanarViewer::PlanarViewer(RV_1_1::SmartPtr<Object> scan, ModelContext* context)
    : CanvasViewer(ViewerCategory::DOCUMENT, ViewerKind::PLANAR, std::move(scan), context)
{
}
std::string PlanarViewer::getViewType() const { return JSON_VALUE_PLANAR_VIEW; }

// ---------------------------------------------------------------- tree view

BaseTreeViewer::BaseTreeViewer(ModelContext* context)
    : BaseViewer(ViewerCategory::TREE, ViewerKind::TREE, nullptr, context)
{
    // The base constructor gets no object to take a title from, so the title is set here.
    setTitle(L"Project");
}

void BaseTreeViewer::show(bool visible)
{
    recordViewCall("showTreeView", getUuid(), [&] {
        Json::Value a(Json::objectValue);
        a["Show"] = visible;
        return a;
    }());
    // Showing docks the tree and leaves a floating state as it was; hiding clears both states, so
    // nothing remains visible.
    docked_ = visible;
    if (!visible)
        floating_ = false;
}

// Sets both states exactly as given, without the call record that show() makes.
void BaseTreeViewer::setShownStates(bool docked, bool floating)
{
    docked_ = docked;
    floating_ = floating;
}

std::string BaseTreeViewer::getViewType() const { return JSON_VALUE_TREE_VIEW; }

void BaseTreeViewer::toJson(Json::Value& out) const
{
    BaseViewer::toJson(out);
    // One value covers two states: a tree that only floats is reported as visible.
    out[JSON_ATTR_VISIBLE] = docked_ || floating_;
}

ErrorPtr BaseTreeViewer::applyJson(const Json::Value& json, bool apply)
{
    if (auto e = BaseViewer::applyJson(json, apply))
        return e;
    const std::string& key = JSON_ATTR_VISIBLE;
    if (const Json::Value* v = json.find(key.data(), key.data() + key.size())) {
        if (!v->isBool())
            return invalid(key);
        // show() is called only when the visibility really differs. With docked false and floating
        // true, sending back "Visible" true changes nothing; without the comparison the tree would
        // also become docked.
        if (apply && v->asBool() != (docked_ || floating_))
            show(v->asBool());
    }
    return nullptr;
}

// ---------------------------------------------------------------- UI call

void runOnUiThreadAndWait(const std::function<void()>& work)
{
    // On the main thread the work runs at once, because queueing it and waiting would make the
    // thread wait for itself.
    if (MainThreadIdContainer::isMainThread()) {
        work();
        return;
    }
    std::shared_ptr<DelayedAppInterfaceOperations> ui = applicationUiQueue();
    // Without a UI queue the work runs on the calling thread, so it is done on return here as
    // well.
    if (!ui) {
        work();
        return;
    }
    // The caller is blocked until the UI thread has run the work, so it must not hold a lock that
    // the UI thread may need.
    ui->runAndWait(work);
}

} // namespace Yx

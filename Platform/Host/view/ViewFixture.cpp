/*
 * Builds test viewers, injects failures and records the calls the host makes. Injections and
 * recorded calls sit in the single FixtureState under its mutex: the fixture's setters write them,
 * and host code reads them back through viewer(), scan() and creationFails(). Changes to a
 * viewer's own state go through onUi, which waits for the UI thread, while changes to a scan's
 * display go to its entry in the point data table. Viewer injections are found by uuid, scan
 * injections by address.
 */
#include "Host/view/ViewFixture.h"

#include "Host/model/ProjectObjects.h"
#include "Host/ui/UiThread.h"
#include "Host/view/FixtureState.h"
#include "Host/view/Ri3d.h"
#include "Host/view/ScanDisplay.h"
#include "Host/view/UiCall.h"
#include "Host/view/Viewers.h"

namespace Yx {

// Host/view/ScanDisplay.cpp
void setPointDataEntry(const PtSetObject& scan, std::shared_ptr<PointData> data);

namespace {
// The limit record() keeps to: the 10001st call pushes out the oldest.
constexpr std::size_t CALLS_KEPT = 10000;
// Null until setSplitManagerKeeper installs a function; keepSplitManager does nothing before that.
std::atomic<SplitManagerKeeper> splitManagerKeeper{nullptr};

// Viewers of any class, category and kind.
class FixtureBaseViewer : public BaseViewer {
public:
    // Expects a filled-in context, which makeViewer sees to before it builds any of these classes.
    FixtureBaseViewer(const ViewFixture::ViewerDesc& s)
        : BaseViewer(s.category, s.kind, s.shown, s.context), type_(s.viewType) {}
    std::string getViewType() const override { return type_; }

private:
    std::string type_;
};

class FixtureCanvasViewer : public CanvasViewer {
public:
    FixtureCanvasViewer(const ViewFixture::ViewerDesc& s)
        : CanvasViewer(s.category, s.kind, s.shown, s.context), type_(s.viewType) {}
    std::string getViewType() const override { return type_; }

private:
    std::string type_;
};

class Fixture3dViewer : public Base3dViewer {
public:
    // Base3dViewer takes no category, so the category in the description has no effect on this
    // class.
    Fixture3dViewer(const ViewFixture::ViewerDesc& s) : Base3dViewer(s.kind, s.shown, s.context), type_(s.viewType) {}
    std::string getViewType() const override { return type_; }

private:
    std::string type_;
};
} // namespace

FixtureState& FixtureState::get()
{
    // Never deleted, so calls recorded late in process exit still find it.
    static FixtureState* state = new FixtureState;
    return *state;
}

ViewerInjection FixtureState::viewer(const Uuid& uuid)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = viewers.find(uuid);
    // Returns a copy, so the caller can act on it, or run its update hook, without holding the
    // mutex. A viewer with no entry gets the defaults, meaning nothing is injected.
    return it == viewers.end() ? ViewerInjection{} : it->second;
}

ScanInjection FixtureState::scan(const PtSetObject* scan)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = scans.find(scan);
    return it == scans.end() ? ScanInjection{} : it->second;
}

bool FixtureState::creationFails(ViewFixture::Creation creation)
{
    std::lock_guard<std::mutex> lock(mutex);
    return failedCreations.count(creation) != 0;
}

void recordViewCall(const std::string& name, const Uuid& viewer, Json::Value args)
{
    ViewFixture::record(name, viewer, std::move(args));
}

void ViewFixture::record(const std::string& name, const Uuid& viewer, Json::Value args)
{
    // jsoncpp accepts a string key only on an object or null value, so any other kind of argument
    // is replaced before "OnUiThread" is added.
    if (!args.isObject())
        args = Json::Value(Json::objectValue);
    // Asked on the calling thread, so it tells where the recorded call itself ran.
    args["OnUiThread"] = MainThreadIdContainer::isMainThread();
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back({name, viewer, std::move(args)});
    while (s.calls.size() > CALLS_KEPT)
        s.calls.pop_front();
}

void ViewFixture::onUi(const std::function<void()>& work)
{
    runOnUiThreadAndWait(work);
}

BaseViewer* ViewFixture::makeViewer(const ViewerDesc& desc)
{
    // Copied because the description is const and its context may have to be filled in.
    ViewerDesc s = desc;
    if (!s.context)
        s.context = Models::getOrCreate()->context(Models::CURRENT);
    BaseViewer* made = nullptr;
    // The work captures locals by reference, which holds because onUi returns only after it has
    // run.
    onUi([&] {
        std::unique_ptr<BaseViewer> v;
        switch (s.viewerClass) {
        case ViewerClass::Base:
            v = std::make_unique<FixtureBaseViewer>(s);
            break;
        case ViewerClass::Canvas:
            v = std::make_unique<FixtureCanvasViewer>(s);
            break;
        case ViewerClass::Base3d:
            v = std::make_unique<Fixture3dViewer>(s);
            break;
        case ViewerClass::Tree:
            // A tree takes only the context; category, kind, shown object and view type are not
            // used.
            v = std::make_unique<TreeViewer>(s.context);
            break;
        }
        // Ownership passes to the registry, so the caller gets a plain pointer that it must not
        // delete.
        made = BaseViewer::registerViewer(std::move(v));
    });
    return made;
}

BaseTreeViewer* ViewFixture::treeView()
{
    for (BaseViewer* v : BaseViewer::getViewerList())
        if (auto* t = dynamic_cast<TreeViewer*>(v))
            return t;
    return nullptr;
}

void ViewFixture::failDestroy(BaseViewer* viewer, IOMessages::IOResult result)
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Creates the entry if needed and sets one field, so other injections on the same viewer stay.
    s.viewers[viewer->getUuid()].destroyResult = result;
}

void ViewFixture::refuseHandlers(BaseViewer* viewer, const std::string& unexpectedSiteId)
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& i = s.viewers[viewer->getUuid()];
    i.refuseHandlers = true;
    i.refuseSiteId = unexpectedSiteId;
}

void ViewFixture::setUsable(BaseViewer* viewer, bool usable)
{
    onUi([&] { viewer->usable_ = usable; });
}

void ViewFixture::setHandle(BaseViewer* viewer, void* handle)
{
    onUi([&] { viewer->handle_ = handle; });
}

void ViewFixture::setTreeShownStates(BaseTreeViewer* viewer, bool docked, bool floating)
{
    onUi([&] { viewer->setShownStates(docked, floating); });
}

void ViewFixture::removePart(Base3dViewer* viewer, Part part)
{
    onUi([&] {
        // Fetched once for all cases. When the 3D viewer or its root is already gone, removing a
        // part beneath it does nothing, so parts can be removed in any order.
        Ri3d::OglViewer* ogl = viewer->getOglViewer();
        switch (part) {
        case Part::OglViewer:
            viewer->setOglViewer(nullptr);
            break;
        case Part::Root:
            if (ogl)
                ogl->removeRoot();
            break;
        case Part::Camera:
            if (ogl && ogl->getRoot())
                ogl->getRoot()->setCamera(nullptr);
            break;
        case Part::NavigationCtrl:
            if (ogl)
                ogl->removeNavigationCtrl();
            break;
        }
    });
}

void ViewFixture::setUpdateHook(BaseViewer* viewer, UpdateHook hook)
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.viewers[viewer->getUuid()].updateHook = std::move(hook);
}

void ViewFixture::failCreation(Creation creation, bool fail)
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (fail)
        s.failedCreations.insert(creation);
    else
        s.failedCreations.erase(creation);
}

void setSplitManagerKeeper(SplitManagerKeeper keeper)
{
    splitManagerKeeper.store(keeper);
}

void ViewFixture::keepSplitManager()
{
    // Loaded once, so the test and the call use the same function even if another thread replaces
    // it.
    if (const SplitManagerKeeper keep = splitManagerKeeper.load())
        keep();
}

namespace {
// Makes the point data if the scan has none yet. The plain pointer lives only as long as its table
// entry, so it must not be kept across removeScanPart.
PtSetDisplay* displayOf(PtSetObject& scan)
{
    auto data = getPointData(scan);
    return data ? data->getDisplay() : nullptr;
}
} // namespace

void ViewFixture::setDisplayBits(PtSetObject& scan, uint32_t bits)
{
    if (PtSetDisplay* d = displayOf(scan)) {
        std::lock_guard<std::mutex> lock(d->mutex_);
        // Written directly, so the previous bits stay as they were, unlike with
        // PtSetDisplay::setDisplayBits.
        d->bits_ = bits;
    }
}

uint32_t ViewFixture::displayBits(PtSetObject& scan)
{
    PtSetDisplay* d = displayOf(scan);
    // 0 stands both for a missing display and for a display with no bits set.
    return d ? d->getDisplayBits() : 0;
}

uint16_t ViewFixture::displayState(PtSetObject& scan)
{
    PtSetDisplay* d = displayOf(scan);
    return d ? d->getStateWord() : 0;
}

void ViewFixture::setColorModeCapable(PtSetObject& scan, bool capable)
{
    if (PtSetDisplay* d = displayOf(scan)) {
        std::lock_guard<std::mutex> lock(d->mutex_);
        d->capable_ = capable;
    }
}

void ViewFixture::removeScanPart(PtSetObject& scan, ScanPart part)
{
    if (part == ScanPart::PointData) {
        // A stored null still counts as an entry, so getPointData keeps answering null instead of
        // making new data.
        setPointDataEntry(scan, nullptr);
        return;
    }
    // Here the point data exists but its getDisplay() answers null, the other case callers have to
    // handle.
    setPointDataEntry(scan, std::make_shared<PointData>(nullptr));
}

void ViewFixture::failUnload(PtSetObject& scan, bool fail)
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Keyed by the scan's address; it lasts until it is set to false or reset() runs.
    s.scans[&scan].failUnload = fail;
}

void ViewFixture::failReload(PtSetObject& scan, bool fail)
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scans[&scan].failReload = fail;
}

namespace {
Ri3d::PickPointHandler* topPickHandler(Base3dViewer* viewer)
{
    const auto& stack = viewer->getHandlerStack();
    // Searches from the top of the stack down and passes over other kinds of handler: with pick
    // handler A, pick handler B and then another handler on top, B is returned.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (auto* h = dynamic_cast<Ri3d::PickPointHandler*>(it->get()))
            return h;
    return nullptr;
}
} // namespace

bool ViewFixture::pick(Base3dViewer* viewer, const RV_1_1::Vec3d<double>& point)
{
    bool picked = false;
    onUi([&] {
        // Checked on the UI thread before the pointer is used, since the viewer may have closed
        // while the work was queued; the result is then false.
        if (!BaseViewer::isKnownViewer(viewer))
            return;
        if (Ri3d::PickPointHandler* h = topPickHandler(viewer)) {
            h->pointPicked(*viewer, point);
            // True once a handler was found, whatever it does with the point.
            picked = true;
        }
    });
    return picked;
}

bool ViewFixture::pickAt(Base3dViewer* viewer, int x, int y, int width, int height)
{
    bool picked = false;
    onUi([&] {
        if (!BaseViewer::isKnownViewer(viewer))
            return;
        if (Ri3d::PickPointHandler* h = topPickHandler(viewer))
            picked = h->pickAt(*viewer, x, y, width, height);
    });
    return picked;
}

std::vector<ViewFixture::Call> ViewFixture::calls()
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy taken under the lock, so the list does not change while the caller reads it.
    return {s.calls.begin(), s.calls.end()};
}

std::vector<ViewFixture::Call> ViewFixture::calls(const std::string& name)
{
    std::vector<Call> found;
    // calls() takes the mutex itself, so it must not be held here. Its result is a temporary copy,
    // which is why matching entries can be moved out.
    for (Call& c : calls())
        if (c.name == name)
            found.push_back(std::move(c));
    return found;
}

void ViewFixture::clearCalls()
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

void ViewFixture::reset()
{
    FixtureState& s = FixtureState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clears only what FixtureState holds. Display bits, removed scan parts, handles, usable flags
    // and the split manager keeper stay as they were set.
    s.viewers.clear();
    s.scans.clear();
    s.failedCreations.clear();
    s.calls.clear();
}

} // namespace Yx

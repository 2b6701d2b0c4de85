// The application's view creation (members of Yx::AppInterface) and what it works with.
#include "Host/app/ViewCreation.h"

#include <any>

#include "Host/app/AppInterface.h"
#include "Host/model/ProjectObjects.h"
#include "Host/view/FixtureState.h"
#include "Host/view/Ri3d.h"
#include "Host/view/UiCall.h"
#include "Host/view/Viewers.h"

namespace Yx {

namespace {
// Attribute `number` as a double, or null when it holds none.
Json::Value doubleAttribute(RegSettings& settings, uint32_t number)
{
    Attribute* a = settings.getAttribute(number);
    // The pointer form of any_cast gives null for another type instead of throwing, so an
    // attribute holding a float or an int is reported as null as well.
    const double* v = a ? std::any_cast<double>(&a->valueData().value) : nullptr;
    return v ? Json::Value(*v) : Json::Value();
}
} // namespace

// Keeps the sides as plain pointers and owns neither viewer; the manager has to be dropped when
// one of them closes.
CorrSplitviewManager::CorrSplitviewManager(SplitSideViewer* left, SplitSideViewer* right,
                                           RV_1_1::SmartPtr<RegSettings> settings, bool findCorrespondencesOnOpen)
    : left_(left), right_(right), settings_(std::move(settings)), findOnOpen_(findCorrespondencesOnOpen)
{
}

// ---------------------------------------------------------------- state

struct ViewCreationState {
    // Closing either side of the split view closes the other and ends the manager.
    class SplitListener : public ViewerListListener {
    public:
        explicit SplitListener(ViewCreationState* state) : state_(state) {}
        // Finds the partner and drops the manager under the lock, then closes the partner after
        // releasing it. If that close is reported here in turn, the call can take the mutex, finds
        // no manager and returns. Closing a viewer that is not a side changes nothing.
        void onViewerClosed(BaseViewer* viewer) override
        {
            BaseViewer* other = nullptr;
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                // A manager kept for the fixture has no sides, so no closing viewer may end it.
                if (!state_->manager || state_->managerKept)
                    return;
                if (viewer == state_->manager->getLeft())
                    other = state_->manager->getRight();
                else if (viewer == state_->manager->getRight())
                    other = state_->manager->getLeft();
                else
                    return;
                state_->manager.reset();
            }
            // The partner may have gone in the meantime, so its pointer is checked against the
            // known viewers before use.
            if (BaseViewer::isKnownViewer(other))
                BaseViewer::destroyWindowFrame(other);
        }

    private:
        // Not owned: the state owns the listener and unregisters it in its destructor.
        ViewCreationState* state_;
    };

    // Registration happens in the constructor body, when the mutex and manager that the callback
    // uses already exist.
    ViewCreationState() : listener(std::make_shared<SplitListener>(this)) { BaseViewer::addViewerListener(listener); }
    ~ViewCreationState() { BaseViewer::rmViewerListener(listener); }

    ViewSettings settings;
    std::mutex mutex;
    std::unique_ptr<CorrSplitviewManager> manager;
    bool managerKept = false; // made by the fixture without sides
    std::shared_ptr<SplitListener> listener;
};

// The state type is defined in this file alone. A shared_ptr made here carries the matching
// deleter, so its holders need no definition.
std::shared_ptr<ViewCreationState> makeViewCreationState()
{
    return std::make_shared<ViewCreationState>();
}

ViewCreationState& AppInterface::viewCreation() const
{
    return *views_;
}

// ---------------------------------------------------------------- settings

namespace {

Json::Value uuidOrNull(const Object* object)
{
    return object ? Json::Value(object->getUuid().str()) : Json::Value();
}

ModelContext* currentContext()
{
    return Models::getOrCreate()->context(Models::CURRENT);
}

// Ownership moves into registerViewer with the unique_ptr; the pointer returned is for use and
// must not be deleted by the caller.
template <class V, class... A>
BaseViewer* openViewer(A&&... args)
{
    return BaseViewer::registerViewer(std::make_unique<V>(std::forward<A>(args)...));
}

// Does nothing for a viewer that is not a 3D one, or that has no OpenGL viewer, scene root or
// camera yet.
void fitOnOpen(BaseViewer* viewer)
{
    auto* v3 = dynamic_cast<Base3dViewer*>(viewer);
    Ri3d::OglViewer* ogl = v3 ? v3->getOglViewer() : nullptr;
    if (!ogl || !ogl->getRoot() || !ogl->getRoot()->getCamera())
        return;
    ogl->getRoot()->getCamera()->viewAll(false);
    if (ogl->getNavigationCtrl())
        ogl->getNavigationCtrl()->clearHistory(); // the opening fit is no step to go back to
}

} // namespace

// Returns how many views would be too many, with 0 meaning that all fit. With 30 open and a limit
// of 32, asking for 4 gives 30 + 4 - 32 = 2; with 10 open the sum is -18, which becomes 0. The
// call and its result are recorded.
int AppInterface::checkViewLimit(int count) const
{
    const int over = BaseViewer::openDocumentViewCount() + count - views_->settings.viewLimit.load();
    Json::Value args(Json::objectValue);
    args["Count"] = count;
    args["Result"] = std::max(over, 0);
    recordViewCall("checkViewLimit", {}, args);
    return std::max(over, 0);
}

bool AppInterface::isViewCreationAllowed() const
{
    // The query itself is recorded, unlike the plain getter getViewLimit below.
    recordViewCall("isViewCreationAllowed", {});
    return views_->settings.creationAllowed.load();
}

int AppInterface::getViewLimit() const
{
    return views_->settings.viewLimit.load();
}

void AppInterface::setViewLimit(int limit)
{
    // A negative limit is stored as 0, which leaves no room for a document view.
    views_->settings.viewLimit.store(std::max(limit, 0));
}

void AppInterface::setViewCreationAllowed(bool allowed)
{
    views_->settings.creationAllowed.store(allowed);
}

// ---------------------------------------------------------------- creation

BaseViewer* AppInterface::create3dView(const RV_1_1::SmartPtr<Object>& object, const RV_1_1::SmartPtr<Object>& second,
                                       bool viewAllOnOpen, int flags)
{
    BaseViewer* made = nullptr;
    // The lambda captures locals and parameters by reference and sets `made`, which depends on
    // this call not returning before the lambda has run.
    runOnUiThreadAndWait([&] {
        Json::Value args(Json::objectValue);
        args["Object"] = uuidOrNull(object.get());
        args["Second"] = uuidOrNull(second.get());
        args["ViewAllOnOpen"] = viewAllOnOpen;
        args["Flags"] = flags;
        // Recorded before the fixture is asked, so a creation made to fail still leaves its
        // record; the method then returns null.
        recordViewCall("create3dView", {}, args);
        if (FixtureState::get().creationFails(ViewFixture::Creation::View3d))
            return;
        made = openViewer<View3dViewer>(object, currentContext());
        if (!object)
            made->setTitle(L"3D View");
        if (viewAllOnOpen)
            fitOnOpen(made);
    });
    return made;
}

BaseViewer* AppInterface::createCorrespondenceView(const RV_1_1::SmartPtr<PtSetFolder>& cluster, bool viewAllOnOpen,
                                                   bool showManipulators)
{
    BaseViewer* made = nullptr;
    runOnUiThreadAndWait([&] {
        Json::Value args(Json::objectValue);
        args["Cluster"] = uuidOrNull(cluster.get());
        args["ViewAllOnOpen"] = viewAllOnOpen;
        args["ShowManipulators"] = showManipulators;
        recordViewCall("createCorrespondenceView", {}, args);
        if (FixtureState::get().creationFails(ViewFixture::Creation::Correspondence))
            return;
        // The cluster goes in as a plain Object pointer, the form the viewers here are constructed
        // with.
        made = openViewer<CorrespondenceViewer>(RV_1_1::SmartPtr<Object>(cluster), currentContext(), showManipulators);
        if (viewAllOnOpen)
            fitOnOpen(made);
    });
    return made;
}

namespace {
// A view of one scan (quick: a 3D view fitted at once; planar: flat).
template <class V>
BaseViewer* createScanView(const char* call, ViewFixture::Creation creation, const RV_1_1::SmartPtr<PtSetObject>& scan,
                           bool fit)
{
    // Stays null when the fixture makes this kind of creation fail. `call` is used just as the
    // name in the record, `creation` to ask the fixture, and V decides which viewer is opened.
    BaseViewer* made = nullptr;
    runOnUiThreadAndWait([&] {
        Json::Value args(Json::objectValue);
        args["Scan"] = uuidOrNull(scan.get());
        recordViewCall(call, {}, args);
        if (FixtureState::get().creationFails(creation))
            return;
        made = openViewer<V>(RV_1_1::SmartPtr<Object>(scan), currentContext());
        if (fit)
            fitOnOpen(made);
    });
    return made;
}
} // namespace

BaseViewer* AppInterface::createQuickView(const RV_1_1::SmartPtr<PtSetObject>& scan)
{
    // Fits the view on opening; the planar view below passes false and keeps its initial camera.
    return createScanView<QuickViewer>("createQuickView", ViewFixture::Creation::Quick, scan, true);
}

BaseViewer* AppInterface::createPlanarView(const RV_1_1::SmartPtr<PtSetObject>& scan)
{
    return createScanView<PlanarViewer>("createPlanarView", ViewFixture::Creation::Planar, scan, false);
}

void AppInterface::createSplitView(std::pair<BaseViewer*, BaseViewer*>& out, const RV_1_1::SmartPtr<PtSetObject>& left,
                                   const RV_1_1::SmartPtr<PtSetObject>& right, bool reserved,
                                   const RV_1_1::SmartPtr<RegSettings>& settings, bool findCorrespondencesOnOpen)
{
    runOnUiThreadAndWait([&] {
        Json::Value args(Json::objectValue);
        args["Left"] = uuidOrNull(left.get());
        args["Right"] = uuidOrNull(right.get());
        args["Reserved"] = reserved;
        // Null in the record when there are no settings, or when the attribute holds no double.
        args["Tolerance"] = settings ? doubleAttribute(*settings, SPLIT_VIEW_TOLERANCE_ATTR) : Json::Value();
        args["FindCorrespondencesOnOpen"] = findCorrespondencesOnOpen;
        recordViewCall("createSplitView", {}, args);

        // The split view shows the new scans: an open pair makes room for them.
        std::unique_ptr<CorrSplitviewManager> previous;
        {
            std::lock_guard<std::mutex> lock(views_->mutex);
            // The old manager is taken out under the lock before its sides are closed. The close
            // listener then finds none and returns, so it neither closes a side a second time nor
            // waits for a mutex held here. Clearing managerKept lets the listener act on the new
            // pair.
            previous = std::move(views_->manager);
            views_->managerKept = false;
        }
        if (previous) {
            for (BaseViewer* side : {static_cast<BaseViewer*>(previous->getLeft()),
                                     static_cast<BaseViewer*>(previous->getRight())})
                if (BaseViewer::isKnownViewer(side))
                    BaseViewer::destroyWindowFrame(side);
        }

        ModelContext* context = currentContext();
        SplitSideViewer* l = nullptr;
        SplitSideViewer* r = nullptr;
        if (!FixtureState::get().creationFails(ViewFixture::Creation::SplitLeft)) {
            // The downcast holds because openViewer was asked for this very type.
            l = static_cast<SplitSideViewer*>(openViewer<SplitSideViewer>(RV_1_1::SmartPtr<Object>(left), context));
            fitOnOpen(l);
        }
        if (!FixtureState::get().creationFails(ViewFixture::Creation::SplitRight)) {
            r = static_cast<SplitSideViewer*>(openViewer<SplitSideViewer>(RV_1_1::SmartPtr<Object>(right), context));
            fitOnOpen(r);
        }
        // A manager needs both sides. When just one could be made, it stays open on its own,
        // closing it affects no other viewer, and the caller gets null for the missing side.
        if (l && r) {
            std::lock_guard<std::mutex> lock(views_->mutex);
            views_->manager = std::make_unique<CorrSplitviewManager>(l, r, settings, findCorrespondencesOnOpen);
        }
        out = {l, r};
    });
}

CorrSplitviewManager* AppInterface::getCorrespondenceSplitviewManager() const
{
    std::lock_guard<std::mutex> lock(views_->mutex);
    // The lock covers reading the pointer, not using it. The manager is destroyed when a side
    // closes or another split view is created, so callers should fetch it anew and not store it.
    return views_->manager.get();
}

RV_1_1::SmartPtr<RegSettings> AppInterface::staticGetRegSettings()
{
    AppInterface* app = Models::getOrCreate()->appInterface();
    // Null when no application is registered with the models.
    return app ? app->getRegSettings() : nullptr;
}

// The fixture keeps a manager without sides.
void keepSplitManager(AppInterface& app)
{
    std::lock_guard<std::mutex> lock(app.viewCreation().mutex);
    // Replaces a manager already there without closing its viewers; from then on they are no
    // longer tied together.
    app.viewCreation().manager =
        std::make_unique<CorrSplitviewManager>(nullptr, nullptr, app.getRegSettings(), true);
    // Makes the close listener leave this manager alone until createSplitView clears the flag.
    app.viewCreation().managerKept = true;
}

namespace {
// ViewFixture::keepSplitManager: the running application keeps a manager.
void keepRunningApplicationsSplitManager()
{
    if (AppInterface* app = Models::getOrCreate()->appInterface())
        keepSplitManager(*app);
}

// The initialiser is there for its side effect: the comma expression hands over the function
// during static initialisation and yields true. The variable itself is not read.
[[maybe_unused]] const bool splitManagerKeeperSet = (setSplitManagerKeeper(&keepRunningApplicationsSplitManager), true);
} // namespace

} // namespace Yx

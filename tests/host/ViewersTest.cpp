/*
 * Drives viewers through a complete host runtime on a small project of two scans whose points are
 * written to files. Each test gets a new runtime, context and object tree, opens views through the
 * application interface and then looks at the viewer registry, the camera, the JSON form or the
 * recorded calls. Viewers are closed on the UI thread even when the request comes from the test
 * thread, so raw viewer pointers are checked against the registry before they are trusted.
 * ViewFixture stands in for user input and host failures: it picks points, makes creating or
 * closing fail and removes parts of a viewer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/engines/PointFile.h"
#include "Host/model/AnnotationObjects.h"
#include "Host/model/ObjectCommands.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/FunctorThread.h"
#include "Host/ui/UiThread.h"
#include "Host/view/Ri3d.h"
#include "Host/view/ScanDisplay.h"
#include "Host/view/VRView.h"
#include "Host/app/ViewCreation.h"
#include "Host/view/ViewFixture.h"
#include "Host/view/Viewers.h"

namespace fs = std::filesystem;
using RV_1_1::SmartPtr;
using RV_1_1::Vec3d;
using Yx::BaseViewer;
using Yx::ViewFixture;

namespace {

constexpr double PI = 3.14159265358979323846;

// The points form a single row, so width equals the number of points and width times height fits
// the list. They are marked as coloured, which the display test relies on.
Yx::ScanPoints pointsOf(std::initializer_list<std::array<float, 3>> xyz)
{
    Yx::ScanPoints p;
    p.hasColor = true;
    p.width = static_cast<uint32_t>(xyz.size());
    p.height = 1;
    for (const auto& c : xyz) {
        Yx::ScanPoint q;
        q.x = c[0];
        q.y = c[1];
        q.z = c[2];
        q.intensity = 0.5f;
        q.r = 200;
        p.points.push_back(q);
    }
    return p;
}

// A project of two scans with known points:
//   scan A: (0,0,0), (1,2,3) moved by (10, 0, 0)      -> (10,0,0), (11,2,3)
//   scan B: (0,0,0), (2,0,0) turned 90 deg about z, moved by (0, 5, 0) -> (0,5,0), (0,7,0)
// so all points span the box (0,0,0) - (11,7,3).
class ViewersTest : public ::testing::Test {
protected:
    // The runtime comes first because the context is opened from its models. The project is set
    // last, when the tree with both scans is complete.
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("servex-viewers-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        runtime_ = std::make_unique<Yx::HostRuntime>(Yx::HostRuntime::Options{});
        context_ = runtime_->models().openContext();
        root_ = SmartPtr<Yx::Object>(new Yx::RootObject(L"Room"));
        SmartPtr<Yx::Object> manager(new Yx::ScanManager());
        root_->addChild(manager);
        cluster_ = SmartPtr<Yx::PtSetFolder>(new Yx::PtSetFolder(L"Cluster"));
        manager->addChild(SmartPtr<Yx::Object>(cluster_));
        // The sixteen numbers are four rows with the translation at the end of the first three: x
        // becomes 1 + 10 = 11 for the point (1,2,3).
        scanA_ = addScan("A", pointsOf({{0, 0, 0}, {1, 2, 3}}), {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
        // The rows say x' = -y and y' = x + 5, so (2,0,0) lands on (0,7,0).
        scanB_ = addScan("B", pointsOf({{0, 0, 0}, {2, 0, 0}}), {0, -1, 0, 0, 1, 0, 0, 5, 0, 0, 1, 0, 0, 0, 0, 1});
        context_->setProject(nullptr, nullptr, root_);
    }
    // The VR device is set for the whole class and would reach into the next test if it stayed.
    // The runtime ends before the directory goes, as the scans refer to point files in it.
    void TearDown() override
    {
        Ri3d::VRView::setDevice(nullptr);
        runtime_.reset();
        fs::remove_all(dir_);
    }

    // Stores the points in a file and gives the scan just the path and the counts, so the points
    // themselves have to be read from the file when they are asked for.
    SmartPtr<Yx::PtSetObject> addScan(const std::string& name, const Yx::ScanPoints& points, const Yx::Mat4& t)
    {
        SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(RV_1_1::String::fromUTF8(name)));
        const fs::path file = dir_ / (name + ".ply");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(Yx::PointFile::write(file, points), nullptr);
        scan->setPointFile(file);
        scan->setPointInfo(points.width, points.height, points.points.size(), points.hasColor);
        scan->setTransformation(t);
        cluster_->addChild(SmartPtr<Yx::Object>(scan));
        return scan;
    }

    // A null object opens an empty view. A view that is not 3D, or none at all, fails the test
    // here but is still returned as null, so the caller would stumble over it next.
    Yx::Base3dViewer* open3d(SmartPtr<Yx::Object> object, bool viewAllOnOpen = false)
    {
        auto* v = dynamic_cast<Yx::Base3dViewer*>(runtime_->app().create3dView(object, nullptr, viewAllOnOpen, 0));
        EXPECT_NE(v, nullptr);
        return v;
    }

    // Follows viewer, OpenGL viewer and root without checks, so it must not be called once one of
    // these parts has been removed.
    static Ri3d::Camera& camera(Yx::Base3dViewer* v) { return *v->getOglViewer()->getRoot()->getCamera(); }

    fs::path dir_;
    std::unique_ptr<Yx::HostRuntime> runtime_;
    Yx::ModelContext* context_ = nullptr;
    SmartPtr<Yx::Object> root_;
    SmartPtr<Yx::PtSetFolder> cluster_;
    SmartPtr<Yx::PtSetObject> scanA_, scanB_;
};

double dot(Vec3d<double> a, Vec3d<double> b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3d<double> sub(Vec3d<double> a, Vec3d<double> b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double len(Vec3d<double> a) { return std::sqrt(dot(a, a)); }

// Whether the point lies inside the camera's field of view (a cone about the direction).
bool inView(const Ri3d::CameraState& s, Vec3d<double> p)
{
    // fieldOfView is the full angle in degrees; dividing by 360 gives half of it in radians. For
    // 90 degrees the limit is cos(45°), about 0.707. The small allowance keeps points on the very
    // edge inside.
    const Vec3d<double> v = sub(p, s.position);
    return dot(v, s.direction) / len(v) >= std::cos(s.fieldOfView * PI / 360.0) - 1e-9;
}

} // namespace

TEST_F(ViewersTest, RegistryFindsListsAndForgetsClosedViewers)
{
    // The tree view is there from start-up and is the only viewer.
    auto list = BaseViewer::getViewerList();
    ASSERT_EQ(list.size(), 1u);
    Yx::BaseTreeViewer* tree = ViewFixture::treeView();
    ASSERT_EQ(list[0], tree);
    EXPECT_EQ(tree->getCategory(), Yx::ViewerCategory::TREE);
    // Being the only viewer is not enough to lead: the tree view is passed over.
    EXPECT_EQ(BaseViewer::getActiveLeadViewer(), nullptr);

    Yx::Base3dViewer* a = open3d(root_);
    BaseViewer* planar = runtime_->app().createPlanarView(scanA_);
    ASSERT_NE(planar, nullptr);
    // The list keeps the order of opening, and the view opened last has become the lead.
    EXPECT_EQ(BaseViewer::getViewerList(), (std::vector<BaseViewer*>{tree, a, planar}));
    EXPECT_EQ(BaseViewer::getViewer(a->getUuid()), a);
    EXPECT_EQ(BaseViewer::getActiveLeadViewer(), planar);
    EXPECT_EQ(dynamic_cast<Yx::Base3dViewer*>(planar), nullptr);
    EXPECT_NE(dynamic_cast<Yx::CanvasViewer*>(planar), nullptr);

    // Listeners hear of a close on the closing thread (the UI thread), while
    // the viewer can still be read but is no longer registered.
    struct Listener : Yx::ViewerListListener {
        // Runs on the UI thread while the test thread is inside destroyWindowFrame. That call
        // returns after the notification, so the plain fields can be read without a lock.
        void onViewerClosed(BaseViewer* v) override
        {
            onUi = Yx::MainThreadIdContainer::isMainThread();
            known = BaseViewer::isKnownViewer(v);
            uuid = v->getUuid();
        }
        // The starting values are the opposite of what is expected, so a listener that was never
        // called fails the checks.
        bool onUi = false, known = true;
        Yx::Uuid uuid;
    };
    auto listener = std::make_shared<Listener>();
    BaseViewer::addViewerListener(listener);
    const Yx::Uuid planarId = planar->getUuid();
    EXPECT_EQ(BaseViewer::destroyWindowFrame(planar), 0); // from this (non-UI) thread
    EXPECT_TRUE(listener->onUi);
    EXPECT_FALSE(listener->known);
    EXPECT_EQ(listener->uuid, planarId);
    BaseViewer::rmViewerListener(listener);

    // The closed lead is no longer the lead; its pointer is known to be stale.
    EXPECT_EQ(BaseViewer::getActiveLeadViewer(), nullptr);
    EXPECT_FALSE(BaseViewer::isKnownViewer(planar));
    EXPECT_EQ(BaseViewer::getViewer(planarId), nullptr);
    // Closing a stale pointer gives an error code and no crash, since it is looked up and not
    // followed. The made-up address below shows the same for a pointer that never was a viewer.
    EXPECT_NE(BaseViewer::destroyWindowFrame(planar), 0);
    EXPECT_FALSE(BaseViewer::isKnownViewer(reinterpret_cast<BaseViewer*>(0x10)));
    EXPECT_EQ(BaseViewer::getViewerList(), (std::vector<BaseViewer*>{tree, a}));

    // An injected close failure leaves the viewer open.
    ViewFixture::failDestroy(a, 7);
    // The injected code comes back to the caller unchanged, and the viewer stays registered.
    EXPECT_EQ(BaseViewer::destroyWindowFrame(a), 7);
    EXPECT_TRUE(BaseViewer::isKnownViewer(a));
}

TEST_F(ViewersTest, ViewLimitAndPermission)
{
    Yx::AppInterface& app = runtime_->app();
    EXPECT_EQ(app.getViewLimit(), 32);
    app.setViewLimit(2);
    // The argument is how many more views are wanted, and 0 means that they fit. With a limit of 2
    // and one open view, 1 + 1 fits and 1 + 2 does not.
    EXPECT_EQ(app.checkViewLimit(1), 0);
    open3d(root_);
    EXPECT_EQ(app.checkViewLimit(1), 0); // the tree view does not count
    EXPECT_EQ(app.checkViewLimit(2), 1);
    open3d(root_);
    EXPECT_EQ(app.checkViewLimit(1), 1);
    EXPECT_TRUE(app.isViewCreationAllowed());
    app.setViewCreationAllowed(false);
    EXPECT_FALSE(app.isViewCreationAllowed());
}

TEST_F(ViewersTest, BoundingBoxComesFromThePointsUnderTheirTransformations)
{
    Yx::Base3dViewer* v = open3d(root_);
    const Yx::Box box = v->getOglViewer()->getRoot()->getBoundingBox();
    // The points are stored as floats, hence the wide tolerance. The lower x bound comes from scan
    // B and the upper one from scan A, so both transformations have to be applied.
    EXPECT_NEAR(box.min.x, 0, 1e-5);
    EXPECT_NEAR(box.min.y, 0, 1e-5);
    EXPECT_NEAR(box.min.z, 0, 1e-5);
    EXPECT_NEAR(box.max.x, 11, 1e-5);
    EXPECT_NEAR(box.max.y, 7, 1e-5);
    EXPECT_NEAR(box.max.z, 3, 1e-5);

    // A moved scan moves the box (the cache follows the transformation).
    scanB_->setTransformation({1, 0, 0, 0, 0, 1, 0, -5, 0, 0, 1, 0, 0, 0, 0, 1});
    EXPECT_NEAR(v->getOglViewer()->getRoot()->getBoundingBox().min.y, -5, 1e-5);

    // A view of one scan holds only that scan's points; an empty view has none.
    Yx::Base3dViewer* quick = dynamic_cast<Yx::Base3dViewer*>(runtime_->app().createQuickView(scanA_));
    ASSERT_NE(quick, nullptr);
    const Yx::Box one = quick->getOglViewer()->getRoot()->getBoundingBox();
    EXPECT_NEAR(one.min.x, 10, 1e-5);
    EXPECT_NEAR(one.max.z, 3, 1e-5);
    EXPECT_TRUE(open3d(nullptr)->getOglViewer()->getRoot()->getBoundingBox().isEmpty());
}

TEST_F(ViewersTest, CameraViewAllFlyToAndLastPosition)
{
    Yx::Base3dViewer* v = open3d(root_);
    Ri3d::Camera& cam = camera(v);
    const Ri3d::CameraState start = cam.getState();

    cam.viewAll(true);
    // The state already gives the end position although the move was asked for as animated, so
    // there is nothing to wait for.
    Ri3d::CameraState s = cam.getState();
    const Ri3d::CameraState fitted = s;
    EXPECT_TRUE(cam.lastViewAllAnimated());
    EXPECT_NEAR(dot(s.direction, start.direction), 1.0, 1e-12); // direction kept
    // If the eight corners of the box are in view, so is what lies between them, because the view
    // cone is convex.
    for (double x : {0.0, 11.0})
        for (double y : {0.0, 7.0})
            for (double z : {0.0, 3.0})
                EXPECT_TRUE(inView(s, {x, y, z})) << x << " " << y << " " << z;

    // A new direction and a view all form one step; going back undoes it.
    cam.setCamDir({0, 0, -1}, {0, 1, 0});
    cam.viewAll(false);
    s = cam.getState();
    EXPECT_NEAR(s.direction.z, -1.0, 1e-9);
    EXPECT_NEAR(s.up.y, 1.0, 1e-9);
    // Looking straight down, the camera stands over the middle of the box: 11 / 2 = 5.5 and 7 / 2
    // = 3.5.
    EXPECT_NEAR(s.position.x, 5.5, 1e-5); // above the box centre
    EXPECT_NEAR(s.position.y, 3.5, 1e-5);
    EXPECT_GT(s.position.z, 3.0);
    for (double x : {0.0, 11.0})
        for (double y : {0.0, 7.0})
            EXPECT_TRUE(inView(s, {x, y, 0.0}));
    Ri3d::NavigationCtrl* nav = v->getOglViewer()->getNavigationCtrl();
    // The first step back skips the turned but not yet fitted camera and arrives at the fitted
    // state; the second arrives at the start. Had setCamDir and viewAll been stored separately,
    // the first step would end in between.
    ASSERT_TRUE(nav->activatePreviousCam());
    EXPECT_NEAR(cam.getState().direction.y, 1.0, 1e-12);
    EXPECT_NEAR(len(sub(cam.getState().position, fitted.position)), 0, 1e-12);
    ASSERT_TRUE(nav->activatePreviousCam());
    EXPECT_NEAR(len(sub(cam.getState().position, start.position)), 0, 1e-12);
    EXPECT_FALSE(nav->activatePreviousCam()); // history empty

    // Fly to a point: aimed at it, at most 2 m away, and it becomes the rotation point.
    const Vec3d<double> target{11, 2, 3};
    cam.flyTo(target);
    s = cam.getState();
    const Vec3d<double> toTarget = sub(target, s.position);
    // The dot product divided by the length is the cosine of the angle between view direction and
    // target, so 1 means aimed exactly at it.
    EXPECT_NEAR(dot(toTarget, s.direction) / len(toTarget), 1.0, 1e-9);
    EXPECT_NEAR(len(toTarget), Ri3d::Camera::FLY_TO_DISTANCE, 1e-9);
    // The up vector has to stay at a right angle to the new direction, or the camera frame would
    // be skewed.
    EXPECT_NEAR(dot(s.up, s.direction), 0, 1e-9);
    ASSERT_TRUE(cam.hasRotationPoint());
    EXPECT_EQ(cam.getRotationPoint().x, 11);

    // A zero direction changes nothing.
    cam.setCamDir({0, 0, 0}, {0, 0, 1});
    EXPECT_NEAR(dot(cam.getState().direction, s.direction), 1.0, 1e-12);
}

TEST_F(ViewersTest, PickHandlersActOnThePickedPoint)
{
    Yx::Base3dViewer* v = open3d(root_, true);
    ASSERT_EQ(v->addHandlerToViewStack(SmartPtr<Yx::EventHandler>(new Ri3d::PickPointHandler(
                                           Ri3d::PickPointHandler::SET_ROTATION_POINT)),
                                       true),
              nullptr);
    // The pick mode in the JSON follows the handler that was just added to the stack.
    Json::Value json;
    v->toJson(json);
    EXPECT_EQ(json[BaseViewer::JSON_ATTR_PICK_MODE], "RotationPoint");

    // A pick through the middle of the view finds a shown point near the ray.
    Ri3d::Camera& cam = camera(v);
    cam.flyTo({0, 7, 0}); // looks straight at a point of scan B
    // Pixel (50, 50) of a 101 by 101 view is its exact centre, with 50 pixels on either side, so
    // the ray runs along the view direction.
    ASSERT_TRUE(ViewFixture::pickAt(v, 50, 50, 101, 101));
    EXPECT_NEAR(cam.getRotationPoint().y, 7, 1e-5);
    // The handler serves one pick and then leaves the stack, which is why the next pick finds
    // nobody to take it.
    EXPECT_TRUE(v->getHandlerStack().empty());
    EXPECT_FALSE(ViewFixture::pick(v, {1, 1, 1})); // no handler left

    v->addHandlerToViewStack(SmartPtr<Yx::EventHandler>(new Ri3d::PickPointHandler(Ri3d::PickPointHandler::FLY_TO_POINT)), true);
    // Hands the point over directly, without a ray, so the result does not depend on where the
    // camera stood.
    ASSERT_TRUE(ViewFixture::pick(v, {10, 0, 0}));
    const Vec3d<double> d = sub({10, 0, 0}, cam.getPosition());
    EXPECT_NEAR(dot(d, cam.getDirection()) / len(d), 1.0, 1e-9);
    // A null handler is answered with an error value, which the test reads at once; a null result
    // would crash here.
    EXPECT_EQ(v->addHandlerToViewStack(nullptr, true)->toJson()["Type"], "InvalidValueError");
}

TEST_F(ViewersTest, UpdateFromJsonChecksTypesAndReadOnlyKeys)
{
    Yx::Base3dViewer* v = open3d(root_, true);
    Json::Value view;
    v->toJson(view);
    EXPECT_EQ(view[BaseViewer::JSON_ATTR_UUID], v->getUuid().str());
    EXPECT_EQ(view["Class"], "View3d");
    EXPECT_EQ(view[BaseViewer::JSON_ATTR_OBJECT_UUID], root_->getUuid().str());
    EXPECT_TRUE(view["Lead"].asBool());

    // What the viewer wrote may be sent back unchanged.
    Json::Value roundTrip = view;
    roundTrip["Title"] = "Renamed";
    EXPECT_EQ(v->updateFromJson(roundTrip), nullptr);
    EXPECT_EQ(v->getTitle(), RV_1_1::String(L"Renamed"));
    EXPECT_EQ(v->updateFromJson(Json::Value()), nullptr); // null: nothing to change

    // Each object made here also carries a valid new title. If the title is unchanged after a
    // refusal, the checks ran before anything was applied.
    auto with = [&](const std::string& key, Json::Value value) {
        Json::Value j(Json::objectValue);
        j[key] = std::move(value);
        j["Title"] = "Not applied";
        return j;
    };
    Json::Value badCamera(Json::objectValue);
    // An empty array has the right JSON type but no three components, so the error must come from
    // looking inside the camera.
    badCamera["Direction"] = Json::Value(Json::arrayValue);
    struct Case {
        Json::Value json;
        std::string key;
    } cases[] = {
        {Json::Value(Json::arrayValue), "View"},
        {Json::Value(3), "View"},
        {with("Uuid", Yx::Uuid::generate().str()), "Uuid"},
        {with("Class", "TreeView"), "Class"},
        {with("ViewType", 5), "ViewType"},
        {with("ObjectUuid", scanA_->getUuid().str()), "ObjectUuid"},
        {with("Active", "yes"), "Active"},
        {with("Camera", badCamera), "Camera"},
        {with("Camera", 1), "Camera"},
        {Json::Value(Json::objectValue), "Title"},
    };
    // Filled in afterwards because the initializer cannot set a member of a JSON object. It is the
    // case in which the title itself has the wrong type.
    cases[std::size(cases) - 1].json["Title"] = 12;
    for (const Case& c : cases) {
        Yx::ErrorPtr e = v->updateFromJson(c.json);
        ASSERT_NE(e, nullptr) << c.json.toStyledString();
        EXPECT_EQ(e->toJson()["Type"], "InvalidValueError");
        // The error names the top-level key, so a bad direction inside the camera is reported as
        // Camera.
        EXPECT_EQ(e->toJson()["Name"], c.key) << c.json.toStyledString();
        EXPECT_EQ(v->getTitle(), RV_1_1::String(L"Renamed")); // nothing applied
    }

    // The camera is set through the JSON and can be gone back from.
    const Ri3d::CameraState before = camera(v).getState();
    // Position and field of view are given and direction is left out: a partial camera is
    // accepted.
    Json::Value cam(Json::objectValue);
    cam["Position"] = Json::Value(Json::arrayValue);
    for (double c : {1.0, 2.0, 3.0})
        cam["Position"].append(c);
    cam["FieldOfView"] = 45;
    EXPECT_EQ(v->updateFromJson(with("Camera", cam)), nullptr);
    EXPECT_EQ(camera(v).getState().position.z, 3.0);
    EXPECT_EQ(camera(v).getFieldOfView(), 45.0);
    // One step back restores the old position, so the JSON update went into the same history as
    // the other camera moves.
    ASSERT_TRUE(v->getOglViewer()->getNavigationCtrl()->activatePreviousCam());
    EXPECT_EQ(camera(v).getState().position.z, before.position.z);
}

TEST_F(ViewersTest, SplitViewIsOnePairAndClosesTogether)
{
    Yx::AppInterface& app = runtime_->app();
    auto settings = Yx::AppInterface::staticGetRegSettings()->copy();
    std::pair<BaseViewer*, BaseViewer*> pair;
    app.createSplitView(pair, scanA_, scanB_, false, settings, true);
    ASSERT_NE(pair.first, nullptr);
    ASSERT_NE(pair.second, nullptr);
    Yx::CorrSplitviewManager* manager = app.getCorrespondenceSplitviewManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->getLeft(), pair.first);
    EXPECT_EQ(pair.first->getKind(), Yx::ViewerKind::SPLIT_SIDE);

    // A second split view shows its scans in place of the first pair.
    std::pair<BaseViewer*, BaseViewer*> second;
    // The right scan may be null: that side is still created, as closing it below succeeds.
    app.createSplitView(second, scanB_, nullptr, false, settings, false);
    EXPECT_FALSE(BaseViewer::isKnownViewer(pair.first));
    // Two and not four: the new pair took the place of the old one, whose pointers are now stale.
    EXPECT_EQ(BaseViewer::openDocumentViewCount(), 2);
    // Closing either side takes the other and the manager with it, so no half pair is left behind.
    EXPECT_EQ(BaseViewer::destroyWindowFrame(second.second), 0);
    EXPECT_FALSE(BaseViewer::isKnownViewer(second.first));
    EXPECT_EQ(app.getCorrespondenceSplitviewManager(), nullptr);

    // A side the host does not make leaves no manager.
    ViewFixture::failCreation(ViewFixture::Creation::SplitRight);
    // The pair is reused on purpose: the missing side has to be set to null, or the stale pointer
    // from the first call would remain in it.
    app.createSplitView(pair, scanA_, scanB_, false, settings, true);
    EXPECT_NE(pair.first, nullptr);
    EXPECT_EQ(pair.second, nullptr);
    EXPECT_EQ(app.getCorrespondenceSplitviewManager(), nullptr);
}

TEST_F(ViewersTest, ReloadCommandRunsOnAFunctorThreadUnderTheModelLock)
{
    // Asking for the points loads them from the file, so there is something to unload in the next
    // step.
    ASSERT_NE(scanA_->points(), nullptr);
    EXPECT_EQ(Yx::unloadScan(*scanA_, Yx::ScanUnloadMode::FOR_RELOAD), 0);
    EXPECT_FALSE(scanA_->isLoaded());

    {
        Yx::AllocMain lock(true, context_);
        Yx::FunctorThreadSync sync(false);
        // Returns although the reload cannot go on yet: the work sits on another thread, which
        // needs the lock held here. Waiting inside this call would be a deadlock.
        ASSERT_TRUE(Yx::Attr::setValue(scanA_.get(), Yx::OBJ_ATTR_COMMAND, Yx::AttrStrings::key(5), nullptr, nullptr));
        // The reload waits for the model lock this thread holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(scanA_->isLoaded());
        // The lock has to be given up before the close, because close waits for the functor thread
        // and that thread waits for the lock.
        lock.release();
        sync.close();
    }
    EXPECT_TRUE(scanA_->isLoaded());
    auto reloads = ViewFixture::calls("reloadScan");
    ASSERT_EQ(reloads.size(), 1u);
    // The recorded call tells where the reload ran; on the UI thread it would have blocked the
    // views for its whole length.
    EXPECT_FALSE(reloads[0].args["OnUiThread"].asBool());

    // An unknown command text fails and is entered in the exception list.
    Yx::clearCommandFailures();
    EXPECT_FALSE(Yx::Attr::setValue(scanA_.get(), Yx::OBJ_ATTR_COMMAND, L"Frobnicate", nullptr, nullptr));
    EXPECT_EQ(Yx::commandFailures().size(), 1u);

    // Points with unsaved changes are never dropped.
    scanB_->setPoints(std::make_shared<Yx::ScanPoints>(pointsOf({{1, 1, 1}})));
    EXPECT_EQ(Yx::unloadScan(*scanB_, Yx::ScanUnloadMode::FOR_RELOAD), Yx::ScanUnloadResult::UNSAVED_CHANGES);
    EXPECT_TRUE(scanB_->isLoaded());

    // A colour scan starts shown in colour and can switch.
    auto data = Yx::getPointData(*scanA_);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->getDisplay()->getDisplayBits(), 0x25u);
    EXPECT_TRUE(data->getDisplay()->isColorModeCapable());
}

TEST_F(ViewersTest, VrOutputWithoutAndWithAHeadset)
{
    Yx::Base3dViewer* v = open3d(root_);
    {
        // No device has been set at this point, so activation must end in an error and leave the
        // view inactive.
        Ri3d::VRView vr;
        Yx::ErrorPtr e = vr.activateForView(v, [] {});
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->toJson()["Type"], "UnsupportedError");
        EXPECT_EQ(e->toJson()["Name"], "VRHeadset");
        EXPECT_FALSE(vr.isActive());
    }

    auto device = std::make_shared<Ri3d::SimulatedVRDevice>("Quest", VR::IVRView::OCULUS);
    Ri3d::VRView::setDevice(device);
    Ri3d::VRView vr;
    // Written by the callback on a thread of the device and read by the test, hence the atomics.
    std::atomic<int> closedCalls{0};
    std::atomic<bool> closedOnOwnThread{false};
    const auto caller = std::this_thread::get_id();
    ASSERT_EQ(vr.activateForView(v, [&] {
        ++closedCalls;
        closedOnOwnThread = std::this_thread::get_id() != caller && !Yx::MainThreadIdContainer::isMainThread();
    }),
              nullptr);
    EXPECT_EQ(vr.getVRDeviceType(), VR::IVRView::OCULUS);
    EXPECT_EQ(device->openViewer(), v);
    // A second activation is refused even for the same viewer; it must be deactivated first.
    EXPECT_NE(vr.activateForView(v, [] {}), nullptr); // already active

    vr.setFlyToPoint({1, 2, 3}, 0.5f, {0, 0, 1});
    vr.setValue(7);
    ASSERT_EQ(device->flyToTargets().size(), 1u);
    EXPECT_EQ(device->flyToTargets()[0].point.y, 2.0f);
    EXPECT_EQ(device->flyToTargets()[0].radius, 0.5f);
    EXPECT_EQ(device->value(), 7);

    // Plays the user closing the headset. The callback comes on a separate thread, which has to be
    // joined before its count is read.
    EXPECT_TRUE(device->closeHeadset());
    device->joinCloseThreads();
    EXPECT_EQ(closedCalls.load(), 1);
    EXPECT_TRUE(closedOnOwnThread.load());
    EXPECT_FALSE(device->closeHeadset()); // told once

    // Closing the headset does not deactivate the view: this call still succeeds and closes the
    // device, and the one after it finds nothing to do.
    EXPECT_EQ(vr.deactivate(), nullptr);
    EXPECT_FALSE(device->isOpen());
    EXPECT_NE(vr.deactivate(), nullptr);

    // Passes ownership of the error to the device, which returns it on the next opening. A failed
    // opening must leave the view inactive.
    device->failNextOpen(std::make_unique<Yx::UnexpectedError>("00000000-0000-0000-0000-000000000001"));
    EXPECT_NE(vr.activateForView(v, [] {}), nullptr);
    EXPECT_FALSE(vr.isActive());
}

TEST_F(ViewersTest, ShutDownClosesTheViewersAndRefusesLaterUiWork)
{
    Yx::Base3dViewer* v = open3d(root_);
    struct Listener : Yx::ViewerListListener {
        void onViewerClosed(BaseViewer*) override { ++closed; }
        std::atomic<int> closed{0};
    };
    auto listener = std::make_shared<Listener>();
    BaseViewer::addViewerListener(listener);
    ViewFixture::failDestroy(v, 3); // does not keep the runtime from ending
    // Keeps the queue object alive beyond the runtime, so that the call after shut-down meets a
    // stopped queue and not a destroyed one.
    auto ui = runtime_->app().getDelayedOperations();
    runtime_.reset();
    // The injected failure does not keep the listener from hearing of the 3D view; a runtime that
    // gave up on it would report 1.
    EXPECT_EQ(listener->closed.load(), 2); // the tree view and the 3D view
    EXPECT_TRUE(BaseViewer::getViewerList().empty());
    EXPECT_THROW(ui->runAndWait([] {}), Yx::UiQueueStopped);
    BaseViewer::rmViewerListener(listener);
    // Shows that a new runtime can start in the same process after the old one has ended.
    runtime_ = std::make_unique<Yx::HostRuntime>(Yx::HostRuntime::Options{});
}

TEST_F(ViewersTest, TransformationsIntoOtherFramesAndPlacedObjects)
{
    // Row-vector form: translation in the last row.
    RV_1_1::Mat4d<double> a = scanA_->calcTrafoTo(root_.get());
    EXPECT_EQ(a.m[3][0], 10);
    EXPECT_EQ(a.m[3][3], 1);
    // A null target means up to the top of the tree; the root adds no placement of its own, so the
    // result is the same.
    EXPECT_EQ(scanA_->calcTrafoTo(nullptr).m[3][0], 10);
    RV_1_1::Mat4d<double> b = scanB_->calcTrafoTo(root_.get());
    EXPECT_EQ(b.m[3][1], 5);
    EXPECT_EQ(b.m[0][1], 1); // scan x turns into root y: (1,0,0) M = (0,1,0)
    // Into another scan's frame: B's origin (0,5,0) seen from A (origin at (10,0,0)).
    RV_1_1::Mat4d<double> ba = scanB_->calcTrafoTo(scanA_.get());
    // A is moved but not turned, so the offsets simply subtract: (0,5,0) - (10,0,0) = (-10,5,0).
    EXPECT_NEAR(ba.m[3][0], -10, 1e-12);
    EXPECT_NEAR(ba.m[3][1], 5, 1e-12);
    EXPECT_EQ(scanA_->calcTrafoTo(scanA_.get()).m[3][0], 0);

    SmartPtr<Yx::MeasureObject> measure(new Yx::MeasureObject());
    root_->addChild(SmartPtr<Yx::Object>(measure));
    EXPECT_EQ(measure->getFrameObject(), nullptr);
    measure->setFrameObject(scanA_.get());
    EXPECT_EQ(measure->getFrameObject().get(), scanA_.get());
    SmartPtr<Yx::Viewpoint> viewpoint(new Yx::Viewpoint());
    viewpoint->setPosition({1, 2, 3});
    // any_cast on a pointer gives null unless the stored type matches exactly, so this checks that
    // the position is held as floats and not as doubles.
    const auto* stored = std::any_cast<Vec3d<float>>(&viewpoint->getAttribute(10)->valueData().value);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->z, 3.0f);

    context_->setSelectionMode(7);
    EXPECT_EQ(static_cast<int>(context_->getSelectionMode()), 7);
}

TEST_F(ViewersTest, ClosingAProjectClosesItsViews)
{
    Yx::Base3dViewer* v = open3d(root_);
    Yx::ModelContext* other = runtime_->models().openContext();
    // With a null object the view goes to the context opened last, which the next check confirms
    // before the first one is closed.
    Yx::Base3dViewer* kept = open3d(nullptr); // of the other project
    ASSERT_EQ(kept->getModelContext(), other);
    ASSERT_TRUE(runtime_->models().closeContext(context_));
    ViewFixture::onUi([] {}); // the close was queued behind this
    // Views are closed by the context they belong to: the other project's view and the tree view
    // stay.
    EXPECT_FALSE(BaseViewer::isKnownViewer(v));
    EXPECT_TRUE(BaseViewer::isKnownViewer(kept));
    EXPECT_NE(ViewFixture::treeView(), nullptr);
}

TEST_F(ViewersTest, FixtureBuildsViewersOfAnyClassAndBreaksTheirParts)
{
    ViewFixture::ViewerDesc desc;
    // Class, category and kind are set independently here: this viewer reports the tree category
    // without being a tree viewer, so code that casts by category must check the result.
    desc.viewerClass = ViewFixture::ViewerClass::Base;
    desc.category = Yx::ViewerCategory::TREE;
    desc.kind = 9;
    desc.viewType = "OddView";
    BaseViewer* odd = ViewFixture::makeViewer(desc);
    EXPECT_EQ(odd->getCategory(), 1);
    EXPECT_EQ(dynamic_cast<Yx::BaseTreeViewer*>(odd), nullptr);
    Json::Value json;
    odd->toJson(json);
    // The view type of the description comes out as the class in the JSON, even when it is no
    // known one.
    EXPECT_EQ(json["Class"], "OddView");

    desc = {};
    desc.shown = root_;
    auto* v = dynamic_cast<Yx::Base3dViewer*>(ViewFixture::makeViewer(desc));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(BaseViewer::getActiveLeadViewer(), v);
    Ri3d::NavigationCtrl* nav = v->getOglViewer()->getNavigationCtrl();
    // Puts a step into the history, so that the later false from going back is due to the missing
    // root and not to an empty history.
    camera(v).viewAll(false);
    // From here on the camera helper must not be used on this viewer, as it follows the root
    // without a check.
    ViewFixture::removePart(v, ViewFixture::Part::Root);
    EXPECT_EQ(v->getOglViewer()->getRoot(), nullptr);
    EXPECT_FALSE(nav->activatePreviousCam()); // no root: nothing to move, no crash
    // Writing the JSON has to work without a root; the camera entry is then null.
    v->toJson(json);
    EXPECT_TRUE(json["Camera"].isNull());
    ViewFixture::removePart(v, ViewFixture::Part::OglViewer);
    EXPECT_EQ(v->getOglViewer(), nullptr);

    ViewFixture::refuseHandlers(v, "11111111-2222-3333-4444-555555555555");
    Yx::ErrorPtr e = v->addHandlerToViewStack(
        SmartPtr<Yx::EventHandler>(new Ri3d::PickPointHandler(Ri3d::PickPointHandler::FLY_TO_POINT)), true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->toJson()["Id"], "11111111-2222-3333-4444-555555555555");
    // The call is recorded although the handler was refused, and the record names the viewer by
    // its uuid.
    EXPECT_EQ(ViewFixture::calls("addHandlerToViewStack").back().viewer, v->getUuid());
}

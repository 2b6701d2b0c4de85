// VR over the real host: started by the 3D view creation route, driven
// through the VR service, stopped by the headset or by closing its viewer;
// and the waits on the UI thread that must never hang.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Host/app/AppInterface.h"
#include "Host/log/Log.h"
#include "Host/model/AnnotationObjects.h"
#include "Host/ui/UiThread.h"
#include "Host/view/VRView.h"
#include "Servex/views/VRService.h"
#include "ViewRoutesFixture.h"
#include "Zeduvo/ServiceLocator.h"

namespace {

using namespace std::chrono_literals;
using viewtest::ViewRoutesTest;

// Polls every 10 ms, up to 500 times, so it gives up with false after about 5 seconds. Polling
// ends at the first true, so a condition may include an action that should succeed just once, such
// as starting VR.
bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Gives an empty string for a null error, so an empty result means that the call succeeded.
std::string typeOf(const Yx::ErrorPtr& error)
{
    return error ? error->toJson()["Type"].asString() : "";
}

// Adds a simulated headset to the view fixture, so that tests can see which viewer has VR and play
// the part of the user closing the headset.
class VRTest : public ViewRoutesTest {
protected:
    void SetUp() override
    {
        ViewRoutesTest::SetUp();
        device_ = std::make_shared<Ri3d::SimulatedVRDevice>("Rift", VR::IVRView::OCULUS);
        // Has to be in place before a test starts VR; without a device a start fails with
        // UnsupportedError.
        Ri3d::VRView::setDevice(device_);
        vr_ = Yx::ServiceLocator::getService<Yx::IVRService>();
        ASSERT_TRUE(vr_);
    }
    void TearDown() override
    {
        // Threads begun by closing the headset may still be at work on the service and the host,
        // so they are joined before either is released.
        device_->joinCloseThreads();
        vr_.reset();
        ViewRoutesTest::TearDown();
        // The device is set through a static call and would otherwise outlast the test. It is
        // removed once the base fixture has been taken down.
        Ri3d::VRView::setDevice(nullptr);
    }

    Yx::Uuid uuidOf(const Json::Value& view)
    {
        Yx::Uuid uuid;
        uuid.fromStr(view["Uuid"].asString());
        return uuid;
    }

    // Blocks the UI thread until the returned promise is set.
    std::shared_ptr<std::promise<void>> blockUi()
    {
        auto release = std::make_shared<std::promise<void>>();
        auto started = std::make_shared<std::promise<void>>();
        // A shared future can be copied along with the lambda, which a plain future can't.
        // Dropping the returned promise without setting it also ends the wait, since a broken
        // promise makes the future ready.
        auto released = release->get_future().share();
        host_->runtime().uiThread()->delayOperation(std::make_shared<Yx::FunctionPtrFunctor>([started, released] {
                                                        started->set_value();
                                                        released.wait();
                                                    }),
                                                    false, nullptr);
        // Returns only when the UI thread is inside the functor, so whatever a test queues
        // afterwards is sure to wait behind it.
        started->get_future().wait();
        return release;
    }

    // Queues a close of the viewer without waiting for it.
    void queueClose(const Yx::Uuid& view)
    {
        // The viewer is looked up by its uuid when the functor runs on the UI thread, so no viewer
        // pointer is kept while the operation waits in the queue.
        host_->runtime().uiThread()->delayOperation(std::make_shared<Yx::FunctionPtrFunctor>([view] {
                                                        Yx::BaseViewer::destroyWindowFrame(Yx::BaseViewer::getViewer(view));
                                                    }),
                                                    false, nullptr);
    }

    std::shared_ptr<Ri3d::SimulatedVRDevice> device_;
    std::shared_ptr<Yx::IVRService> vr_;
};

// Follows the route through its three outcomes: a new view, a refusal while VR runs, and the reuse
// of a lead 3D view.
TEST_F(VRTest, TheCreationRouteStartsVrOnANewViewOrTakesTheLead3dViewOver)
{
    Json::Value view = open(R"({"ViewType": "View3d", "EnableVr": true, "Title": "VR"})");
    EXPECT_EQ(view["Title"], "VR") << "the rest of the body is applied";
    ASSERT_TRUE(device_->isOpen());
    EXPECT_EQ(device_->openViewer(), viewer3d(view));
    std::string name;
    // The service calls return an error pointer, so EXPECT_FALSE on one means that the call
    // succeeded.
    EXPECT_FALSE(vr_->getVRDeviceName(name));
    // The name comes from the device's kind, OCULUS, and not from the string the device was built
    // with in SetUp.
    EXPECT_EQ(name, "Oculus");

    // While VR runs, another start is refused and VR goes on.
    EXPECT_EQ(expect(500, "POST", "/kv/v1/views", R"({"ViewType": "View3d", "EnableVr": true})")["Cause"]["Type"],
              "NotAllowedError");
    EXPECT_EQ(device_->openViewer(), viewer3d(view));

    // With VR stopped, the lead 3D view is taken over: no view is opened, nothing applied.
    EXPECT_FALSE(vr_->stopVR());
    EXPECT_EQ(typeOf(vr_->stopVR()), "NotAllowedError");
    EXPECT_EQ(typeOf(vr_->getVRDeviceName(name)), "NotAllowedError");
    // The name still held "Oculus" from the call above, so the failed call must have cleared it.
    EXPECT_EQ(name, "");
    const size_t views = viewCount();
    Json::Value reused = expect(
        200, "POST", "/kv/v1/views",
        R"({"ViewType": "View3d", "EnableVr": true, "Title": "Other", "ObjectUuid": ")" + scanId(0) + R"("})");
    EXPECT_EQ(reused["Uuid"], view["Uuid"]);
    EXPECT_EQ(reused["Title"], "VR");
    EXPECT_EQ(viewCount(), views);
    // One opening for the first start and one for the takeover; the refused start never reached
    // the device.
    EXPECT_EQ(device_->openCount(), 2);

    // A lead that is no 3D view gets a new 3D view for VR.
    EXPECT_FALSE(vr_->stopVR());
    // The quick view becomes the lead, so the earlier 3D view isn't taken over although it is
    // still open.
    open(R"({"ViewType": "QuickView", "ScanUuid": ")" + scanId(0) + R"("})");
    Json::Value fresh = open(R"({"ViewType": "View3d", "EnableVr": true})");
    EXPECT_NE(fresh["Uuid"], view["Uuid"]);
    EXPECT_EQ(device_->openViewer(), viewer3d(fresh));
    // EnableVr false is no VR request and goes on to the view as an unknown key.
    EXPECT_EQ(open(R"({"ViewType": "View3d", "EnableVr": false})")["Class"], "View3d");
}

TEST_F(VRTest, WithoutAHeadsetTheViewStaysAndVrStaysIdle)
{
    Ri3d::VRView::setDevice(nullptr);
    const size_t views = viewCount();
    Json::Value error = expect(500, "POST", "/kv/v1/views", R"({"ViewType": "View3d", "EnableVr": true})");
    EXPECT_EQ(error["Cause"]["Type"], "UnsupportedError");
    EXPECT_EQ(error["Cause"]["Name"], "VRHeadset");
    // The view is opened before VR is started, and the failed start doesn't close it again.
    EXPECT_EQ(viewCount(), views + 1);

    Ri3d::VRView::setDevice(device_);
    // The lead is now the view left over from the failed request. Starting VR on it works once a
    // headset is there, which shows that the failure left the service idle.
    Json::Value lead = expect(200, "GET", "/kv/v1/views/active-lead");
    EXPECT_FALSE(vr_->startVR(uuidOf(lead)));
    EXPECT_TRUE(device_->isOpen());
}

TEST_F(VRTest, StartRefusesNon3dViewersAndStaysIdle)
{
    const Json::Value planar = open(R"({"ViewType": "PlanarView", "ScanUuid": ")" + scanId(0) + R"("})");
    // This viewer exists but isn't a 3D one, while the random uuid on the next line belongs to no
    // viewer at all. Both get the same error type.
    EXPECT_EQ(typeOf(vr_->startVR(uuidOf(planar))), "NotAllowedError");
    EXPECT_EQ(typeOf(vr_->startVR(Yx::Uuid::generate())), "NotAllowedError");
    const Json::Value view = open(R"({"ViewType": "View3d"})");
    // Succeeds only because the two refusals above left the service idle. The same call again is
    // refused, even for the same viewer.
    EXPECT_FALSE(vr_->startVR(uuidOf(view)));
    EXPECT_EQ(typeOf(vr_->startVR(uuidOf(view))), "NotAllowedError");

    EXPECT_FALSE(vr_->setVRViewFlagA(true));
    EXPECT_FALSE(vr_->setVRViewValue(42));
    EXPECT_FALSE(vr_->setVRViewFlagB(true));
    EXPECT_TRUE(device_->flagA());
    EXPECT_EQ(device_->value(), 42);
    EXPECT_TRUE(device_->flagB());
}

TEST_F(VRTest, FlyToObjectAimsAtEachKindOfObject)
{
    const Json::Value view = open(R"({"ViewType": "View3d"})");
    // The scan is a valid target, so the refusal can only come from VR not running.
    EXPECT_EQ(typeOf(vr_->flyToObject(scans_[1]->getUuid())), "NotAllowedError") << "no VR output";
    ASSERT_FALSE(vr_->startVR(uuidOf(view)));
    ASSERT_FALSE(vr_->flyToObject(scans_[1]->getUuid()));
    const auto targets = device_->flyToTargets();
    ASSERT_EQ(targets.size(), 1u);
    // The pose is a 4x4 matrix stored row by row, so its translation sits at indexes 3, 7 and 11.
    // A scan is aimed at there, with radius 0.
    const auto& pose = viewtest::SampleFiles::get().scene.scans[1].storedPose;
    EXPECT_FLOAT_EQ(targets[0].point.x, static_cast<float>(pose[3]));
    EXPECT_FLOAT_EQ(targets[0].point.y, static_cast<float>(pose[7]));
    EXPECT_FLOAT_EQ(targets[0].point.z, static_cast<float>(pose[11]));
    EXPECT_EQ(targets[0].radius, 0.0f);

    EXPECT_EQ(typeOf(vr_->flyToObject(cluster_->getUuid())), "NotAllowedError") << "a folder has no position";
    EXPECT_EQ(typeOf(vr_->flyToObject(Yx::Uuid::generate())), "NotAllowedError");

    // Measurements (in the frame of scan 2), a documentation object, a picture and a viewpoint.
    auto measure = [&](std::vector<RV_1_1::Vec3d<double>> points, bool line, bool frame) {
        // Builds a measurement with or without its line and its frame object, so that the refusals
        // further down can leave out one part at a time.
        RV_1_1::SmartPtr<Yx::MeasureObject> m(new Yx::MeasureObject());
        if (line)
            m->setMeasureLine(std::make_unique<Yx::MeasureLine>(std::move(points)));
        // The service finds its target by uuid, so the object has to be in the project tree. The
        // tree also keeps it alive after m goes out of scope.
        root_->addChild(m);
        if (frame)
            m->setFrameObject(scans_[1].get());
        return m->getUuid();
    };
    RV_1_1::SmartPtr<Yx::DocumentationObject> note(new Yx::DocumentationObject());
    Yx::Mat4 placement = Yx::identityMat4();
    // Cells 3, 7 and 11 are the translation, which puts the note at (1, 2, 3).
    placement[3] = 1, placement[7] = 2, placement[11] = 3;
    note->setPlacement(placement);
    root_->addChild(note);
    RV_1_1::SmartPtr<Yx::Picture> picture(new Yx::Picture());
    RV_1_1::SmartPtr<Yx::Viewpoint> viewpoint(new Yx::Viewpoint());
    viewpoint->setPosition({4, 5, 6});
    viewpoint->setDirection({0, 1, 0});
    // Two plain children go in before the viewpoint, so the service must search the picture's
    // children rather than take the first.
    picture->addChild(RV_1_1::SmartPtr<Yx::Object>(new Yx::Object(L"a")));
    picture->addChild(RV_1_1::SmartPtr<Yx::Object>(new Yx::Object(L"b")));
    picture->addChild(viewpoint);
    root_->addChild(picture);

    // Turns a point in the frame of scan 2 into world coordinates with that scan's pose: each row
    // gives one coordinate, rotation first and then translation. The sum is done in double and
    // narrowed to float, the type the device reports.
    const auto world = [&](double x, double y, double z) {
        return RV_1_1::Vec3d<float>{static_cast<float>(pose[0] * x + pose[1] * y + pose[2] * z + pose[3]),
                                    static_cast<float>(pose[4] * x + pose[5] * y + pose[6] * z + pose[7]),
                                    static_cast<float>(pose[8] * x + pose[9] * y + pose[10] * z + pose[11])};
    };
    struct Case {
        const char* what;
        Yx::Uuid object;
        RV_1_1::Vec3d<float> point;
        float radius;
        RV_1_1::Vec3d<float> vector;
    };
    // A measurement is aimed at the centre of its bounding box with half the diagonal as radius.
    // The first one spans 6 by 8, so the diagonal is 10, the centre (3, 4, 0) and the radius 5;
    // averaging its three points would give (3, 3, 0) instead. In the second the half diagonal is
    // 0.5, which is raised to 1. A picture takes position and direction from its viewpoint.
    const std::vector<Case> cases = {
        {"measurement with diagonal 10", measure({{0, 0, 0}, {6, 8, 0}, {3, 1, 0}}, true, true), world(3, 4, 0), 5, {}},
        {"measurement with diagonal 1", measure({{0, 0, 0}, {0.6, 0.8, 0}}, true, true), world(0.3, 0.4, 0), 1, {}},
        {"documentation", note->getUuid(), {1, 2, 3}, 1, {}},
        {"picture", picture->getUuid(), {4, 5, 6}, 0, {0, 1, 0}},
        {"viewpoint", viewpoint->getUuid(), {4, 5, 6}, 0, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(vr_->flyToObject(c.object));
        // The device keeps a list of the targets it was sent, so the newest one belongs to this
        // case.
        const auto target = device_->flyToTargets().back();
        // A tolerance is used because the pose is applied in floating point and may round
        // differently from the sum in world.
        EXPECT_NEAR(target.point.x, c.point.x, 1e-4);
        EXPECT_NEAR(target.point.y, c.point.y, 1e-4);
        EXPECT_NEAR(target.point.z, c.point.z, 1e-4);
        EXPECT_FLOAT_EQ(target.radius, c.radius);
        EXPECT_EQ(target.vector.y, c.vector.y);
    }
    // A measurement without a line and one whose line has no points fail with different Ids. A
    // line without a frame object is refused as well, since nothing says where its points lie.
    EXPECT_EQ(vr_->flyToObject(measure({}, false, true))->toJson()["Id"], "5E8C23C7-0EB3-4E31-802F-C053D656ECFA");
    EXPECT_EQ(vr_->flyToObject(measure({}, true, true))->toJson()["Id"], "C4310D3D-AAE1-4FFD-BE00-C63F5473B15A");
    EXPECT_EQ(typeOf(vr_->flyToObject(measure({{1, 1, 1}}, true, false))), "NotAllowedError");
    ASSERT_EQ(host_->runtime().app().closeProject(), 0);
    // The fixture still holds the scan, so its uuid can be read after the project has closed. The
    // call then fails for lack of a project, with an Id of its own.
    Json::Value noProject = vr_->flyToObject(scans_[1]->getUuid())->toJson();
    EXPECT_EQ(noProject["Id"], "F3FFA4C7-70C3-43F9-8C3A-2C65A2214D2E");
}

TEST_F(VRTest, VrStopsWhenTheHeadsetClosesOrItsViewerCloses)
{
    const Json::Value a = open(R"({"ViewType": "View3d"})");
    const Json::Value b = open(R"({"ViewType": "View3d"})");
    ASSERT_FALSE(vr_->startVR(uuidOf(a)));
    ASSERT_TRUE(device_->closeHeadset());
    // The stop happens on another thread, so both parts are polled. The start is tried only once
    // the device is closed, and a start that comes too early is refused and tried again. When this
    // passes, VR is running on view a, which the steps below rely on.
    ASSERT_TRUE(eventually([&] { return !device_->isOpen() && !vr_->startVR(uuidOf(a)); }))
        << "stopped on a thread of its own, so VR can start again";
    // The log line is the evidence that the stop was handed to a separate thread.
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : host_->runtime().memoryLog()->entries())
            if (line.text.find("Spawning Functor") != std::string::npos)
                return true;
        return false;
    }));

    expect(200, "DELETE", "/kv/v1/views/" + b["Uuid"].asString());
    EXPECT_TRUE(device_->isOpen()) << "another viewer closing leaves VR on";
    expect(200, "DELETE", "/kv/v1/views/" + a["Uuid"].asString());
    // Checked without polling: VR must have stopped by the time the DELETE is answered.
    EXPECT_FALSE(device_->isOpen());
    EXPECT_EQ(typeOf(vr_->stopVR()), "NotAllowedError");
}

// Puts a start and the close of its viewer on a blocked UI thread in either order. Whichever runs
// first, the start must return and no VR may be left on a closed viewer.
TEST_F(VRTest, AStartWhileItsViewerIsClosedOnTheUiThreadFinishes)
{
    for (bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "close queued before the start" : "close queued after the start");
        const Yx::Uuid view = uuidOf(open(R"({"ViewType": "View3d"})"));
        auto release = blockUi();
        if (closeFirst)
            queueClose(view);
        // Runs on a thread of its own because the start may wait for the UI thread, which this
        // test is holding up.
        auto start = std::async(std::launch::async, [&] { return vr_->startVR(view); });
        if (!closeFirst) {
            // Gives the start time to get going before the close is queued. The pause makes that
            // order likely but can't guarantee it, so the outcome check accepts a refusal here
            // too.
            std::this_thread::sleep_for(50ms);
            queueClose(view);
        }
        release->set_value();
        // The time limit lets a deadlock show up as a failure with a message.
        ASSERT_EQ(start.wait_for(5s), std::future_status::ready) << "the start hangs";
        // Closed before the start found it: refused. Closed after: VR started and stopped with its viewer.
        const std::string outcome = typeOf(start.get());
        // With the close queued first, only a refusal is right, as the viewer is gone. With the
        // close queued second, success is allowed as well.
        EXPECT_TRUE(outcome == "NotAllowedError" || (!closeFirst && outcome.empty())) << outcome;
        EXPECT_TRUE(eventually([&] { return !device_->isOpen(); }));
    }
    // The service is idle again.
    EXPECT_FALSE(vr_->startVR(uuidOf(open(R"({"ViewType": "View3d"})"))));
}

TEST_F(VRTest, TheDestructorStopsVrAndLeavesTheViewerList)
{
    const Json::Value view = open(R"({"ViewType": "View3d"})");
    {
        // A second service besides the registered one, so that the end of this block runs its
        // destructor while VR is on.
        Yx::VRService own;
        ASSERT_FALSE(own.startVR(uuidOf(view)));
        EXPECT_TRUE(device_->isOpen());
    }
    // Not polled, so the destructor must have closed the device before it returned.
    EXPECT_FALSE(device_->isOpen());
    // Closing the viewer afterwards reaches no service that has gone.
    expect(200, "DELETE", "/kv/v1/views/" + view["Uuid"].asString());
}

TEST_F(VRTest, AViewRequestWaitingWhenTheUiQueueStopsIsAnswered)
{
    auto release = blockUi();
    // Waits behind the blocked UI thread, so it needs a thread of its own.
    auto reply = std::async(std::launch::async, [&] { return testsupport::httpRequest("GET", host_->url("/kv/v1/views")); });
    // Leaves the request time to reach the UI queue, so that the stop finds it waiting there.
    std::this_thread::sleep_for(100ms);
    // Also on its own thread, since the UI thread is still held by the blocking functor and the
    // stop may have to wait for it.
    auto stop = std::async(std::launch::async, [&] { host_->runtime().uiThread()->stop(); });
    // The answer has to come while the UI thread is still blocked. Releasing it earlier would let
    // the request finish the normal way and prove nothing about the stop.
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << "the request hangs";
    testsupport::HttpResponse answered = reply.get();
    EXPECT_EQ(answered.status, 500) << answered.body;
    EXPECT_EQ(answered.json()["Cause"]["Type"], "UnexpectedError");
    EXPECT_EQ(answered.json()["Cause"]["Id"], "9f4d2b7a-1e3c-4a6b-b8d5-0c7e6f2a9d14");
    release->set_value();
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
    // Later requests are refused at once too.
    EXPECT_EQ(call("GET", "/kv/v1/views/active-lead").status, 404);
    EXPECT_EQ(call("POST", "/kv/v1/views", R"({"ViewType": "View3d"})").status, 500);
}

} // namespace

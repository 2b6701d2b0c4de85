#include "Servex/views/VRService.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>

#include "Host/model/AnnotationObjects.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/FunctorThread.h"
#include "Host/view/VRView.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/views/UiCall.h"

namespace Yx {

struct VRService::Link {
    // Held for the whole of each call into the service, so that the
    // service's destructor waits for calls already under way.
    std::recursive_mutex mutex;
    VRService* service;

    explicit Link(VRService* s) : service(s) {}

    void with(const std::function<void(VRService&)>& call)
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        if (service)
            call(*service);
    }
    void detach()
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        service = nullptr;
    }
};

class VRService::ViewerClosedListener : public ViewerListListener {
public:
    explicit ViewerClosedListener(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    void onViewerClosed(BaseViewer* viewer) override
    {
        link_->with([viewer](VRService& service) { service.onViewerClosed(viewer); });
    }

private:
    std::shared_ptr<Link> link_;
};

namespace {

using Vec3f = RV_1_1::Vec3d<float>;

// A point given in an object's frame, in the frame the matrix maps to
// (row-vector form: translation in the last row), in single precision.
Vec3f transformed(const RV_1_1::Mat4d<double>& m, double x, double y, double z)
{
    auto row = [&](int c) {
        return static_cast<float>(x * m.m[0][c] + y * m.m[1][c] + z * m.m[2][c] + m.m[3][c]);
    };
    return {row(0), row(1), row(2)};
}

// Where the VR camera flies to for a viewpoint: its position and direction.
void viewpointTarget(Viewpoint& viewpoint, Vec3f& point, Vec3f& vector)
{
    point = readAttrValue<Vec3f>(viewpoint.getAttribute(Viewpoint::ATTR_POSITION));
    vector = readAttrValue<Vec3f>(viewpoint.getAttribute(Viewpoint::ATTR_DIRECTION));
}

// The fly-to target of an object of the project: measurements, documentation
// objects, scans, pictures (their first viewpoint) and viewpoints have one;
// anything else leaves the point at the origin. Under the model lock.
ErrorPtr flyToTarget(const RV_1_1::SmartPtr<Object>& object, const Object* root, Vec3f& point, float& radius,
                     Vec3f& vector)
{
    if (auto measure = RV_1_1::dynamicCast<MeasureObject>(object)) {
        const MeasureLine* line = measure->getMeasureLine();
        if (!line)
            return makeUnexpectedError("5E8C23C7-0EB3-4E31-802F-C053D656ECFA");
        const auto& points = line->getPolygon3d();
        if (points.empty())
            return makeUnexpectedError("C4310D3D-AAE1-4FFD-BE00-C63F5473B15A");
        RV_1_1::SmartPtr<Object> frame = measure->getFrameObject();
        if (!frame)
            return makeNotAllowedError();
        RV_1_1::Vec3d<double> lo = points.front(), hi = points.front();
        for (const auto& p : points) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        point = transformed(frame->calcTrafoTo(root), (lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2);
        const double diagonal = std::sqrt((hi.x - lo.x) * (hi.x - lo.x) + (hi.y - lo.y) * (hi.y - lo.y) +
                                          (hi.z - lo.z) * (hi.z - lo.z));
        radius = std::max(static_cast<float>(diagonal / 2), 1.0f);
    } else if (auto documentation = RV_1_1::dynamicCast<DocumentationObject>(object)) {
        point = transformed(documentation->calcTrafoTo(root), 0, 0, 0);
        radius = 1.0f;
    } else if (auto scan = RV_1_1::dynamicCast<PtSetObject>(object)) {
        point = transformed(scan->calcTrafoTo(root), 0, 0, 0);
    } else if (auto picture = RV_1_1::dynamicCast<Picture>(object)) {
        for (const auto& child : picture->getChildren()) {
            if (auto viewpoint = RV_1_1::dynamicCast<Viewpoint>(child)) {
                viewpointTarget(*viewpoint, point, vector);
                break;
            }
        }
    } else if (auto viewpoint = RV_1_1::dynamicCast<Viewpoint>(object)) {
        viewpointTarget(*viewpoint, point, vector);
    }
    return nullptr;
}

const UiCallSites& vrUiSites()
{
    static const UiCallSites sites{"2d7f0c58-94e1-4b3a-a6d2-5e81c3f7b09a", "b4a19e63-0d2c-47f5-9e8b-31c6d5a7f240",
                                   "e81c5d2f-6a47-4b90-8f3e-d29a0b7c6145"};
    return sites;
}

} // namespace

VRService::VRService() : link_(std::make_shared<Link>(this)) {}

VRService::~VRService()
{
    // Calls from the viewer list or a closed report that are under way
    // finish first; later ones find no service.
    link_->detach();
    stopVR();
}

ErrorPtr VRService::startVR(const Uuid& viewer)
{
    uint64_t session;
    {
        CriticalSectionGuard guard(lock_);
        if (active_)
            return makeNotAllowedError();
        active_ = true;
        session = ++generation_;
        // Known before the wait, so that a close of this viewer meanwhile is recognised.
        vrViewerId_ = viewer;
    }

    // The lock is not held while the UI thread works: a viewer that the UI
    // thread closes meanwhile tells the listener, which takes the lock.
    Base3dViewer* found = nullptr;
    ErrorPtr error;
    try {
        error = runOnUiThreadFor<ErrorPtr>(
            [&]() -> ErrorPtr {
                BaseViewer* candidate = BaseViewer::getViewer(viewer);
                auto* viewer3d = candidate && BaseViewer::isKnownViewer(candidate)
                                     ? dynamic_cast<Base3dViewer*>(candidate)
                                     : nullptr;
                if (!viewer3d)
                    return makeNotAllowedError();
                CriticalSectionGuard guard(lock_);
                if (generation_ != session)
                    return makeNotAllowedError(); // stopped while the start waited
                listener_ = std::make_shared<ViewerClosedListener>(link_);
                BaseViewer::addViewerListener(listener_);
                vrViewer_ = viewer3d;
                found = viewer3d;
                return nullptr;
            },
            vrUiSites());
    } catch (UiCallError& unreachable) {
        error = unreachable.takeError();
    } catch (...) {
        CriticalSectionGuard guard(lock_);
        if (generation_ == session)
            active_ = false;
        throw;
    }

    CriticalSectionGuard guard(lock_);
    if (generation_ != session) {
        // Stopped meanwhile: the viewer closed, or a client stopped VR.
        return error ? std::move(error) : makeNotAllowedError();
    }
    if (error) {
        active_ = false;
        return error;
    }
    vrView_ = std::make_unique<Ri3d::VRView>();
    std::shared_ptr<Link> link = link_;
    auto closed = [link, session] {
        // Reported from the headset's side: the model lock is taken while
        // the stop is handed to a thread of its own.
        AllocMain modelLock(true, getModels()->context(Models::CURRENT));
        auto stop = std::make_shared<FunctionPtrFunctor>(
            [link, session] { link->with([session](VRService& service) { service.stopSession(session); }); });
        FunctorThread thread(true);
        thread.addFunctorToQueue(stop);
        char text[80];
        std::snprintf(text, sizeof text, "Spawning Functor %lx to new thread.",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(stop.get())));
        getModels()->appendLogMsgExt(RV_1_1::String::fromUTF8(text), 8, __FILE__, 79, __func__);
    };
    if (ErrorPtr activation = vrView_->activateForView(found, closed)) {
        stopVR();
        return activation;
    }
    return nullptr;
}

ErrorPtr VRService::stopVR()
{
    CriticalSectionGuard guard(lock_);
    if (!active_)
        return makeNotAllowedError();
    if (vrView_) {
        vrView_->deactivate();
        vrView_.reset();
    }
    if (listener_)
        BaseViewer::rmViewerListener(listener_);
    active_ = false;
    ++generation_;
    return nullptr;
}

void VRService::stopSession(uint64_t generation)
{
    CriticalSectionGuard guard(lock_);
    if (generation_ == generation)
        stopVR();
}

void VRService::onViewerClosed(BaseViewer* viewer)
{
    bool isVrViewer;
    {
        CriticalSectionGuard guard(lock_);
        isVrViewer = active_ && viewer && viewer->getUuid() == vrViewerId_;
    }
    if (isVrViewer)
        stopVR();
}

ErrorPtr VRService::flyToObject(const Uuid& object)
{
    ModelContext* context = getModelContext(Models::CURRENT);
    if (!context || !context->root())
        return makeUnexpectedError("F3FFA4C7-70C3-43F9-8C3A-2C65A2214D2E");

    RV_1_1::Vec3d<float> point{}, vector{};
    float radius = 0.0f;
    {
        // The model is read under its lock; the VR output is told afterwards.
        AllocMain modelLock(true, context);
        RV_1_1::SmartPtr<Object> root = context->root();
        if (ErrorPtr error = flyToTarget(context->findObject(object), root.get(), point, radius, vector))
            return error;
    }
    if (std::sqrt(point.x * point.x + point.y * point.y + point.z * point.z) == 0.0f)
        return makeNotAllowedError();

    return withVRView([&](Ri3d::VRView& view) { view.setFlyToPoint(point, radius, vector); });
}

ErrorPtr VRService::getVRDeviceName(std::string& name)
{
    name.clear();
    return withVRView(
        [&](Ri3d::VRView& view) { name = view.getVRDeviceType() == VR::IVRView::OCULUS ? "Oculus" : "Vive"; });
}

ErrorPtr VRService::withVRView(const std::function<void(Ri3d::VRView&)>& use)
{
    CriticalSectionGuard guard(lock_);
    if (!vrView_)
        return makeNotAllowedError();
    use(*vrView_);
    return nullptr;
}

ErrorPtr VRService::setVRViewFlagA(bool value)
{
    return withVRView([value](Ri3d::VRView& view) { view.setFlagA(value); });
}

ErrorPtr VRService::setVRViewValue(int32_t value)
{
    return withVRView([value](Ri3d::VRView& view) { view.setValue(value); });
}

ErrorPtr VRService::setVRViewFlagB(bool value)
{
    return withVRView([value](Ri3d::VRView& view) { view.setFlagB(value); });
}

void VRService::addVRComponent(std::shared_ptr<IVRComponent> component)
{
    CriticalSectionGuard guard(lock_);
    components_.push_back(std::move(component));
}

const std::vector<std::shared_ptr<IVRComponent>>& VRService::getVRComponents() const
{
    return components_;
}

} // namespace Yx

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host/base/CriticalSection.h"
#include "Host/base/Uuid.h"
#include "Host/view/Viewers.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Ri3d {
class VRView;
}

namespace Yx {

class Base3dViewer;

// An entry the host keeps with the VR service; the service never reads it.
class IVRComponent {
public:
    virtual ~IVRComponent() = default;
};

// Shows one 3D view of the application in a VR headset.
class IVRService : public IStatefulService {
public:
    ~IVRService() override = default;
    virtual ErrorPtr startVR(const Uuid& viewer) = 0;
    virtual ErrorPtr stopVR() = 0;
    virtual ErrorPtr flyToObject(const Uuid& object) = 0;
    virtual ErrorPtr getVRDeviceName(std::string& name) = 0;
    virtual ErrorPtr setVRViewFlagA(bool value) = 0;
    virtual ErrorPtr setVRViewValue(int32_t value) = 0;
    virtual ErrorPtr setVRViewFlagB(bool value) = 0;
    virtual void addVRComponent(std::shared_ptr<IVRComponent> component) = 0;
    virtual const std::vector<std::shared_ptr<IVRComponent>>& getVRComponents() const = 0;
};

class VRService : public IVRService {
public:
    VRService();
    // Stops VR when it runs and leaves the viewer list.
    ~VRService() override;
    VRService(const VRService&) = delete;
    VRService& operator=(const VRService&) = delete;

    ErrorPtr startVR(const Uuid& viewer) override;
    ErrorPtr stopVR() override;
    ErrorPtr flyToObject(const Uuid& object) override;
    ErrorPtr getVRDeviceName(std::string& name) override;
    ErrorPtr setVRViewFlagA(bool value) override;
    ErrorPtr setVRViewValue(int32_t value) override;
    ErrorPtr setVRViewFlagB(bool value) override;
    void addVRComponent(std::shared_ptr<IVRComponent> component) override;
    const std::vector<std::shared_ptr<IVRComponent>>& getVRComponents() const override;

    // Told by the viewer list when a viewer closes; stops VR when it was VR's viewer.
    class ViewerClosedListener;
    // What the listener and the VR output's closed callback reach the
    // service through; emptied when the service goes.
    struct Link;

private:
    void onViewerClosed(BaseViewer* viewer);
    // Uses the VR output under the lock; NotAllowedError when there is none.
    ErrorPtr withVRView(const std::function<void(Ri3d::VRView&)>& use);
    // Stops VR when the session `generation` is still the running one.
    void stopSession(uint64_t generation);

    CriticalSection lock_;
    bool active_ = false;
    Uuid vrViewerId_;
    std::unique_ptr<Ri3d::VRView> vrView_;
    std::shared_ptr<ViewerClosedListener> listener_;
    Base3dViewer* vrViewer_ = nullptr;
    std::vector<std::shared_ptr<IVRComponent>> components_;
    // Counts starts and stops, so that a start that waited for the UI
    // thread, or a late closed report, knows whether its session still runs.
    uint64_t generation_ = 0;
    std::shared_ptr<Link> link_;
};

} // namespace Yx

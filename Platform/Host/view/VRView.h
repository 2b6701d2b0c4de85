#pragma once

// VR output of a 3D view. The host program has no headset: by default no
// device is installed and activation fails with UnsupportedError
// "VRHeadset". Tests install a SimulatedVRDevice, which reports a name and
// a type, records what it is told and can report the headset closed from a
// thread of its own.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Host/base/Math.h"
#include "Zeduvo/Errors.h"

namespace Yx {
class Base3dViewer;
}

namespace VR {
class IVRView {
public:
    enum VRDeviceType { UNKNOWN = 0, OCULUS = 1, VIVE = 2 };
    virtual ~IVRView() = default;
};
} // namespace VR

namespace Ri3d {

// A headset as the VR output sees it.
class VRDevice {
public:
    virtual ~VRDevice() = default;
    virtual std::string getName() const = 0;
    virtual VR::IVRView::VRDeviceType getType() const = 0;
    // Starts output of the viewer; `closed` is to be called (once, from any
    // thread) when the headset closes on its own. Null on success.
    virtual Yx::ErrorPtr open(Yx::Base3dViewer* viewer, std::function<void()> closed) = 0;
    virtual void close() = 0;
    virtual void flyTo(const RV_1_1::Vec3d<float>& point, float radius, const RV_1_1::Vec3d<float>& vector) = 0;
    virtual void setFlagA(bool value) = 0;
    virtual void setValue(int value) = 0;
    virtual void setFlagB(bool value) = 0;
};

// The host's VR output on one 3D viewer.
class VRView : public VR::IVRView {
public:
    // The installed headset (process-wide); null: none (the default).
    static void setDevice(std::shared_ptr<VRDevice> device);
    static std::shared_ptr<VRDevice> getDevice();

    VRView();
    // Closes the output when still active (the closed callback is not called).
    ~VRView() override;

    // Starts output of the viewer on the installed device. Errors:
    // UnsupportedError "VRHeadset" without a device, NotAllowedError when
    // already active or the viewer is null, or the device's error.
    Yx::ErrorPtr activateForView(Yx::Base3dViewer* viewer, std::function<void()> closed);
    // Stops the output; NotAllowedError when not active.
    Yx::ErrorPtr deactivate();
    bool isActive() const;
    // The device's type; UNKNOWN without a device.
    VRDeviceType getVRDeviceType() const;
    void setFlyToPoint(const RV_1_1::Vec3d<float>& point, float radius, const RV_1_1::Vec3d<float>& vector);
    void setFlagA(bool value);
    void setValue(int value);
    void setFlagB(bool value);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<VRDevice> device_; // while active
};

// A headset for tests.
class SimulatedVRDevice : public VRDevice, public std::enable_shared_from_this<SimulatedVRDevice> {
public:
    struct FlyTo {
        RV_1_1::Vec3d<float> point;
        float radius;
        RV_1_1::Vec3d<float> vector;
    };

    SimulatedVRDevice(std::string name, VR::IVRView::VRDeviceType type);
    ~SimulatedVRDevice() override;

    std::string getName() const override { return name_; }
    VR::IVRView::VRDeviceType getType() const override { return type_; }
    Yx::ErrorPtr open(Yx::Base3dViewer* viewer, std::function<void()> closed) override;
    void close() override;
    void flyTo(const RV_1_1::Vec3d<float>& point, float radius, const RV_1_1::Vec3d<float>& vector) override;
    void setFlagA(bool value) override;
    void setValue(int value) override;
    void setFlagB(bool value) override;

    // The next open fails with this error (once).
    void failNextOpen(Yx::ErrorPtr error);
    // The user takes the headset off: the closed callback of the current
    // output is called from a new thread of the device's own. Returns false
    // when no output is open. joinCloseThreads waits for those threads.
    bool closeHeadset();
    void joinCloseThreads();

    bool isOpen() const;
    // The viewer of the open output (null when closed); compare only.
    const Yx::Base3dViewer* openViewer() const;
    int openCount() const;
    std::vector<FlyTo> flyToTargets() const;
    bool flagA() const;
    int value() const;
    bool flagB() const;

private:
    mutable std::mutex mutex_;
    std::string name_;
    VR::IVRView::VRDeviceType type_;
    Yx::ErrorPtr nextOpenError_;
    bool open_ = false;
    const Yx::Base3dViewer* viewer_ = nullptr;
    std::function<void()> closed_;
    int openCount_ = 0;
    std::vector<FlyTo> flyTos_;
    bool flagA_ = false;
    int value_ = 0;
    bool flagB_ = false;
    std::vector<std::thread> closeThreads_;
};

} // namespace Ri3d

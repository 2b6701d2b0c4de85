/*
 * Drives the VR output of a viewer through a process-wide installed headset, and simulates such a
 * headset. A VRView takes the installed device when it activates, opens it and holds it in device_
 * until deactivation or destruction; a non-null device_ is what active means. Flags, values and
 * fly-to targets go to that held device. The simulated device stores what it is told, and
 * closeHeadset hands the closed callback to a separate thread that joinCloseThreads waits for.
 */
#include "Host/view/VRView.h"

#include "Host/view/FixtureState.h"
#include "Host/view/Viewers.h"

namespace Ri3d {

namespace {
std::mutex& deviceMutex()
{
    static std::mutex m;
    return m;
}
std::shared_ptr<VRDevice>& installedDevice()
{
    static std::shared_ptr<VRDevice> device;
    return device;
}
} // namespace

void VRView::setDevice(std::shared_ptr<VRDevice> device)
{
    std::lock_guard<std::mutex> lock(deviceMutex());
    installedDevice() = std::move(device);
}

std::shared_ptr<VRDevice> VRView::getDevice()
{
    std::lock_guard<std::mutex> lock(deviceMutex());
    // The caller gets its own reference, so setDevice can replace the device while it is in use
    // elsewhere.
    return installedDevice();
}

VRView::VRView() = default;

VRView::~VRView()
{
    std::shared_ptr<VRDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock but closed after it, so close() may wait or call back without
        // blocking on mutex_.
        device.swap(device_);
    }
    if (device)
        device->close();
}

Yx::ErrorPtr VRView::activateForView(Yx::Base3dViewer* viewer, std::function<void()> closed)
{
    // Held until open() returns, so two activations cannot both open a device. open() must
    // therefore not call back into this VRView on the same thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_ || !viewer)
        return std::make_unique<Yx::NotAllowedError>();
    std::shared_ptr<VRDevice> device = getDevice();
    if (!device)
        return std::make_unique<Yx::UnsupportedError>("VRHeadset");
    if (Yx::ErrorPtr error = device->open(viewer, std::move(closed)))
        return error;
    // Set only after a successful open, so a failed one leaves the view inactive and free to try
    // again.
    device_ = std::move(device);
    return nullptr;
}

Yx::ErrorPtr VRView::deactivate()
{
    std::shared_ptr<VRDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap lets one caller win: of two concurrent calls, the second finds null and gets
        // NotAllowedError.
        device.swap(device_);
    }
    if (!device)
        return std::make_unique<Yx::NotAllowedError>();
    device->close();
    return nullptr;
}

bool VRView::isActive() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_ != nullptr;
}

VR::IVRView::VRDeviceType VRView::getVRDeviceType() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The device in use goes before the installed one, which setDevice may have changed since
    // activation. The lock order is mutex_, then deviceMutex(), as in activateForView.
    if (device_)
        return device_->getType();
    std::shared_ptr<VRDevice> device = getDevice();
    return device ? device->getType() : UNKNOWN;
}

void VRView::setFlyToPoint(const RV_1_1::Vec3d<float>& point, float radius, const RV_1_1::Vec3d<float>& vector)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Without an active output the target is dropped, not kept for the next activation. The
    // setters below do the same.
    if (device_)
        device_->flyTo(point, radius, vector);
}

void VRView::setFlagA(bool value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_)
        device_->setFlagA(value);
}

void VRView::setValue(int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_)
        device_->setValue(value);
}

void VRView::setFlagB(bool value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_)
        device_->setFlagB(value);
}

// ---------------------------------------------------------------- simulated device

SimulatedVRDevice::SimulatedVRDevice(std::string name, VR::IVRView::VRDeviceType type)
    : name_(std::move(name)), type_(type)
{
}

SimulatedVRDevice::~SimulatedVRDevice()
{
    // Destroying a joinable std::thread ends the process, so the threads are joined before
    // closeThreads_ goes.
    joinCloseThreads();
}

Yx::ErrorPtr SimulatedVRDevice::open(Yx::Base3dViewer* viewer, std::function<void()> closed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before open_, so the injected error is returned, and used up by the move, even when
    // the device is already open.
    if (nextOpenError_)
        return std::move(nextOpenError_);
    if (open_)
        return std::make_unique<Yx::NotAllowedError>();
    open_ = true;
    viewer_ = viewer;
    closed_ = std::move(closed);
    ++openCount_;
    return nullptr;
}

void SimulatedVRDevice::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    viewer_ = nullptr;
    // Dropped without being called. The recorded flags, value, fly-to targets and open count stay.
    closed_ = nullptr;
}

void SimulatedVRDevice::flyTo(const RV_1_1::Vec3d<float>& point, float radius, const RV_1_1::Vec3d<float>& vector)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flyTos_.push_back({point, radius, vector});
}

void SimulatedVRDevice::setFlagA(bool value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flagA_ = value;
}

void SimulatedVRDevice::setValue(int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
}

void SimulatedVRDevice::setFlagB(bool value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flagB_ = value;
}

void SimulatedVRDevice::failNextOpen(Yx::ErrorPtr error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nextOpenError_ = std::move(error);
}

bool SimulatedVRDevice::closeHeadset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || !closed_)
        return false;
    // The callback is called once: the output is left to be stopped by it.
    std::function<void()> callback = std::move(closed_);
    closed_ = nullptr;
    // The callback runs on its own thread, without mutex_, so it can end in close(). open_ stays
    // true until then, but a second closeHeadset returns false because closed_ is already empty.
    closeThreads_.emplace_back([callback = std::move(callback)] { callback(); });
    return true;
}

void SimulatedVRDevice::joinCloseThreads()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so the joins run without mutex_; a callback that needs the lock in close()
        // could otherwise never finish.
        threads.swap(closeThreads_);
    }
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

bool SimulatedVRDevice::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

const Yx::Base3dViewer* SimulatedVRDevice::openViewer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return viewer_;
}

int SimulatedVRDevice::openCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return openCount_;
}

std::vector<SimulatedVRDevice::FlyTo> SimulatedVRDevice::flyToTargets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flyTos_;
}

bool SimulatedVRDevice::flagA() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flagA_;
}

int SimulatedVRDevice::value() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
}

bool SimulatedVRDevice::flagB() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flagB_;
}

} // namespace Ri3d

// SparseDeviceMuleBase: what the application shell sees of a device runner,
// through which it keeps, polls and stops the runners of its devices.
#pragma once

#include <memory>

#include <virtualdevicedatatypes/sparsedeviceinfo.h>

namespace qv::sd {

class SparseDevice;

// Implemented by SparseDeviceMule<T>. The operations are called from the
// thread that owns the runner (the application's main thread), never from
// the runner's own thread.
class SparseDeviceMuleBase {
public:
    virtual ~SparseDeviceMuleBase() = default;

    // Stops the runner's thread and waits for it; the device is released on
    // the way out. Safe when the runner never started or already stopped.
    virtual void StopDevice() = 0;
    // Asks the runner's thread to stop and returns at once; StopDevice then
    // waits for it. The shutdown asks every runner before it waits for any,
    // so that the devices leave the hub side by side, not one after another.
    virtual void RequestStopDevice() {}
    // The runner runs and holds a device.
    virtual bool IsRunning() const = 0;
    // The device's identity record, sharing ownership of the device so that
    // it stays valid while held; null when there is no device.
    virtual std::shared_ptr<const SparseDeviceInfo> GetDeviceInfo() const = 0;
    // The device has been asked to quit; false without a device.
    virtual bool IsDeviceQuitting() const = 0;
    // Empty when there is no device. Lock it only for as long as the device
    // is used.
    virtual std::weak_ptr<SparseDevice> GetSparseDevice() const = 0;
};

}  // namespace qv::sd

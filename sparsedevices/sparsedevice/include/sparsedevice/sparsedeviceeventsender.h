// SparseDeviceEventSender: queues events on a device that it may outlive.
#pragma once

#include <memory>

#include <sparsedevice/ieventsender.h>

namespace qv::sd {

class SparseDevice;

// Made for components that can outlive their device (cameras, the scene).
// Send may be called from any thread: it holds a strong reference to the
// device for the length of the call, and drops the event silently once the
// device is gone.
class SparseDeviceEventSender : public IEventSender {
public:
    explicit SparseDeviceEventSender(std::weak_ptr<SparseDevice> device) : m_device(std::move(device)) {}

    void Send(const google::protobuf::MessageLite& event) override;

private:
    std::weak_ptr<SparseDevice> m_device;
};

}  // namespace qv::sd

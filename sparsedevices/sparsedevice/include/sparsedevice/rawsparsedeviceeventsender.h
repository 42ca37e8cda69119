// RawSparseDeviceEventSender: queues events on a device it does not own and
// does not watch.
#pragma once

#include <sparsedevice/ieventsender.h>

namespace qv::sd {

class SparseDevice;

// Every device keeps one for its own events (configuration changes) and
// releases it in its destructor. Unlike SparseDeviceEventSender it cannot tell
// that its device is gone: it must not be used after the device's
// destruction. Send may be called from any thread.
class RawSparseDeviceEventSender : public IEventSender {
public:
    // Not owned; a null device drops every event.
    explicit RawSparseDeviceEventSender(SparseDevice* device) : m_device(device) {}

    void Send(const google::protobuf::MessageLite& event) override;

private:
    SparseDevice* m_device;
};

}  // namespace qv::sd

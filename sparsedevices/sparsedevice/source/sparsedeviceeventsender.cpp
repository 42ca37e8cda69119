// Queuing an event on a device through a weak reference.
#include <sparsedevice/sparsedeviceeventsender.h>

#include <sparsedevice/sparsedevice.h>

namespace qv::sd {

void SparseDeviceEventSender::Send(const google::protobuf::MessageLite& event) {
    if (std::shared_ptr<SparseDevice> device = m_device.lock()) {
        device->QueueSparseDeviceEvent(event);
    }
}

}  // namespace qv::sd

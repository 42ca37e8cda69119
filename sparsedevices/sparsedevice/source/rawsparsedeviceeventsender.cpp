// Queuing an event on a device through a plain pointer.
#include <sparsedevice/rawsparsedeviceeventsender.h>

#include <sparsedevice/sparsedevice.h>

namespace qv::sd {

void RawSparseDeviceEventSender::Send(const google::protobuf::MessageLite& event) {
    if (m_device != nullptr) {
        m_device->QueueSparseDeviceEvent(event);
    }
}

}  // namespace qv::sd

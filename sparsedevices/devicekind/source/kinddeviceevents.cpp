// Decoding and registration of relayed device events.
#include <devicekind/kinddeviceevents.h>

#include <logging/logger.h>
#include <messaging/amessagecontext.h>
#include <messaging/eventdispatcher.h>
#include <sparsedevice/sparsedevice.h>

namespace qv::sd {

bool DecodeDeviceEvent(SparseDevice& device, AMessage* message, hvx::DeviceEvent& event) {
    EventDispatcher* dispatcher = device.GetEventDispatcher();
    AMessageContext* context = dispatcher != nullptr ? dispatcher->GetMessageContext() : nullptr;
    if (message == nullptr || context == nullptr || !context->DecodeMessage(message, &event)) {
        LOG_ERROR("Can't decode device event message.");
        return false;
    }
    return true;
}

void LogDroppedResetEvent(const hvx::DeviceEvent& event) {
    LOG_WARNING("Dropping %s from %s, its payload does not parse", event.type_name().c_str(),
                event.device_name().c_str());
}

bool RegisterDeviceEventHandler(SparseDevice& device, std::function<bool(AMessage*)> handler) {
    EventDispatcher* dispatcher = device.GetEventDispatcher();
    if (dispatcher == nullptr) {
        LOG_ERROR("No event dispatcher to register the device event handler of %s", device.GetInfo().name.c_str());
        return false;
    }
    dispatcher->RegisterHandler(hvx::DeviceEvent::default_instance().GetTypeName(), std::move(handler));
    return true;
}

}  // namespace qv::sd

// Decoding and registration of relayed device events.
#include <devicekind/kinddeviceevents.h>

#include <cmath>

#include <logging/logger.h>
#include <messaging/amessagecontext.h>
#include <messaging/eventdispatcher.h>
#include <sparsedevice/sparsedevice.h>
#include <protoutils/protoutils.h>
#include <utils/mathutils.h>
#include <utils/posevalues.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

namespace qv::sd {

// Turns messages relayed by the hub into device events and decides which resets may be believed. A
// kind registers its handler once, decodes each message with DecodeDeviceEvent, and routes it;
// routing asks IsDeviceOfOwnKind about the sender before the payload is parsed. The pose inside is
// then read through ReadResetPose, which refuses values that a command would refuse.
bool DecodeDeviceEvent(SparseDevice& device, AMessage* message, hvx::DeviceEvent& event) {
    EventDispatcher* dispatcher = device.GetEventDispatcher();
    AMessageContext* context = dispatcher != nullptr ? dispatcher->GetMessageContext() : nullptr;
    // The tests run left to right, so a null message or a missing context ends in the same logged
    // failure without a decode being tried.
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

void LogRefusedResetValues(const hvx::DeviceEvent& event) {
    LOG_WARNING("Dropping %s from %s, its pose is not finite or its rotation not of unit length",
                event.type_name().c_str(), event.device_name().c_str());
}

bool IsDeviceOfOwnKind(SparseDevice& device, const std::string& senderName) {
    const std::string ownKind = SparseDeviceTypeToString(device.GetInfo().type);
    hvx::GetDeviceInfo_Reply reply;
    if (!device.GetDeviceInfo(senderName, reply)) {
        return false;  // logged
    }
    const hvx::DeviceInfo& info = reply.device_info();
    // The reply must be about the very sender asked for, and its type text must equal this
    // device's own kind, compared as strings.
    if (info.device_name() != senderName || info.device_type() != ownKind) {
        LOG_WARNING("Dropping a device event of %s sent in the name of %s, which is not a %s device",
                    device.GetInfo().name.c_str(), senderName.c_str(), ownKind.c_str());
        return false;
    }
    return true;
}

// The length test is what separates this from the commands, which normalise instead: (2, 0, 0, 0)
// can be normalised, but its length is off by 1, far over 1e-3.
bool IsUsableResetPose(const glm::vec3& position, const glm::quat& rotation) {
    // The commands' checks, and a reset takes its rotation as given: it must
    // already be a unit one.
    return IsWorldPosition(position) && NormalisedRotation(rotation).has_value() &&
           std::abs(glm::length(rotation) - 1.0f) <= 1e-3f;
}

bool ReadResetPose(const math::QVVec3f& position, const math::QVQuaternionf& rotation, const hvx::DeviceEvent& event,
                   glm::vec3& outPosition, glm::quat& outRotation) {
    // The outputs are written before the check, so after a false return they hold the refused pose
    // and must not be used.
    ProtoUtils::ConvertTo(position, &outPosition);
    ProtoUtils::ConvertTo(rotation, &outRotation);
    if (!IsUsableResetPose(outPosition, outRotation)) {
        LogRefusedResetValues(event);
        return false;
    }
    return true;
}

bool RegisterDeviceEventHandler(SparseDevice& device, std::function<bool(AMessage*)> handler) {
    EventDispatcher* dispatcher = device.GetEventDispatcher();
    if (dispatcher == nullptr) {
        LOG_ERROR("No event dispatcher to register the device event handler of %s", device.GetInfo().name.c_str());
        return false;
    }
    // The key is taken from the generated message type, so it follows the name in the proto
    // definition.
    dispatcher->RegisterHandler(hvx::DeviceEvent::default_instance().GetTypeName(), std::move(handler));
    return true;
}

}  // namespace qv::sd

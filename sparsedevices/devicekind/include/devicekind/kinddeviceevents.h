// Device events between the kinds (relayed by the hub as qv.hvx.DeviceEvent),
// the reset callback lists that gizmos fill, and the shim check.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "hvxevents.pb.h"
#include "math.pb.h"

namespace qv {
class AMessage;
}

namespace qv::sd {

class SparseDevice;

// The name of the perception shim device whose leaving makes the perception
// kinds and hand tracking drop their clients.
inline constexpr const char* kPerceptionShimDeviceName = "PerceptionShimSparseDevice";

// Whether deviceName is exactly the shim's (byte by byte, case included).
bool IsPerceptionShimName(const std::string& deviceName);

// For a kind's OnDeviceUnregistered: when deviceName is the shim's, calls
// OnShimUnregistered of the device's kind handler; whether it did. Device
// thread.
bool NotifyShimUnregistered(SparseDevice& device, const std::string& deviceName);

// Decodes a hub event as qv.hvx.DeviceEvent through the device's event
// context; false, logged as "Can't decode device event message.", when it
// does not decode. Device thread.
bool DecodeDeviceEvent(SparseDevice& device, AMessage* message, hvx::DeviceEvent& event);

// What became of one relayed device event.
enum class DeviceEventRoute {
    OwnEvent,       // sent by this device itself: ignored
    OtherType,      // not the kind's reset event: ignored
    ForeignSender,  // sent in the name of a device of another kind: dropped (logged)
    Applied,        // the reset payload parsed and was handed to apply
    BadPayload,     // the reset payload did not parse: dropped (logged)
};

// The warning of a reset event whose payload does not parse.
void LogDroppedResetEvent(const hvx::DeviceEvent& event);
// The warning of a reset event whose values a command would refuse.
void LogRefusedResetValues(const hvx::DeviceEvent& event);

// Whether senderName is registered with the hub as a device of device's own
// kind: a kind's reset events come only from devices of that kind, while the
// hub relays an event in the name of whichever device id a peer gives. False
// (logged) when the hub knows no such device or does not answer. Device
// thread (a request to the hub).
bool IsDeviceOfOwnKind(SparseDevice& device, const std::string& senderName);

// Whether a reset pose carries values a pose command would take: a finite
// position and a finite rotation of unit length (within 1e-3, what a float
// quaternion normalised by its sender keeps).
bool IsUsableResetPose(const glm::vec3& position, const glm::quat& rotation);

// A reset's pose read into outPosition and outRotation; false, with the
// event's warning logged, when a pose command would refuse it.
bool ReadResetPose(const math::QVVec3f& position, const math::QVQuaternionf& rotation, const hvx::DeviceEvent& event,
                   glm::vec3& outPosition, glm::quat& outRotation);

// Routes one decoded device event for the device named ownName: an event of
// its own or of another type than ResetEvent is ignored; one whose sender
// fromOwnKind refuses is dropped with a warning; a ResetEvent whose payload
// parses whole is handed to apply; a damaged one is dropped with a warning,
// so it never moves anything. fromOwnKind is called with the sender's name
// only for a reset event of another device.
template <typename ResetEvent, typename FromOwnKind, typename Apply>
DeviceEventRoute RouteDeviceEvent(const std::string& ownName, const hvx::DeviceEvent& event,
                                  FromOwnKind&& fromOwnKind, Apply&& apply) {
    if (event.device_name() == ownName) {
        return DeviceEventRoute::OwnEvent;
    }
    if (event.type_name() != ResetEvent::default_instance().GetTypeName()) {
        return DeviceEventRoute::OtherType;
    }
    if (!fromOwnKind(event.device_name())) {
        return DeviceEventRoute::ForeignSender;
    }
    ResetEvent reset;
    if (!reset.ParseFromString(event.event_data())) {
        LogDroppedResetEvent(event);
        return DeviceEventRoute::BadPayload;
    }
    apply(reset);
    return DeviceEventRoute::Applied;
}

// The same for device, whose reset events are taken only from devices the
// hub lists under its own kind. Device thread.
template <typename ResetEvent, typename Apply>
DeviceEventRoute RouteDeviceEvent(SparseDevice& device, const std::string& ownName, const hvx::DeviceEvent& event,
                                  Apply&& apply) {
    return RouteDeviceEvent<ResetEvent>(
        ownName, event, [&device](const std::string& sender) { return IsDeviceOfOwnKind(device, sender); },
        std::forward<Apply>(apply));
}

// Registers handler for "qv.hvx.DeviceEvent" on the device's event
// dispatcher for the device's life; false without a dispatcher (before
// SparseDevice::Init). Device thread.
bool RegisterDeviceEventHandler(SparseDevice& device, std::function<bool(AMessage*)> handler);

// A list of callbacks that one thread appends to (a gizmo being set up, main
// thread) while another runs them (the device thread, on a reset). Run calls
// a copy taken under the lock, without holding it, so a callback may add to
// the list or take other locks.
template <typename... Args>
class CallbackList {
public:
    using Callback = std::function<void(Args...)>;

    void Add(Callback callback) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callbacks.push_back(std::move(callback));
    }
    // Calls every callback in the order they were added.
    void Run(Args... args) const {
        std::vector<Callback> callbacks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callbacks = m_callbacks;
        }
        for (const Callback& callback : callbacks) {
            if (callback) {
                callback(args...);
            }
        }
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_callbacks.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Callback> m_callbacks;  // guarded by m_mutex
};

}  // namespace qv::sd

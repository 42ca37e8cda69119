// InputSparseDevice: Init (channels and dispatchers), the update pass that
// publishes the controllers' state, the system state and keyboard events,
// and the reset events between devices.
#include <inputsparsedevice/inputsparsedevice.h>

#include <chrono>
#include <string>
#include <thread>

#include "hvxevents.pb.h"
#include "qvkeycodes.pb.h"
#include "sparsedeviceevents.pb.h"

#include <devicekind/kindchannels.h>
#include <devicekind/kinddeviceevents.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>

namespace qv::sd {
namespace {

// Indexed by the controller id, which counts from 0, while the property names count from 1: id 0
// looks up "InputController1StateChannel".
constexpr const char* kStateChannelProperties[InputSparseDevice::kControllerCount] = {
    "InputController1StateChannel", "InputController2StateChannel"};
constexpr const char* kTransformChannelProperties[InputSparseDevice::kControllerCount] = {
    "InputController1TransformChannel", "InputController2TransformChannel"};
constexpr const char* kSystemStateChannelProperty = "InputControllerSystemStateChannel";
constexpr const char* kKeyboardChannelProperty = "InputKeyboardDataChannel";

// The hub needs a moment after the channels were registered before samples
// published on them reach their subscribers.
constexpr std::chrono::milliseconds kChannelSettleTime{500};
// Every controller reports this accuracy, and so does the system.
constexpr int32_t kCalibAccuracy = 3;
// Bounds the stream loops both where the system state is built and where it is compared, so the
// two cover the same entries.
constexpr int kStreamsPerController = 3;

// Compares field by field, so padding bytes in the structs cannot make equal states differ. The
// fields are the ones BuildSystemState fills in; a field added there must be added here too, or a
// change in it alone would not be published.
bool SameSystemState(const ::QVControllerSystemState& a, const ::QVControllerSystemState& b) {
    if (a.calib_accuracy != b.calib_accuracy) {
        return false;
    }
    for (uint32_t i = 0; i < InputSparseDevice::kControllerCount; ++i) {
        const ::QVControllerState& left = a.controller_state[i];
        const ::QVControllerState& right = b.controller_state[i];
        if (left.controller_id != right.controller_id || left.calib_accuracy != right.calib_accuracy) {
            return false;
        }
        for (int j = 0; j < kStreamsPerController; ++j) {
            if (left.stream[j].is_active != right.stream[j].is_active || left.stream[j].mode != right.stream[j].mode) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// The state, transform, system state and keyboard producers are required, and a missing one ends
// Init with false. The two observers of each controller are optional, so their lookups are not
// followed by a check.
bool InputSparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    // Blocks the calling thread for half a second in every Init that gets past the base class,
    // including a repeated one.
    std::this_thread::sleep_for(kChannelSettleTime);

    for (uint32_t id = 0; id < kControllerCount; ++id) {
        const std::string controller = "input controller " + std::to_string(id);
        // Stored before the check, so a failed lookup leaves null here, which OnUpdate and
        // BuildSystemState test for.
        m_stateChannels[id] =
            FindUntypedProducerChannel(*this, kStateChannelProperties[id], "Failed to find " + controller + " state channel %s");
        if (m_stateChannels[id] == nullptr) {
            return false;
        }
        auto* transformProducer = FindProducerChannel<qv::ch::TransformChannelDataEvent>(
            *this, kTransformChannelProperties[id], "Failed to find " + controller + " transform producer channel %s");
        if (transformProducer == nullptr) {
            return false;
        }
        auto* transformObserver = FindObserverChannel<qv::ch::TransformChannelDataEvent>(
            *this, kTransformChannelProperties[id],
            "Failed to find " + controller +
                " transform observer channel %s, will not use globally corrected input controller transform values");
        // The dispatchers stay the ones handed out; they take the channels.
        m_dispatchers[id]->Init(GetInfo().name, GetDeviceId(), transformProducer, transformObserver);
        // Controllers start out connected, and a repeated Init connects them again whatever was
        // set before.
        SetInputControllerConnected(id, true);
        // Observes the same channel the device publishes its state on. BuildSystemState takes the
        // connected flag from the latest sample there, and without an observer it keeps the
        // device's own value.
        m_stateObservers[id] = FindObserverChannel<qv::ch::InputControllerDataEvent>(
            *this, kStateChannelProperties[id], "Failed to find " + controller + " state observer %s");
    }
    m_systemStateChannel = FindUntypedProducerChannel(*this, kSystemStateChannelProperty,
                                                      "Failed to find controller system state producer channel %s");
    if (m_systemStateChannel == nullptr) {
        return false;
    }
    m_keyboardChannel =
        FindUntypedProducerChannel(*this, kKeyboardChannelProperty, "Failed to find keyboard data producer channel %s");
    if (m_keyboardChannel == nullptr) {
        return false;
    }
    // Init runs again when the hub pruned the device; the handler stays.
    if (!m_eventHandlerRegistered) {
        // The flag keeps a repeated Init from adding a second handler. If registration fails the
        // flag stays false, and a later Init tries again. The handler captures this, so it must
        // not run after the device is gone.
        m_eventHandlerRegistered =
            RegisterDeviceEventHandler(*this, [this](AMessage* message) { return OnDeviceEvent(message); });
    }
    return true;
}

// For each controller a pass runs the reset callbacks, reads the pose, updates the dispatcher,
// publishes the state and queues the reset event. The system state and at most one keyboard event
// follow.
bool InputSparseDevice::OnUpdate() {
    // Taken before the samples are built: a change another thread makes
    // while they are built marks the device again for the next pass.
    const bool dirty = m_stateDirty.exchange(false);
    // Both controllers use the one value of dirty taken above, so a change to either publishes
    // both.
    for (uint32_t id = 0; id < kControllerCount; ++id) {
        const std::shared_ptr<TransformDispatcher> dispatcher = m_dispatchers[id];
        // Read once, so the callbacks and the event below go together within a pass. A request
        // that comes after a false read stays set for the next pass.
        const bool resetRequested = m_resetRequested[id].load();
        if (resetRequested) {
            // Runs before the pose is read, so a pose set by a callback is the one the reset event
            // carries.
            m_resetRequestedCallbacks[id].Run(id);
        }
        // The pose is taken before Update() runs, and the event below uses these copies.
        const glm::vec3 position = dispatcher->GetPosition();
        const glm::quat orientation = dispatcher->GetOrientation();
        dispatcher->Update();
        if (dirty && m_stateChannels[id] != nullptr) {
            PublishControllerState(id);
        }
        if (resetRequested) {
            qv::sd::InputControllerResetEvent event;
            event.set_controller_id(id);
            ProtoUtils::ConvertTo(position, event.mutable_position());
            ProtoUtils::ConvertTo(orientation, event.mutable_rotation());
            QueueSparseDeviceEvent(event);
            // Cleared after the event is queued, so several requests made before this point end in
            // one event.
            m_resetRequested[id].exchange(false);
        }
    }

    // Built in every pass, not just a dirty one, because the connected flag can also change
    // through the observed channel. The comparison with the last published state keeps unchanged
    // passes silent.
    const ::QVControllerSystemState systemState = BuildSystemState();
    if (m_systemStateChannel != nullptr && !SameSystemState(systemState, m_lastSystemState)) {
        auto sample = std::make_shared<ProtoMessageDataTemplate<qv::ch::ControllerSystemStateDataEvent>>();
        ProtoUtils::ConvertTo(systemState, sample->event.mutable_state());
        m_systemStateChannel->PublishData(sample);
        m_lastSystemState = systemState;
    }

    if (m_keyboardChannel != nullptr) {
        PublishNextKeyboardEvent();
    }
    return true;
}

// The caller must have checked that the controller's state channel is not null. The lock covers
// just the conversion, and publishing happens after it is released.
void InputSparseDevice::PublishControllerState(uint32_t controllerId) {
    auto sample = std::make_shared<ProtoMessageDataTemplate<qv::ch::InputControllerDataEvent>>();
    qv::ch::TransformChannelDataEvent pose;  // the pose travels on the transform channel
    {
        std::lock_guard lock(m_stateMutex);
        ProtoUtils::ConvertTo(m_states[controllerId], &sample->event, &pose, controllerId);
    }
    m_stateChannels[controllerId]->PublishData(sample);
}

::QVControllerSystemState InputSparseDevice::BuildSystemState() {
    ::QVControllerSystemState systemState;
    systemState.calib_accuracy = kCalibAccuracy;
    for (uint32_t id = 0; id < kControllerCount; ++id) {
        if (m_stateChannels[id] == nullptr) {
            continue;
        }
        bool connected = false;
        std::shared_ptr<ProtoMessageDataTemplate<qv::ch::InputControllerDataEvent>> observed;
        // The latest sample is fetched before m_stateMutex is taken, so the channel is not called
        // under that lock.
        if (m_stateObservers[id] != nullptr) {
            observed = m_stateObservers[id]->GetLatestData();
        }
        {
            std::lock_guard lock(m_stateMutex);
            if (observed) {
                // An observed sample overrides the device's own flag, and the change is written
                // back to m_states.
                m_states[id].connected = observed->event.state().controller().connected();
            }
            connected = m_states[id].connected;
        }
        ::QVControllerState& entry = systemState.controller_state[id];
        // Ids in the system state count from 1, so controller 0 appears as 1.
        entry.controller_id = static_cast<uint8_t>(id + 1);
        entry.calib_accuracy = kCalibAccuracy;
        for (int mode = 0; mode < kStreamsPerController; ++mode) {
            // The streams of a controller share its connected flag and differ just in mode: 0, 1
            // and 2.
            entry.stream[mode].is_active = connected;
            entry.stream[mode].mode = mode;
        }
    }
    return systemState;
}

// Takes one event per pass in queue order, so five queued events need five passes. The queue stays
// locked until the event is published.
void InputSparseDevice::PublishNextKeyboardEvent() {
    std::lock_guard lock(m_keyboardMutex);
    if (m_keyboardQueue.empty()) {
        return;
    }
    KeyboardInputEvent event = m_keyboardQueue.front();
    // Removed before the key code is checked, so an invalid event is dropped and cannot hold up
    // those behind it.
    m_keyboardQueue.pop_front();
    // A key code outside the platform's codes cannot go into the message.
    if (event.kind == kKeyboardInputKeyUpDown && !qv::sd::QVKeyCode_IsValid(event.keyCode)) {
        LOG_ERROR("Invalid key code %d", event.keyCode);
        return;
    }
    auto sample = std::make_shared<ProtoMessageDataTemplate<qv::ch::KeyboardDataEvent>>();
    ProtoUtils::ConvertTo(event, &sample->event);
    m_keyboardChannel->PublishData(sample);
}

// False means that the message could not be decoded. A reset whose pose is refused still returns
// true.
bool InputSparseDevice::OnDeviceEvent(AMessage* message) {
    hvx::DeviceEvent event;
    if (!DecodeDeviceEvent(*this, message, event)) {
        return false;
    }
    RouteDeviceEvent<qv::sd::InputControllerResetEvent>(
        *this, GetInfo().name, event, [this, &event](const qv::sd::InputControllerResetEvent& reset) {
            glm::vec3 position(0.0f);
            // glm::quat takes w first, so this is the identity rotation.
            glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
            // A false result leaves the controller untouched; a NaN or a rotation of zero length
            // ends here.
            if (!ReadResetPose(reset.position(), reset.rotation(), event, position, orientation)) {
                return;
            }
            OnInputControllerReset(reset.controller_id(), position, orientation);
        });
    return true;
}

}  // namespace qv::sd

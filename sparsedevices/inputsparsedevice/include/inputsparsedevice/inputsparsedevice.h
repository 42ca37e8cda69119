// InputSparseDevice: the two simulated hand-held input controllers (pose,
// connection, buttons, trigger, touchpad touches and gesture, type, degrees
// of freedom), their system state and a queue of keyboard events.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "channels.pb.h"
#include "input.pb.h"

#include <channels/channelobservertemplate.h>
#include <channels/protomessagedatatemplate.h>
#include <channels/transformdispatcher.h>
#include <devicekind/kinddeviceevents.h>
#include <sparsedevice/sparsedevice.h>
#include <utils/qvplatformtypes.h>

namespace qv {
class AMessage;
}  // namespace qv

namespace qv::sd {

class InputCommandHandler;

// Controllers are numbered 0 and 1 here (channel names and properties number
// them 1 and 2); each has touches 0 and 1. Every operation that takes a
// controller id, a touch index or a button refuses a value out of range: it
// logs "Invalid controller ID %u" ("Invalid touch index %u", "Invalid button
// %d") and changes nothing; setters then return false, getters false, 0 or
// zeros.
//
// Threads. Init, the commands, OnDeviceEvent and OnUpdate run on the device
// thread. Any thread may call the state setters and getters (gizmos and
// trackers on the main thread, session loading on loader threads) and use the
// transform dispatchers, which guard themselves. m_stateMutex guards both
// controller records and the last-set triggers; the callback lists guard
// themselves; m_keyboardMutex guards the keyboard queue. No lock of the device is held while a
// callback runs, so callbacks may call back into the device. m_stateDirty and
// the reset requests are atomics that OnUpdate takes by exchange.
class InputSparseDevice : public SparseDevice {
public:
    static constexpr uint32_t kControllerCount = 2;
    static constexpr uint32_t kTouchCount = 2;
    // The device's own rate; a manifest rate above 0 replaces it.
    static constexpr float kDefaultUpdateHertz = 120.0f;

    using ResetCallback = CallbackList<uint32_t>::Callback;  // called with the controller id
    using StateObserver = ChannelObserverTemplate<qv::ch::InputControllerDataEvent>;

    // Takes the handler over (index 1); it may be null (no commands then).
    explicit InputSparseDevice(std::unique_ptr<InputCommandHandler> handler);
    ~InputSparseDevice() override;

    // Base Init, then the controllers' channels and dispatchers, the system
    // state and keyboard channels and the device-event handler. Both
    // controllers are connected.
    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    // Per controller: the requested resets, the dispatcher update and, when
    // any state changed, the state sample; then the system state when it
    // changed and at most one keyboard event. True.
    bool OnUpdate() override;
    // A reset relayed by the hub from another device; see OnInputControllerReset.
    bool OnDeviceEvent(AMessage* message);

    // Applies a received reset pose: the dispatcher takes it as its base and
    // drops its local changes, then the reset-applied callbacks run.
    void OnInputControllerReset(uint32_t controllerId, const glm::vec3& position, const glm::quat& orientation);
    // Asks the next pass to run the reset-requested callbacks and to send the
    // controller's reset event with the resulting pose.
    bool ResetInputController(uint32_t controllerId);

    // Copies every field but the hardware index into the controller's record.
    bool SetInputState(const InputControllerState& state, uint32_t controllerId);
    InputControllerState GetInputState(uint32_t controllerId);

    bool SetInputControllerConnected(uint32_t controllerId, bool connected);
    bool GetInputControllerConnected(uint32_t controllerId);
    bool PressButton(uint32_t controllerId, qv::sd::QVInputControllerButton button);
    bool ReleaseButton(uint32_t controllerId, qv::sd::QVInputControllerButton button);
    bool GetButtonPressed(uint32_t controllerId, qv::sd::QVInputControllerButton button);
    // Clamped to 0..1 (a NaN is stored as it is and always counts as a
    // change).
    bool SetInputControllerTrigger(uint32_t controllerId, float value);
    // The value last stored by SetInputControllerTrigger.
    float GetInputControllerTrigger(uint32_t controllerId);
    // x and y clamped to -1..1, force to 0..1; always publishes.
    bool MoveTouch(uint32_t controllerId, uint32_t touchIndex, float x, float y, float force);
    // Force 0; the position stays.
    bool EndTouch(uint32_t controllerId, uint32_t touchIndex);
    // (x, y, force).
    glm::vec3 GetInputControllerTouch(uint32_t controllerId, uint32_t touchIndex);
    // The force is not 0 (a NaN force counts as active).
    bool GetInputControllerTouchActive(uint32_t controllerId, uint32_t touchIndex);
    glm::vec3 GetTouchPositionAndForce(uint32_t controllerId, uint32_t touchIndex);
    // Store the gesture whole with the state start, continue or end.
    bool StartTouchpadGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture);
    bool ContinueTouchpadGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture);
    bool EndTouchpadGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture);
    InputControllerTouchpadGesture GetTouchpadGesture(uint32_t controllerId);
    // The stored gesture has that type and has not ended.
    bool GetTouchpadGestureTypeActive(uint32_t controllerId, qv::sd::QVInputControllerTouchpadGestureType type);
    // The stored gesture's type, ended or not.
    qv::sd::QVInputControllerTouchpadGestureType GetInputControllerActiveTouchpadGestureType(uint32_t controllerId);
    bool SetType(uint32_t controllerId, qv::sd::QVInputControllerType type);
    qv::sd::QVInputControllerType GetType(uint32_t controllerId);
    bool SetDof(uint32_t controllerId, qv::sd::QVInputControllerDof dof);
    qv::sd::QVInputControllerDof GetDof(uint32_t controllerId);

    // The controller's pose; empty for a refused id. Any thread. Until Init
    // gives it its channels a dispatcher applies changes at once and
    // publishes nothing.
    std::shared_ptr<TransformDispatcher> GetTransformDispatcher(uint32_t controllerId);

    // The controller id of the channel "Input Controller <n>": n - 1, and 0
    // for n 0, a missing or non-positive number or a name no longer than the
    // prefix. The prefix itself is not compared.
    static uint32_t GetControllerIdFromName(const std::string& name);

    // Callbacks of one controller, run with its id in the order of
    // registration: the applied ones after a received reset was applied (on
    // the device thread), the requested ones in the pass that carries out a
    // requested reset, before the pose is read. A callback holds what it
    // reaches weakly: the lists live as long as the device. False for a
    // refused id.
    bool AddResetAppliedCallback(uint32_t controllerId, ResetCallback callback);
    bool AddResetRequestedCallback(uint32_t controllerId, ResetCallback callback);

    // Queued for the keyboard channel, one event per pass, oldest first.
    void QueueKeyboardEvent(const KeyboardInputEvent& event);

private:
    // Marks the state changed; m_stateMutex held.
    void MarkDirtyLocked() { m_stateDirty.store(true); }
    bool SetGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture, int32_t gestureState);
    // The system state of this pass: connected flags read from the state
    // observers, one entry per controller with a state channel.
    ::QVControllerSystemState BuildSystemState();
    void PublishControllerState(uint32_t controllerId);
    void PublishNextKeyboardEvent();

    std::mutex m_stateMutex;
    std::array<InputControllerState, kControllerCount> m_states;
    // Guarded by their own locks, never held while a callback runs.
    std::array<CallbackList<uint32_t>, kControllerCount> m_resetAppliedCallbacks;
    std::array<CallbackList<uint32_t>, kControllerCount> m_resetRequestedCallbacks;

    std::mutex m_keyboardMutex;
    std::deque<KeyboardInputEvent> m_keyboardQueue;

    // Made with the device and never replaced, so other threads may hold and
    // use them; Init (again after a re-registration) gives them channels.
    std::array<std::shared_ptr<TransformDispatcher>, kControllerCount> m_dispatchers;

    // Device thread only. Owned by the base's channel maps.
    std::array<ChannelProducer*, kControllerCount> m_stateChannels{};
    std::array<StateObserver*, kControllerCount> m_stateObservers{};
    ChannelProducer* m_systemStateChannel = nullptr;
    ChannelProducer* m_keyboardChannel = nullptr;
    ::QVControllerSystemState m_lastSystemState;
    bool m_eventHandlerRegistered = false;

    std::atomic<bool> m_stateDirty{false};
    std::array<std::atomic<bool>, kControllerCount> m_resetRequested{};
};

}  // namespace qv::sd

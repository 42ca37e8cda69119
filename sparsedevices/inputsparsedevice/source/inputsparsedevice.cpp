// InputSparseDevice: construction, the controllers' state operations and the
// reset callbacks.
#include <inputsparsedevice/inputsparsedevice.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <inputsparsedevice/inputcommandhandler.h>
#include <logging/logger.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv::sd {
namespace {

// Keeps the state of a fixed set of input controllers and gives other code checked access to it.
// Operations first refuse an ID or index out of range, then lock m_stateMutex, read or change the
// controller's record and, after a change, call MarkDirtyLocked. Poses are kept apart, in one
// TransformDispatcher per controller, and do not use that mutex here. A reset has two halves:
// ResetInputController raises a flag, and OnInputControllerReset puts the new pose in place and
// runs the callbacks. Keyboard events have their own queue and mutex.
constexpr int kButtonCount = 5;  // QVInputControllerButton 0 to 4

// Both limits are inclusive. With 0 to 1, a value of 1.7 gives 1, -0.2 gives 0 and 0.5 stays as it
// is.
float Clamp(float value, float low, float high) {
    // A NaN fails both tests and passes unchanged.
    if (value < low) {
        return low;
    }
    if (value > high) {
        return high;
    }
    return value;
}

// Builds the record a controller starts with. The gesture, type and degrees of freedom come from
// the protobuf message's defaults, so a fresh device agrees with an empty message; members not set
// here keep what InputControllerState gives them.
InputControllerState InitialState(uint32_t controllerId) {
    // Protobuf keeps this instance for the life of the program, so holding a reference needs no
    // copy.
    const qv::sd::QVInputControllerState_Controller& defaults =
        qv::sd::QVInputControllerState_Controller::default_instance();
    InputControllerState state;
    state.gesture.type = defaults.touchpad_gesture().type();
    state.gestureState = defaults.touchpad_gesture_state();
    state.controllerType = defaults.controller_type();
    state.dof = defaults.dof();
    // The index is the controller's slot in m_states. SetInputState relies on it being right from
    // the start, as it carries this value over.
    state.hardwareIndex = static_cast<uint8_t>(controllerId);
    return state;
}

}  // namespace

// The refusals log under the operation's own name, so they are macros.
#define QV_REFUSE_BAD_CONTROLLER(controllerId, result)                             \
    do {                                                                           \
        if ((controllerId) >= kControllerCount) {                                  \
            LOG_ERROR("Invalid controller ID %u", static_cast<unsigned>(controllerId)); \
            return result;                                                         \
        }                                                                          \
    } while (0)
// These checks return from the calling function, so they must come before the index is used. The
// do/while form makes the macro a single statement that takes a semicolon like a call.
#define QV_REFUSE_BAD_TOUCH(touchIndex, result)                                    \
    do {                                                                           \
        if ((touchIndex) >= kTouchCount) {                                         \
            LOG_ERROR("Invalid touch index %u", static_cast<unsigned>(touchIndex)); \
            return result;                                                         \
        }                                                                          \
    } while (0)
// The cast to int lets a negative enumeration value be caught too, where a lone upper test would
// let it through to the array. Button 4 passes, 5 and -1 are refused.
#define QV_REFUSE_BAD_BUTTON(button, result)                                       \
    do {                                                                           \
        if (static_cast<int>(button) < 0 || static_cast<int>(button) >= kButtonCount) { \
            LOG_ERROR("Invalid button %d", static_cast<int>(button));             \
            return result;                                                         \
        }                                                                          \
    } while (0)

InputSparseDevice::InputSparseDevice(std::unique_ptr<InputCommandHandler> handler)
    : SparseDevice(SparseDeviceType::Input) {
    // The handler is optional. Without one the device still works through its methods, and no
    // handler is installed at this index.
    if (handler) {
        SetCommandHandler(kDeviceKindCommandHandlerIndex, std::move(handler));
    }
    // Gives every slot a record and a dispatcher. The rest of the code counts on this: once an ID
    // has passed its range check, the dispatcher is used without a null test.
    for (uint32_t id = 0; id < kControllerCount; ++id) {
        m_states[id] = InitialState(id);
        m_dispatchers[id] = std::make_shared<TransformDispatcher>();
    }
    SetUpdateHertz(kDefaultUpdateHertz);
}

InputSparseDevice::~InputSparseDevice() = default;

// ---- Resets -------------------------------------------------------------

void InputSparseDevice::OnInputControllerReset(uint32_t controllerId, const glm::vec3& position,
                                               const glm::quat& orientation) {
    // The second macro argument is empty on purpose: it expands to a plain return, as this
    // function is void.
    QV_REFUSE_BAD_CONTROLLER(controllerId, );
    // Only the pose is replaced. The controller's record, with its buttons, trigger and touches,
    // is left alone.
    m_dispatchers[controllerId]->ResetTransform(position, orientation);
    m_dispatchers[controllerId]->ClearLocalChanges();
    // The callbacks come last so that they find the new pose in place. This function does not hold
    // m_stateMutex, so a callback can call the locking operations of this class without blocking
    // on a lock taken here.
    m_resetAppliedCallbacks[controllerId].Run(controllerId);
}

bool InputSparseDevice::ResetInputController(uint32_t controllerId) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    // Records the wish and returns at once; the pose is not touched. Requests made while the flag
    // is still raised merge into one.
    m_resetRequested[controllerId].store(true);
    return true;
}

bool InputSparseDevice::AddResetAppliedCallback(uint32_t controllerId, ResetCallback callback) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    // These callbacks run at the end of OnInputControllerReset, for this controller only. When the
    // ID is refused, the callback is dropped and never stored.
    m_resetAppliedCallbacks[controllerId].Add(std::move(callback));
    return true;
}

bool InputSparseDevice::AddResetRequestedCallback(uint32_t controllerId, ResetCallback callback) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    // A separate list from the applied callbacks: OnInputControllerReset does not run these.
    m_resetRequestedCallbacks[controllerId].Add(std::move(callback));
    return true;
}

// ---- Whole records ------------------------------------------------------

bool InputSparseDevice::SetInputState(const InputControllerState& state, uint32_t controllerId) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    std::lock_guard lock(m_stateMutex);
    InputControllerState& stored = m_states[controllerId];
    // The hardware index belongs to the slot, not to the incoming record. It is saved before the
    // whole-record assignment overwrites it. For example, a record taken from controller 0 and
    // written to controller 1 still leaves index 1 there.
    const uint8_t hardwareIndex = stored.hardwareIndex;
    stored = state;
    stored.hardwareIndex = hardwareIndex;
    // Whole records are not compared with the old one, so even an identical record counts as a
    // change. As in every use in this file, the call is made with m_stateMutex held.
    MarkDirtyLocked();
    return true;
}

InputControllerState InputSparseDevice::GetInputState(uint32_t controllerId) {
    // A refused ID yields a plain default-constructed record, which lacks the message defaults
    // that InitialState fills in.
    QV_REFUSE_BAD_CONTROLLER(controllerId, InputControllerState());
    std::lock_guard lock(m_stateMutex);
    // Returned by value, so the caller gets a consistent copy and can read it after the lock is
    // gone.
    return m_states[controllerId];
}

// ---- Connection, buttons, trigger ---------------------------------------

bool InputSparseDevice::SetInputControllerConnected(uint32_t controllerId, bool connected) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    std::lock_guard lock(m_stateMutex);
    // Only a real change marks the state dirty; repeating the current value still returns true.
    if (m_states[controllerId].connected != connected) {
        m_states[controllerId].connected = connected;
        MarkDirtyLocked();
    }
    return true;
}

bool InputSparseDevice::GetInputControllerConnected(uint32_t controllerId) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    std::lock_guard lock(m_stateMutex);
    return m_states[controllerId].connected;
}

bool InputSparseDevice::PressButton(uint32_t controllerId, qv::sd::QVInputControllerButton button) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    // The button is used directly as an array index below, so this check has to come first.
    QV_REFUSE_BAD_BUTTON(button, false);
    std::lock_guard lock(m_stateMutex);
    // A reference into the stored array, so the assignment below changes the record itself. It is
    // used only while the lock is held.
    bool& down = m_states[controllerId].buttons[button];
    if (!down) {
        down = true;
        MarkDirtyLocked();
    }
    return true;
}

bool InputSparseDevice::ReleaseButton(uint32_t controllerId, qv::sd::QVInputControllerButton button) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    QV_REFUSE_BAD_BUTTON(button, false);
    std::lock_guard lock(m_stateMutex);
    bool& down = m_states[controllerId].buttons[button];
    // Mirrors PressButton: releasing a button that is already up succeeds without marking anything
    // dirty.
    if (down) {
        down = false;
        MarkDirtyLocked();
    }
    return true;
}

bool InputSparseDevice::GetButtonPressed(uint32_t controllerId, qv::sd::QVInputControllerButton button) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    QV_REFUSE_BAD_BUTTON(button, false);
    std::lock_guard lock(m_stateMutex);
    return m_states[controllerId].buttons[button];
}

bool InputSparseDevice::SetInputControllerTrigger(uint32_t controllerId, float value) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    // Limiting comes before the comparison below. If 1.0 is stored and 1.7 arrives, both sides are
    // 1.0 and nothing is marked dirty.
    const float clamped = Clamp(value, 0.0f, 1.0f);
    std::lock_guard lock(m_stateMutex);
    // Compared with the state itself, which whole records (a session load)
    // replace too. A NaN never equals the stored value, so it always counts
    // as a change.
    if (clamped != m_states[controllerId].trigger) {
        m_states[controllerId].trigger = clamped;
        MarkDirtyLocked();
    }
    return true;
}

float InputSparseDevice::GetInputControllerTrigger(uint32_t controllerId) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, 0.0f);
    std::lock_guard lock(m_stateMutex);
    return m_states[controllerId].trigger;
}

// ---- Touches --------------------------------------------------------------

bool InputSparseDevice::MoveTouch(uint32_t controllerId, uint32_t touchIndex, float x, float y, float force) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    QV_REFUSE_BAD_TOUCH(touchIndex, false);
    std::lock_guard lock(m_stateMutex);
    // A touch is stored as x and y for the position and z for the force.
    QVVec3f& touch = m_states[controllerId].touches[touchIndex];
    // Positions run from -1 to 1 and the force from 0 to 1. An input of (1.5, -0.25) with force 2
    // is stored as (1, -0.25, 1).
    touch.x = Clamp(x, -1.0f, 1.0f);
    touch.y = Clamp(y, -1.0f, 1.0f);
    touch.z = Clamp(force, 0.0f, 1.0f);
    // Unlike the trigger, a move is not compared with the stored touch, so a repeated identical
    // move also marks the state dirty.
    MarkDirtyLocked();
    return true;
}

bool InputSparseDevice::EndTouch(uint32_t controllerId, uint32_t touchIndex) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    QV_REFUSE_BAD_TOUCH(touchIndex, false);
    std::lock_guard lock(m_stateMutex);
    // Only the force is cleared. The last position stays, so a reader can still see where the
    // touch ended.
    m_states[controllerId].touches[touchIndex].z = 0.0f;
    MarkDirtyLocked();
    return true;
}

glm::vec3 InputSparseDevice::GetInputControllerTouch(uint32_t controllerId, uint32_t touchIndex) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, glm::vec3(0.0f));
    QV_REFUSE_BAD_TOUCH(touchIndex, glm::vec3(0.0f));
    std::lock_guard lock(m_stateMutex);
    const QVVec3f& touch = m_states[controllerId].touches[touchIndex];
    // Copied into a glm vector while the lock is held, so the three values belong to the same
    // update.
    return glm::vec3(touch.x, touch.y, touch.z);
}

bool InputSparseDevice::GetInputControllerTouchActive(uint32_t controllerId, uint32_t touchIndex) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    QV_REFUSE_BAD_TOUCH(touchIndex, false);
    std::lock_guard lock(m_stateMutex);
    // The force alone decides. A touch at position (0, 0) with force 0.3 is active, and one at (1,
    // 1) with force 0 is not.
    return m_states[controllerId].touches[touchIndex].z != 0.0f;
}

glm::vec3 InputSparseDevice::GetTouchPositionAndForce(uint32_t controllerId, uint32_t touchIndex) {
    // The same read under a second name; the range checks happen inside the call.
    return GetInputControllerTouch(controllerId, touchIndex);
}

// ---- Touchpad gesture -----------------------------------------------------

bool InputSparseDevice::SetGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture,
                                   int32_t gestureState) {
    // The ID is not checked here, so callers must have done it; the start, continue and end
    // operations all do. The gesture and its phase are written under one lock, so no reader sees a
    // new gesture with the old phase.
    std::lock_guard lock(m_stateMutex);
    m_states[controllerId].gesture = gesture;
    m_states[controllerId].gestureState = gestureState;
    MarkDirtyLocked();
    return true;
}

bool InputSparseDevice::StartTouchpadGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    // The phase is stored next to the gesture and not inside it, which is why the same record type
    // serves all three operations.
    return SetGesture(controllerId, gesture, qv::sd::QVInputControllerTouchpadGestureState_Start);
}

bool InputSparseDevice::ContinueTouchpadGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    return SetGesture(controllerId, gesture, qv::sd::QVInputControllerTouchpadGestureState_Continue);
}

bool InputSparseDevice::EndTouchpadGesture(uint32_t controllerId, const InputControllerTouchpadGesture& gesture) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    // The record stays in place after the end; only its phase tells that it is over.
    return SetGesture(controllerId, gesture, qv::sd::QVInputControllerTouchpadGestureState_End);
}

InputControllerTouchpadGesture InputSparseDevice::GetTouchpadGesture(uint32_t controllerId) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, InputControllerTouchpadGesture());
    std::lock_guard lock(m_stateMutex);
    // Gives the last stored gesture in any phase, including one that has ended.
    return m_states[controllerId].gesture;
}

bool InputSparseDevice::GetTouchpadGestureTypeActive(uint32_t controllerId,
                                                     qv::sd::QVInputControllerTouchpadGestureType type) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    std::lock_guard lock(m_stateMutex);
    const InputControllerState& state = m_states[controllerId];
    // Both conditions are needed: after an end the type still matches, and only the phase turns
    // the answer to false.
    return state.gesture.type == type && state.gestureState != qv::sd::QVInputControllerTouchpadGestureState_End;
}

qv::sd::QVInputControllerTouchpadGestureType InputSparseDevice::GetInputControllerActiveTouchpadGestureType(
    uint32_t controllerId) {
    // The same value serves as the fallback for an unknown stored type, so a caller sees one
    // default for both cases.
    QV_REFUSE_BAD_CONTROLLER(controllerId, qv::sd::QVInputControllerTouchpadGestureType_0);
    std::lock_guard lock(m_stateMutex);
    // Records are filled from checked messages or by SetInputState; a value
    // out of the enumeration reads as its first value.
    const int32_t type = m_states[controllerId].gesture.type;
    return qv::sd::QVInputControllerTouchpadGestureType_IsValid(type)
               ? static_cast<qv::sd::QVInputControllerTouchpadGestureType>(type)
               : qv::sd::QVInputControllerTouchpadGestureType_0;
}

// ---- Type and degrees of freedom ------------------------------------------

bool InputSparseDevice::SetType(uint32_t controllerId, qv::sd::QVInputControllerType type) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    std::lock_guard lock(m_stateMutex);
    // Stored and compared as a number; only a different type marks the state dirty.
    if (m_states[controllerId].controllerType != type) {
        m_states[controllerId].controllerType = type;
        MarkDirtyLocked();
    }
    return true;
}

qv::sd::QVInputControllerType InputSparseDevice::GetType(uint32_t controllerId) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, qv::sd::QVInputControllerType_0);
    std::lock_guard lock(m_stateMutex);
    const int32_t type = m_states[controllerId].controllerType;
    // The stored number may come from a whole record that was never checked, so it is validated
    // before the cast to the enumeration.
    return qv::sd::QVInputControllerType_IsValid(type) ? static_cast<qv::sd::QVInputControllerType>(type)
                                                       : qv::sd::QVInputControllerType_0;
}

bool InputSparseDevice::SetDof(uint32_t controllerId, qv::sd::QVInputControllerDof dof) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, false);
    std::lock_guard lock(m_stateMutex);
    // Same rule as for the type: an unchanged value is accepted without marking the state dirty.
    if (m_states[controllerId].dof != dof) {
        m_states[controllerId].dof = dof;
        MarkDirtyLocked();
    }
    return true;
}

qv::sd::QVInputControllerDof InputSparseDevice::GetDof(uint32_t controllerId) {
    QV_REFUSE_BAD_CONTROLLER(controllerId, qv::sd::QVInputControllerDof_None);
    std::lock_guard lock(m_stateMutex);
    const int32_t dof = m_states[controllerId].dof;
    // A number outside the enumeration reads as None, the same answer that a refused ID gets.
    return qv::sd::QVInputControllerDof_IsValid(dof) ? static_cast<qv::sd::QVInputControllerDof>(dof)
                                                     : qv::sd::QVInputControllerDof_None;
}

// ---- Pose, names, keyboard ------------------------------------------------

std::shared_ptr<TransformDispatcher> InputSparseDevice::GetTransformDispatcher(uint32_t controllerId) {
    // The null result is how callers learn of a bad ID, so they must test the pointer before using
    // it.
    QV_REFUSE_BAD_CONTROLLER(controllerId, nullptr);
    // The caller receives a shared pointer of its own, which keeps the dispatcher alive for as
    // long as it is held.
    return m_dispatchers[controllerId];
}

uint32_t InputSparseDevice::GetControllerIdFromName(const std::string& name) {
    constexpr size_t kPrefixLength = 17;  // "Input Controller "
    // Only the length is tested, not the prefix text. A name with nothing after the prefix falls
    // back to controller 0.
    if (name.size() <= kPrefixLength) {
        return 0;
    }
    // atoi yields 0 when the rest does not begin with a number, and the next line turns that into
    // the fallback as well.
    const int number = std::atoi(name.c_str() + kPrefixLength);
    // Names count from 1 and IDs from 0, so "Input Controller 2" gives 1. The result is not
    // checked against the number of controllers: 9 gives 8, and the ID checks of the other
    // operations decide whether that is accepted.
    return number > 0 ? static_cast<uint32_t>(number - 1) : 0;
}

void InputSparseDevice::QueueKeyboardEvent(const KeyboardInputEvent& event) {
    // The queue has its own mutex, so adding an event does not wait for controller state
    // operations, and it does not mark that state dirty.
    std::lock_guard lock(m_keyboardMutex);
    m_keyboardQueue.push_back(event);
}

#undef QV_REFUSE_BAD_CONTROLLER
#undef QV_REFUSE_BAD_TOUCH
#undef QV_REFUSE_BAD_BUTTON

}  // namespace qv::sd

// The input-controller actions: move, turn and reset a controller, press its
// buttons and trigger, move touches and their pressure, play touchpad
// gestures, ask for world or controller-relative movement.
#pragma once

#include <cstdint>
#include <memory>

#include <glm/vec3.hpp>

#include <peripheralactions/peripheralaction.h>
#include <peripheralactions/peripheralactionfactory.h>

namespace qv::sd {

// Every callback acts on the controller numbered by the input's index (0 or
// 1) of the context's input device and does nothing when the device is
// missing; the device refuses another index with its own message.

// Moves the controller by direction × value × rate: along world axes with
// absolute controller movement on, else turned into the controller's frame.
struct ActionMoveInputController : PeripheralAxisAction {
    explicit ActionMoveInputController(const glm::vec3& axis) : direction(axis) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    glm::vec3 direction;
};

// Turns the controller (in world space) by the Euler angles, in radians,
// direction × −(value × rate).
struct ActionRotateInputController : PeripheralAxisAction {
    explicit ActionRotateInputController(const glm::vec3& axis) : direction(axis) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    glm::vec3 direction;
};

// Pressed: asks the device to reset the controller's pose.
struct ActionResetInputControllerTransform : PeripheralButtonAction {
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;
};

// Pressed: the move by moveSpeed × rate along direction.
struct ActionButtonMoveInputController : PeripheralButtonAction {
    explicit ActionButtonMoveInputController(const glm::vec3& axis) : direction(axis) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    glm::vec3 direction;
};

// Pressed: the turn by direction × −(rotateSpeed × rate).
struct ActionButtonRotateInputController : PeripheralButtonAction {
    explicit ActionButtonRotateInputController(const glm::vec3& axis) : direction(axis) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    glm::vec3 direction;
};

// Holds the button (a qv::sd::QVInputControllerButton value) while pressed.
struct ActionInputControllerButton : PeripheralButtonAction {
    explicit ActionInputControllerButton(int32_t buttonValue) : button(buttonValue) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    int32_t button;
};

// Sets the trigger to the axis value (the device clamps it).
struct ActionInputControllerTrigger : PeripheralAxisAction {
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;
};

// The trigger at 1 while pressed, 0 when released.
struct ActionInputControllerTriggerDown : PeripheralButtonAction {
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;
};

// Sets one coordinate of a touch from the axis value past the dead zone,
// rescaled to reach ±1 and times scale. Unless a pressure action holds the
// touch, its force follows: 0 at (0, 0), else "TouchPressure<controller>"
// (default 1).
struct ActionInputControllerTouch : PeripheralAxisAction {
    // axis 0 sets x, 1 sets y, any other value neither (the force is still
    // worked out).
    ActionInputControllerTouch(int32_t axisIndex, int32_t touchIndex) : axis(axisIndex), touch(touchIndex) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    int32_t axis;
    int32_t touch;
};

// The touch's force from an axis of −1..1 mapped to 0..1 (negated for a
// negative rate); holds the touch while the force is not 0.
struct ActionInputControllerTouchPressure : PeripheralAxisAction {
    explicit ActionInputControllerTouchPressure(int32_t touchIndex) : touch(touchIndex) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    int32_t touch;
};

// The touch's force 1 and held while pressed, 0 and let go when released.
struct ActionInputControllerTouchPressureToggle : PeripheralButtonAction {
    explicit ActionInputControllerTouchPressureToggle(int32_t touchIndex) : touch(touchIndex) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    int32_t touch;
};

// Pressed: starts the gesture, or continues it while it is the controller's
// active one; released: ends it.
struct ActionInputControllerGesture : PeripheralButtonAction {
    // A qv::sd::QVInputControllerTouchpadGestureType value.
    explicit ActionInputControllerGesture(int32_t type) : gestureType(type) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    int32_t gestureType;
};

// Raises the context's controller-movement toggle request on a release (a
// fresh action's first released report included).
struct ActionToggleAbsoluteInputControllerMovement : PeripheralButtonAction {
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    bool latched = false;
};

// Types 22 to 46.
class InputActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};

}  // namespace qv::sd

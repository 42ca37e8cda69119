// The base of every peripheral action, the numbering of the action types and
// the two input records (a button's state, an axis value) the actions take.
#pragma once

#include <cstdint>

namespace qv::sd {

class PeripheralActionContext;

// What a factory makes; 0 to 6 head pose, 7 to 21 hand tracking, 22 to 46
// input controllers, 47 to 51 eye tracking.
enum class PeripheralActionType : int32_t {
    MoveHeadpose = 0,
    RotateHeadpose = 1,
    ButtonMoveHeadposeNeg = 2,
    ButtonMoveHeadposePos = 3,
    RotateHeadposeNeg = 4,
    RotateHeadposePos = 5,
    ToggleAbsoluteHeadposeMovement = 6,
    HandKeyPoseFinger = 7,
    HandKeyPoseFist = 8,
    HandKeyPosePinch = 9,
    HandKeyPoseThumb = 10,
    HandKeyPoseL = 11,
    HandKeyPoseOpenHand = 12,
    HandKeyPoseOk = 13,
    HandKeyPoseC = 14,
    HandKeyPoseNoHand = 15,
    MoveHandCenter = 16,
    ButtonMoveHandCenterNeg = 17,
    ButtonMoveHandCenterPos = 18,
    RotateHandCenter = 19,
    ButtonRotateHandCenterNeg = 20,
    ButtonRotateHandCenterPos = 21,
    MoveInputController = 22,
    RotateInputController = 23,
    ResetInputControllerTransform = 24,
    ButtonMoveInputControllerNeg = 25,
    ButtonMoveInputControllerPos = 26,
    ButtonRotateInputControllerNeg = 27,
    ButtonRotateInputControllerPos = 28,
    InputControllerBumper = 29,
    InputControllerHomeTap = 30,
    InputControllerTrigger = 31,
    InputControllerTriggerDown = 32,
    InputControllerTouch = 33,
    InputControllerTouchPressure = 34,
    InputControllerTouchPressureToggle = 35,
    InputControllerGesture1 = 36,
    InputControllerGesture2 = 37,
    InputControllerGesture3 = 38,
    InputControllerGesture4 = 39,
    InputControllerGesture5 = 40,
    InputControllerGesture6 = 41,
    InputControllerGesture7 = 42,
    InputControllerGesture8 = 43,
    InputControllerGesture9 = 44,
    InputControllerGesture10 = 45,
    ToggleAbsoluteInputControllerMovement = 46,
    MoveEyeFixation = 47,
    ButtonMoveEyeFixationNeg = 48,
    ButtonMoveEyeFixationPos = 49,
    ResetEyeFixation = 50,
    BlinkEye = 51,
};

// Which callback an action implements.
enum class PeripheralActionInputType : int32_t {
    Button = 0,
    Axis = 1,
    Unspecified = 2,
};

// An axis value as an action receives it. The dead zone and the scale are
// read by the touch-position action only.
struct PeripheralAxisInput {
    float value = 0.0f;
    // Gain applied after the dead zone.
    float scale = 1.0f;
    // Multiplier of the step.
    float rate = 1.0f;
    float deadZone = 0.2f;
    // The controller (0 or 1) of the input-controller actions; others ignore it.
    int32_t index = 0;
};

// A button's state as an action receives it.
struct PeripheralButtonInput {
    bool pressed = false;
    // Multiplier of the step.
    float rate = 1.0f;
    // Amount of the button move actions (metres per step at rate 1).
    float moveSpeed = 1.0f;
    // Amount of the button rotate actions (radians per step at rate 1).
    float rotateSpeed = 1.0f;
    // The controller (0 or 1) of the input-controller actions; others ignore it.
    int32_t index = 0;

    // The axis input of a button that drives a move action: the value is the
    // move speed.
    PeripheralAxisInput ToMoveAxisInput() const;
    // The axis input of a button that drives a rotate action: the value is
    // the rotate speed and sign (-1 or +1) turns the rate.
    PeripheralAxisInput ToRotateAxisInput(float sign) const;
};

// An action made by a factory. A button action implements OnButton only, an
// axis action OnAxis only; the other callback does nothing. The callbacks run
// on the caller's thread and reach the devices through the context, whose
// device operations lock for themselves; one context (and the actions that
// share it) is driven from one thread.
struct PeripheralAction {
    PeripheralAction() = default;
    virtual ~PeripheralAction() = default;

    virtual void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input);
    virtual void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input);

    PeripheralActionInputType inputType = PeripheralActionInputType::Unspecified;

protected:
    explicit PeripheralAction(PeripheralActionInputType type) : inputType(type) {}
};

struct PeripheralButtonAction : PeripheralAction {
    PeripheralButtonAction() : PeripheralAction(PeripheralActionInputType::Button) {}
};

struct PeripheralAxisAction : PeripheralAction {
    PeripheralAxisAction() : PeripheralAction(PeripheralActionInputType::Axis) {}
};

}  // namespace qv::sd

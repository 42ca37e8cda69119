// The input-controller actions and their factory.
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <inputsparsedevice/inputsparsedevice.h>
#include <peripheralactions/inputactions.h>
#include <peripheralactions/peripheralactioncontext.h>

#include "actionarguments.h"
#include "actionsupport.h"

namespace qv::sd {
namespace {

// Carries peripheral input to the controllers of an input device: their pose, buttons, trigger,
// touches and touchpad gestures. The input's index picks the controller at each call, so one
// action object can serve several controllers. Button forms of moves and turns convert their input
// and run the axis form. Touch actions read the current touch, change their own part and write it
// back; they share a pressure-held flag in the context, which stops the position action from
// overwriting a pressure set by a pressure action. The factory checks the arguments where a type
// needs them and returns null on refusal.
constexpr const char* kTouchPressureSetting = "TouchPressure";
// Used when the configuration has no pressure setting for the controller, or when there is no
// configuration.
constexpr float kDefaultTouchPressure = 1.0f;
// The touch action made for the axis name "z": it sets neither coordinate.
constexpr int32_t kTouchAxisNone = 2;

uint32_t ControllerOf(int32_t index) { return static_cast<uint32_t>(index); }

// The pose of the controller the input names; empty without an input device
// or without that controller.
std::shared_ptr<TransformDispatcher> ControllerDispatcher(PeripheralActionContext& context,
                                                          const PeripheralAxisInput& input) {
    // The dispatcher is fetched anew at each call, so the actions hold no reference to a
    // controller between inputs.
    InputSparseDevice* device = context.GetInputDevice();
    return device != nullptr ? device->GetTransformDispatcher(ControllerOf(input.index)) : nullptr;
}

auto ButtonOf(int32_t button) { return static_cast<qv::sd::QVInputControllerButton>(button); }

// Applies the dead zone: 0 inside it, else the rest of the way to ±1
// stretched to the whole of it; then the gain.
float TouchCoordinate(const PeripheralAxisInput& input) {
    const float v = input.value;
    const float zone = input.deadZone;
    float c = 0.0f;
    // With a zone of 0.2, an input of 0.6 gives 0.4 / 0.8 = 0.5, -0.6 gives -0.5 and 0.1 gives 0.
    // Subtracting the zone makes the value start from 0 at its edge; without that it would jump
    // there.
    if (v > zone) {
        c = (v - zone) / (1.0f - zone);
    } else if (v < -zone) {
        c = (v + zone) / (1.0f - zone);
    }
    // The gain comes after the dead zone and nothing clamps the result, so a scale above 1 can
    // carry the coordinate beyond ±1.
    return c * input.scale;
}

}  // namespace

void ActionMoveInputController::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    std::shared_ptr<TransformDispatcher> controller = ControllerDispatcher(context, input);
    if (!controller) {
        return;
    }
    glm::vec3 delta = direction * (input.value * input.rate);
    // In relative mode the step is turned into the controller's frame, so forward follows where it
    // points. In absolute mode it stays along the fixed axes.
    if (!context.GetMovementSettings().absoluteInputControllerMovement) {
        delta = controller->GetOrientation() * delta;
    }
    controller->MovePosition(delta);
}

void ActionRotateInputController::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    std::shared_ptr<TransformDispatcher> controller = ControllerDispatcher(context, input);
    if (!controller) {
        return;
    }
    // The vector holds Euler angles. With a single unit axis one of them is nonzero: y at value
    // 0.5 and rate 0.2 gives (0, -0.1, 0). The minus applies to x, y and z alike, unlike the
    // head's turn, which keeps the sign about z.
    const glm::vec3 radians = direction * -(input.value * input.rate);
    controller->RotateOrientation(glm::quat(radians));
}

void ActionResetInputControllerTransform::OnButton(PeripheralActionContext& context,
                                                   const PeripheralButtonInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    // The reset belongs to the press; the release that follows must not repeat it.
    if (device != nullptr && input.pressed) {
        device->ResetInputController(ControllerOf(input.index));
    }
}

void ActionButtonMoveInputController::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    if (input.pressed) {
        // The conversion puts moveSpeed in the value and keeps rate and index, so moveSpeed 2 at
        // rate 0.5 moves by 1 along the direction. The choice between relative and absolute
        // movement is thereby the axis action's too.
        ActionMoveInputController(direction).OnAxis(context, input.ToMoveAxisInput());
    }
}

void ActionButtonRotateInputController::OnButton(PeripheralActionContext& context,
                                                 const PeripheralButtonInput& input) {
    if (input.pressed) {
        // The sign is always 1 because the factory has already negated the direction for the Neg
        // type; a sign of -1 here would cancel that.
        ActionRotateInputController(direction).OnAxis(context, input.ToRotateAxisInput(1.0f));
    }
}

void ActionInputControllerButton::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    // Both edges matter: without the release the device would be left with the button down.
    if (input.pressed) {
        device->PressButton(ControllerOf(input.index), ButtonOf(button));
    } else {
        device->ReleaseButton(ControllerOf(input.index), ButtonOf(button));
    }
}

void ActionInputControllerTrigger::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device != nullptr) {
        // The axis value goes to the device as it comes, with neither dead zone, scale nor rate
        // applied.
        device->SetInputControllerTrigger(ControllerOf(input.index), input.value);
    }
}

void ActionInputControllerTriggerDown::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device != nullptr) {
        // A button has no travel, so the trigger jumps between fully pulled and fully released.
        device->SetInputControllerTrigger(ControllerOf(input.index), input.pressed ? 1.0f : 0.0f);
    }
}

void ActionInputControllerTouch::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    const uint32_t controller = ControllerOf(input.index);
    // x and y arrive as separate inputs from separate actions. Starting from the current touch
    // keeps the coordinate that the other action set.
    glm::vec3 t = device->GetInputControllerTouch(controller, static_cast<uint32_t>(touch));
    const float c = TouchCoordinate(input);
    // Axis 2, made for "z", matches neither branch: both coordinates stay, but the pressure below
    // is still worked out and the touch sent again.
    if (axis == 0) {
        t.x = c;
    } else if (axis == 1) {
        t.y = c;
    }
    // While a pressure action holds this touch, its pressure in t.z is kept. Otherwise the
    // position decides: pressure 0 with both coordinates at exactly 0, which the dead zone makes
    // reachable on a real stick, and the configured pressure elsewhere. The setting is named per
    // controller, such as TouchPressure0 for index 0.
    if (!context.GetTouchPressureHeld(input.index, touch)) {
        t.z = (t.x == 0.0f && t.y == 0.0f)
                  ? 0.0f
                  : ReadSettingFloat(context, kTouchPressureSetting + std::to_string(input.index),
                                     kDefaultTouchPressure);
    }
    device->MoveTouch(controller, static_cast<uint32_t>(touch), t.x, t.y, t.z);
}

void ActionInputControllerTouchPressure::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    const uint32_t controller = ControllerOf(input.index);
    const glm::vec3 t = device->GetInputControllerTouch(controller, static_cast<uint32_t>(touch));
    // Maps an axis running from -1 to 1 onto 0 to 1: -1 gives 0, 0 gives 0.5 and 1 gives 1. Just
    // the sign of the rate is used, not its size, and a negative rate makes the force negative.
    const float force = (input.value + 1.0f) * 0.5f * std::copysign(1.0f, input.rate);
    device->MoveTouch(controller, static_cast<uint32_t>(touch), t.x, t.y, force);
    // Zero force gives the pressure back to the position action, which then derives it from the
    // coordinates again at its next input.
    context.SetTouchPressureHeld(input.index, touch, force != 0.0f);
}

void ActionInputControllerTouchPressureToggle::OnButton(PeripheralActionContext& context,
                                                        const PeripheralButtonInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    const uint32_t controller = ControllerOf(input.index);
    const glm::vec3 t = device->GetInputControllerTouch(controller, static_cast<uint32_t>(touch));
    // The position is passed back unchanged; full pressure lasts while the button is down. The
    // flag set below keeps stick movement from replacing it meanwhile.
    device->MoveTouch(controller, static_cast<uint32_t>(touch), t.x, t.y, input.pressed ? 1.0f : 0.0f);
    context.SetTouchPressureHeld(input.index, touch, input.pressed);
}

void ActionInputControllerGesture::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    InputSparseDevice* device = context.GetInputDevice();
    if (device == nullptr) {
        return;
    }
    const uint32_t controller = ControllerOf(input.index);
    InputControllerTouchpadGesture gesture;
    gesture.type = gestureType;
    // A gesture spans several events: the first press starts it, further press reports continue it
    // and the release ends it. The device's active gesture type tells start from continue, so this
    // action keeps no state. A press while another gesture type is active takes the start branch.
    if (!input.pressed) {
        device->EndTouchpadGesture(controller, gesture);
    } else if (device->GetInputControllerActiveTouchpadGestureType(controller) == gestureType) {
        device->ContinueTouchpadGesture(controller, gesture);
    } else {
        device->StartTouchpadGesture(controller, gesture);
    }
}

void ActionToggleAbsoluteInputControllerMovement::OnButton(PeripheralActionContext& context,
                                                           const PeripheralButtonInput& input) {
    if (context.GetInputDevice() == nullptr) {
        return;
    }
    if (input.pressed) {
        latched = false;
    } else if (!latched) {
        latched = true;
        context.RequestToggleAbsoluteInputControllerMovement();
    }
}

std::shared_ptr<PeripheralAction> InputActionFactory::CreateAction(const PeripheralActionType& type,
                                                                   const std::vector<std::string>& arguments) {
    const ActionArguments read("qv::sd::InputActionFactory::CreateAction", __FILE__, type, arguments);
    using Make = std::function<std::shared_ptr<PeripheralAction>(const glm::vec3& axis)>;
    // These types take one axis name. The Neg and Pos types make the same class with opposite
    // directions.
    static const std::map<PeripheralActionType, Make> kByAxis = {
        {PeripheralActionType::MoveInputController,
         [](const glm::vec3& axis) { return std::make_shared<ActionMoveInputController>(axis); }},
        {PeripheralActionType::RotateInputController,
         [](const glm::vec3& axis) { return std::make_shared<ActionRotateInputController>(axis); }},
        {PeripheralActionType::ButtonMoveInputControllerNeg,
         [](const glm::vec3& axis) { return std::make_shared<ActionButtonMoveInputController>(-axis); }},
        {PeripheralActionType::ButtonMoveInputControllerPos,
         [](const glm::vec3& axis) { return std::make_shared<ActionButtonMoveInputController>(axis); }},
        {PeripheralActionType::ButtonRotateInputControllerNeg,
         [](const glm::vec3& axis) { return std::make_shared<ActionButtonRotateInputController>(-axis); }},
        {PeripheralActionType::ButtonRotateInputControllerPos,
         [](const glm::vec3& axis) { return std::make_shared<ActionButtonRotateInputController>(axis); }},
    };
    static const std::map<PeripheralActionType, int32_t> kGestures = [] {
        std::map<PeripheralActionType, int32_t> gestures;
        // Relies on the ten gesture types being consecutive in the enum. The first maps to gesture
        // 1; with it at 36, type 40 gets 40 - 36 + 1 = 5. A type inserted among them would shift
        // the numbers after it.
        const int32_t first = static_cast<int32_t>(PeripheralActionType::InputControllerGesture1);
        for (int32_t gesture = 1; gesture <= 10; ++gesture) {
            gestures[static_cast<PeripheralActionType>(first + gesture - 1)] = gesture;
        }
        return gestures;
    }();

    if (const auto make = kByAxis.find(type); make != kByAxis.end()) {
        std::string axis;
        if (!read.HasCount(1) || !read.Axis(0, axis)) {
            return nullptr;
        }
        return make->second(AxisVectorFromName(axis));
    }
    if (const auto gesture = kGestures.find(type); gesture != kGestures.end()) {
        // Gestures need no arguments, and those given are ignored without a refusal.
        return std::make_shared<ActionInputControllerGesture>(gesture->second);
    }
    // The types without arguments likewise return at once and ignore extras; the touch types check
    // their count and values first.
    switch (type) {
    case PeripheralActionType::ResetInputControllerTransform:
        return std::make_shared<ActionResetInputControllerTransform>();
    case PeripheralActionType::InputControllerBumper:
        return std::make_shared<ActionInputControllerButton>(qv::sd::QVInputControllerButton_Bumper);
    case PeripheralActionType::InputControllerHomeTap:
        return std::make_shared<ActionInputControllerButton>(qv::sd::QVInputControllerButton_HomeTap);
    case PeripheralActionType::InputControllerTrigger:
        return std::make_shared<ActionInputControllerTrigger>();
    case PeripheralActionType::InputControllerTriggerDown:
        return std::make_shared<ActionInputControllerTriggerDown>();
    case PeripheralActionType::ToggleAbsoluteInputControllerMovement:
        return std::make_shared<ActionToggleAbsoluteInputControllerMovement>();
    case PeripheralActionType::InputControllerTouch: {
        std::string axis;
        int32_t touch = 0;
        // The axis name comes first and the touch index second, as in {"y", "1"}. The count must
        // be right before either element is read.
        if (!read.HasCount(2) || !read.Axis(0, axis) || !read.TouchIndex(1, touch)) {
            return nullptr;
        }
        const int32_t axisIndex = axis == "x" ? 0 : axis == "y" ? 1 : kTouchAxisNone;
        return std::make_shared<ActionInputControllerTouch>(axisIndex, touch);
    }
    case PeripheralActionType::InputControllerTouchPressure:
    // Both pressure types take the touch index as their one argument, so the check is shared and
    // the type decides the class afterwards.
    case PeripheralActionType::InputControllerTouchPressureToggle: {
        int32_t touch = 0;
        if (!read.HasCount(1) || !read.TouchIndex(0, touch)) {
            return nullptr;
        }
        if (type == PeripheralActionType::InputControllerTouchPressure) {
            return std::make_shared<ActionInputControllerTouchPressure>(touch);
        }
        return std::make_shared<ActionInputControllerTouchPressureToggle>(touch);
    }
    default:
        read.NotSupported();
        return nullptr;
    }
}

}  // namespace qv::sd

// The eye-tracking actions and their factory.
#include <functional>
#include <map>
#include <string>

#include <channels/transformdispatcher.h>
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>
#include <peripheralactions/eyetrackingactions.h>
#include <peripheralactions/peripheralactioncontext.h>

#include "actionarguments.h"

namespace qv::sd {
namespace {

// Turns peripheral input into changes of an eye-tracking device: it shifts or recentres the
// fixation point and sets the blink of either eye. The actions look the device up through the
// context at every call and do nothing when it or its fixation dispatcher is absent, so they can
// be made before a device exists. The factory checks the textual arguments first, then fixes the
// axis, its sign or the eye in the action it returns; a refusal gives null.
std::shared_ptr<TransformDispatcher> FixationDispatcher(const PeripheralActionContext& context) {
    EyeTrackingSparseDevice* device = context.GetEyeTrackingDevice();
    return device ? device->GetFixationTransformDispatcher() : nullptr;
}

}  // namespace

void ActionMoveEyeFixation::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    if (std::shared_ptr<TransformDispatcher> fixation = FixationDispatcher(context)) {
        // The step grows with both deflection and rate: the x axis at value 0.5 and rate 0.1 asks
        // for a move of (0.05, 0, 0).
        fixation->MovePosition(direction * (input.value * input.rate));
    }
}

void ActionButtonMoveEyeFixation::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    std::shared_ptr<TransformDispatcher> fixation = FixationDispatcher(context);
    // The release arrives through the same callback and must not move the point a second time.
    if (fixation && input.pressed) {
        fixation->MovePosition(direction * (input.rate * input.moveSpeed));
    }
}

void ActionResetEyeFixation::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    std::shared_ptr<TransformDispatcher> fixation = FixationDispatcher(context);
    if (fixation && input.pressed) {
        fixation->SetPosition(glm::vec3(0.0f));
    }
}

void ActionBlinkEye::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    EyeTrackingSparseDevice* device = context.GetEyeTrackingDevice();
    // The dispatcher is not used for a blink, but a device without one is treated like no device,
    // as in the other actions here.
    if (device == nullptr || !device->GetFixationTransformDispatcher()) {
        return;
    }
    // Eye 0 is the left one. Press and release both pass through, so the release undoes the blink
    // the press set.
    if (eye == 0) {
        device->SetLeftBlink(input.pressed);
    } else {
        device->SetRightBlink(input.pressed);
    }
}

std::shared_ptr<PeripheralAction> EyeTrackingActionFactory::CreateAction(const PeripheralActionType& type,
                                                                         const std::vector<std::string>& arguments) {
    const ActionArguments read("qv::sd::EyeTrackingActionFactory::CreateAction", __FILE__, type, arguments);
    using Make = std::function<std::shared_ptr<PeripheralAction>(const glm::vec3& axis)>;
    static const std::map<PeripheralActionType, Make> kByAxis = {
        {PeripheralActionType::MoveEyeFixation,
         [](const glm::vec3& axis) { return std::make_shared<ActionMoveEyeFixation>(axis); }},
        {PeripheralActionType::ButtonMoveEyeFixationNeg,
         [](const glm::vec3& axis) { return std::make_shared<ActionButtonMoveEyeFixation>(-axis); }},
        {PeripheralActionType::ButtonMoveEyeFixationPos,
         [](const glm::vec3& axis) { return std::make_shared<ActionButtonMoveEyeFixation>(axis); }},
    };

    if (const auto make = kByAxis.find(type); make != kByAxis.end()) {
        std::string axis;
        // The count is checked first, so argument 0 exists when Axis reads it.
        if (!read.HasCount(1) || !read.Axis(0, axis)) {
            return nullptr;
        }
        return make->second(AxisVectorFromName(axis));
    }
    if (type == PeripheralActionType::ResetEyeFixation) {
        return read.HasCount(0) ? std::make_shared<ActionResetEyeFixation>() : nullptr;
    }
    if (type == PeripheralActionType::BlinkEye) {
        int32_t eye = 0;
        if (!read.HasCount(1) || !read.Eye(0, eye)) {
            return nullptr;
        }
        return std::make_shared<ActionBlinkEye>(eye);
    }
    read.NotSupported();
    return nullptr;
}

}  // namespace qv::sd

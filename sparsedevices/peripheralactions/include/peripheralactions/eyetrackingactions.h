// The eye-tracking actions: move the fixation point, put it back at the
// origin, close an eye while a control is held.
#pragma once

#include <cstdint>
#include <memory>

#include <glm/vec3.hpp>

#include <peripheralactions/peripheralaction.h>
#include <peripheralactions/peripheralactionfactory.h>

namespace qv::sd {

// Every callback acts on the context's eye-tracking device (the input's
// index is not read) and does nothing when the device is missing or has no
// fixation dispatcher yet. The fixation point moves along world axes.

// Moves the fixation point by direction × value × rate.
struct ActionMoveEyeFixation : PeripheralAxisAction {
    explicit ActionMoveEyeFixation(const glm::vec3& axis) : direction(axis) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    glm::vec3 direction;
};

// Pressed: moves the fixation point by direction × rate × moveSpeed.
struct ActionButtonMoveEyeFixation : PeripheralButtonAction {
    explicit ActionButtonMoveEyeFixation(const glm::vec3& axis) : direction(axis) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    glm::vec3 direction;
};

// Pressed: the fixation point goes back to (0, 0, 0).
struct ActionResetEyeFixation : PeripheralButtonAction {
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;
};

// The eye (0 left, 1 right) is closed while pressed and opens on release.
struct ActionBlinkEye : PeripheralButtonAction {
    explicit ActionBlinkEye(int32_t eyeIndex) : eye(eyeIndex) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    int32_t eye;
};

// Types 47 to 51.
class EyeTrackingActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};

}  // namespace qv::sd

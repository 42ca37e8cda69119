// The head-pose actions: move and turn the simulated head, keep its
// button-driven velocity, ask for world or head-relative movement.
#pragma once

#include <memory>

#include <glm/vec3.hpp>

#include <peripheralactions/peripheralaction.h>
#include <peripheralactions/peripheralactionfactory.h>

namespace qv::sd {

// Every callback acts through the head transform dispatcher of the context's
// head-pose device and does nothing when the device is missing or not yet
// started (no dispatcher).

// Moves the head by direction × value × rate: along world axes with
// absolute head movement on, else along the head's own axes.
struct ActionMoveHeadpose : PeripheralAxisAction {
    explicit ActionMoveHeadpose(const glm::vec3& axis) : direction(axis) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    glm::vec3 direction;
};

enum class HeadposeAxis { X, Y, Z };

// Turns the head about one of its axes by value × rate radians: X and Y the
// other way round from Z (an axis pushed forward looks down, to the right
// looks right). Y turns about the world's up axis while the head has (almost)
// no roll, so yaw stays level.
template <HeadposeAxis Axis>
struct ActionRotateHeadpose : PeripheralAxisAction {
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;
};
using ActionRotateHeadposeX = ActionRotateHeadpose<HeadposeAxis::X>;
using ActionRotateHeadposeY = ActionRotateHeadpose<HeadposeAxis::Y>;
using ActionRotateHeadposeZ = ActionRotateHeadpose<HeadposeAxis::Z>;

// While pressed, the matching axis turn by rotateSpeed × rate per call, with
// the rate negated for the Neg forms.
template <HeadposeAxis Axis, bool Positive>
struct ActionRotateHeadposeButton : PeripheralButtonAction {
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;
};
using ActionRotateHeadposeXNeg = ActionRotateHeadposeButton<HeadposeAxis::X, false>;
using ActionRotateHeadposeYNeg = ActionRotateHeadposeButton<HeadposeAxis::Y, false>;
using ActionRotateHeadposeZNeg = ActionRotateHeadposeButton<HeadposeAxis::Z, false>;
using ActionRotateHeadposeXPos = ActionRotateHeadposeButton<HeadposeAxis::X, true>;
using ActionRotateHeadposeYPos = ActionRotateHeadposeButton<HeadposeAxis::Y, true>;
using ActionRotateHeadposeZPos = ActionRotateHeadposeButton<HeadposeAxis::Z, true>;

// Changes only the context's head velocity, never the head: each pressed
// call accelerates along direction by "HeadposeAcceleration" (default 0.15)
// × m, every component held within ±m where m = moveSpeed × rate × 0.1; a
// released call stops the component along direction.
struct ActionButtonMoveHeadpose : PeripheralButtonAction {
    explicit ActionButtonMoveHeadpose(const glm::vec3& axis) : direction(axis) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    glm::vec3 direction;
};

// Raises the context's head-movement toggle request once per press, however
// many pressed reports come before the release.
struct ActionToggleAbsoluteHeadposeMovement : PeripheralButtonAction {
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    bool latched = false;
};

// Types 0 to 6.
class HeadposeActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};

}  // namespace qv::sd

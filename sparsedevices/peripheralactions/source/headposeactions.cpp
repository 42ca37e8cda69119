// The head-pose actions and their factory.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <headposesparsedevice/headposesparsedevice.h>
#include <peripheralactions/headposeactions.h>
#include <peripheralactions/peripheralactioncontext.h>

#include "actionarguments.h"
#include "actionsupport.h"

namespace qv::sd {
namespace {

// Moves and turns the head of a head-pose device from peripheral input. Axis input and turn
// buttons act on the head's transform dispatcher at once, whereas move buttons change a velocity
// kept in the context and leave the head itself where it is. Whether a move follows the head or
// the fixed axes is read from the movement settings at each call, and the toggle action merely
// asks the context to change that. The actions do nothing without a head dispatcher, and the
// factory returns null for arguments or types it refuses.
constexpr const char* kAccelerationSetting = "HeadposeAcceleration";
// The share of the speed limit that one press event adds to the velocity.
constexpr float kDefaultAcceleration = 0.15f;
// Below this |y| of the head's X axis the head counts as level and yaw turns
// about the world's up axis.
constexpr float kLevelTolerance = 0.01f;

std::shared_ptr<TransformDispatcher> HeadDispatcher(const PeripheralActionContext& context) {
    HeadposeSparseDevice* device = context.GetHeadposeDevice();
    return device ? device->GetHeadTransformDispatcher() : nullptr;
}

// Gives the unit axis of a turn in world coordinates. X and Z are the head's own axes; Y depends
// on whether the head is level.
glm::vec3 RotationAxis(HeadposeAxis axis, const glm::quat& orientation) {
    switch (axis) {
    case HeadposeAxis::X:
        return glm::normalize(orientation * glm::vec3(1.0f, 0.0f, 0.0f));
    case HeadposeAxis::Z:
        return glm::normalize(orientation * glm::vec3(0.0f, 0.0f, 1.0f));
    case HeadposeAxis::Y:
        break;
    }
    const glm::vec3 right = glm::normalize(orientation * glm::vec3(1.0f, 0.0f, 0.0f));
    // Pitch and yaw leave the head's X axis horizontal, and roll tilts it. Yaw about the world's
    // up axis keeps a level head level even while it looks up or down. The tolerance of 0.01 is a
    // tilt of about 0.57 degrees.
    if (-kLevelTolerance < right.y && right.y < kLevelTolerance) {
        return glm::vec3(0.0f, 1.0f, 0.0f);
    }
    return glm::normalize(orientation * glm::vec3(0.0f, 1.0f, 0.0f));
}

// The turn of the head about the axis named "x", "y" or "z".
template <typename X, typename Y, typename Z>
std::shared_ptr<PeripheralAction> MakeTurn(const std::string& axis) {
    // Whatever is neither "x" nor "y" becomes a turn about z, so the name must be checked and in
    // lower case before it gets here.
    if (axis == "x") {
        return std::make_shared<X>();
    }
    if (axis == "y") {
        return std::make_shared<Y>();
    }
    return std::make_shared<Z>();
}

}  // namespace

void ActionMoveHeadpose::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    std::shared_ptr<TransformDispatcher> head = HeadDispatcher(context);
    if (!head) {
        return;
    }
    const float step = input.value * input.rate;
    glm::vec3 delta = direction * step;
    if (!context.GetMovementSettings().absoluteHeadposeMovement) {
        // The head's orientation turns the direction: with the head yawed 90 degrees about y, z
        // becomes x, and a step of 0.1 moves by (0.1, 0, 0). Dividing by the length keeps the step
        // size exact if the orientation is not quite of unit length.
        const glm::vec3 turned = head->GetOrientation() * direction;
        delta = turned / glm::length(turned) * step;
    }
    head->MovePosition(delta);
}

template <HeadposeAxis Axis>
void ActionRotateHeadpose<Axis>::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    std::shared_ptr<TransformDispatcher> head = HeadDispatcher(context);
    if (!head) {
        return;
    }
    const glm::vec3 axis = RotationAxis(Axis, head->GetOrientation());
    // Positive input turns by a negative angle about X and Y, but by a positive one about Z: value
    // 1 at rate 0.1 gives -0.1, -0.1 and 0.1 radians.
    const float angle = Axis == HeadposeAxis::Z ? input.value * input.rate : -(input.value * input.rate);
    // An axis-angle quaternion takes half the angle: cosine in the scalar part, sine along the
    // axis.
    glm::quat delta(std::cos(angle / 2.0f), axis * std::sin(angle / 2.0f));
    const float length = glm::length(delta);
    // Removes rounding error so that repeated small turns do not scale the orientation; a zero
    // length falls back to the identity.
    delta = length > 0.0f ? delta / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    head->RotateOrientation(delta);
}

template <HeadposeAxis Axis, bool Positive>
void ActionRotateHeadposeButton<Axis, Positive>::OnButton(PeripheralActionContext& context,
                                                           const PeripheralButtonInput& input) {
    if (!input.pressed) {
        return;
    }
    // The sign travels in the rate: rotateSpeed 3 and rate 0.5 give value 3 and rate -0.5 for the
    // negative button. The axis action then does the turn, so buttons and sticks share one rule
    // for axis and sign.
    ActionRotateHeadpose<Axis>().OnAxis(context, input.ToRotateAxisInput(Positive ? 1.0f : -1.0f));
}

// The member templates are defined in this source file, so the combinations used elsewhere must be
// instantiated here or they fail to link.
template struct ActionRotateHeadpose<HeadposeAxis::X>;
template struct ActionRotateHeadpose<HeadposeAxis::Y>;
template struct ActionRotateHeadpose<HeadposeAxis::Z>;
template struct ActionRotateHeadposeButton<HeadposeAxis::X, false>;
template struct ActionRotateHeadposeButton<HeadposeAxis::Y, false>;
template struct ActionRotateHeadposeButton<HeadposeAxis::Z, false>;
template struct ActionRotateHeadposeButton<HeadposeAxis::X, true>;
template struct ActionRotateHeadposeButton<HeadposeAxis::Y, true>;
template struct ActionRotateHeadposeButton<HeadposeAxis::Z, true>;

void ActionButtonMoveHeadpose::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    if (!HeadDispatcher(context)) {
        return;
    }
    glm::vec3 velocity = context.GetHeadposeVelocity();
    if (input.pressed) {
        // With moveSpeed 2 and rate 0.5 the limit is 0.1 and one press event adds 0.015 at the
        // default acceleration. Starting from rest, the seventh event would reach 0.105 and is
        // held at 0.1.
        const float limit = input.moveSpeed * input.rate * 0.1f;
        const float acceleration = ReadSettingFloat(context, kAccelerationSetting, kDefaultAcceleration);
        velocity += direction * (acceleration * limit);
        for (int i = 0; i < 3; ++i) {
            velocity[i] = std::min(std::max(velocity[i], -limit), limit);
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            // A unit axis gives the factor 0 on its own component and 1 on the others: releasing
            // an x button turns (0.1, 0.05, 0) into (0, 0.05, 0). The sign of the direction does
            // not matter, so either button of a pair stops the axis.
            velocity[i] *= 1.0f - std::fabs(direction[i]);
        }
    }
    context.SetHeadposeVelocity(velocity);
}

void ActionToggleAbsoluteHeadposeMovement::OnButton(PeripheralActionContext& context,
                                                    const PeripheralButtonInput& input) {
    if (!HeadDispatcher(context)) {
        return;
    }
    // A held button may report pressed repeatedly. The latch lets the first report through and is
    // cleared by the release, so one press makes one request.
    if (!input.pressed) {
        latched = false;
    } else if (!latched) {
        latched = true;
        context.RequestToggleAbsoluteHeadposeMovement();
    }
}

std::shared_ptr<PeripheralAction> HeadposeActionFactory::CreateAction(const PeripheralActionType& type,
                                                                      const std::vector<std::string>& arguments) {
    const ActionArguments read("qv::sd::HeadposeActionFactory::CreateAction", __FILE__, type, arguments);
    using Make = std::function<std::shared_ptr<PeripheralAction>(const std::string& axis)>;
    // By axis name for the turns, by axis vector for the moves.
    static const std::map<PeripheralActionType, Make> kByAxis = {
        {PeripheralActionType::MoveHeadpose,
         [](const std::string& axis) { return std::make_shared<ActionMoveHeadpose>(AxisVectorFromName(axis)); }},
        {PeripheralActionType::RotateHeadpose,
         MakeTurn<ActionRotateHeadposeX, ActionRotateHeadposeY, ActionRotateHeadposeZ>},
        {PeripheralActionType::ButtonMoveHeadposeNeg,
         [](const std::string& axis) { return std::make_shared<ActionButtonMoveHeadpose>(-AxisVectorFromName(axis)); }},
        {PeripheralActionType::ButtonMoveHeadposePos,
         [](const std::string& axis) { return std::make_shared<ActionButtonMoveHeadpose>(AxisVectorFromName(axis)); }},
        {PeripheralActionType::RotateHeadposeNeg,
         MakeTurn<ActionRotateHeadposeXNeg, ActionRotateHeadposeYNeg, ActionRotateHeadposeZNeg>},
        {PeripheralActionType::RotateHeadposePos,
         MakeTurn<ActionRotateHeadposeXPos, ActionRotateHeadposeYPos, ActionRotateHeadposeZPos>},
    };

    // This type takes no arguments and ignores those given, so it is answered before the count
    // check.
    if (type == PeripheralActionType::ToggleAbsoluteHeadposeMovement) {
        return std::make_shared<ActionToggleAbsoluteHeadposeMovement>();
    }
    const auto make = kByAxis.find(type);
    // The type is looked up before the arguments, so a foreign type is reported as such and not as
    // a wrong argument count.
    if (make == kByAxis.end()) {
        read.NotSupported();
        return nullptr;
    }
    std::string axis;
    if (!read.HasCount(1) || !read.Axis(0, axis)) {
        return nullptr;
    }
    return make->second(axis);
}

}  // namespace qv::sd

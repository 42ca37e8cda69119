// The hand-tracking actions and their factory.
#include <functional>
#include <map>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <peripheralactions/handtrackingactions.h>
#include <peripheralactions/peripheralactioncontext.h>
#include <protoutils/protoutils.h>

#include "actionarguments.h"

namespace qv::sd {
namespace {

// The key pose a hand shows once its control is released.
constexpr int32_t kReleasedKeyPose = 9;

// Drives the hands of a hand-tracking device from peripheral input: a key pose while a control is
// held, and shifts and turns of a hand's center. Changes are made by fetching the current record
// from the device, replacing one part and writing the whole back, so the other parts keep their
// values. Shifts add to the stored position along its own axes, whatever way the hand is turned,
// while turns follow the hand. The factory checks the arguments, then gives the action its hand
// and its direction or key pose.
void MoveCenter(PeripheralActionContext& context, uint8_t hand, const glm::vec3& delta) {
    HandTrackingSparseDevice* device = context.GetHandTrackingDevice();
    if (device == nullptr) {
        return;
    }
    QVTransform center = device->GetHandCenter(hand);
    glm::vec3 position;
    ProtoUtils::ConvertTo(center.position, &position);
    ProtoUtils::ConvertTo(position + delta, &center.position);
    device->SetHandCenter(hand, center);
}

// radians are Euler angles (x pitch, y yaw, z roll) applied in the hand's
// own frame.
void TurnCenter(PeripheralActionContext& context, uint8_t hand, const glm::vec3& radians) {
    HandTrackingSparseDevice* device = context.GetHandTrackingDevice();
    if (device == nullptr) {
        return;
    }
    QVTransform center = device->GetHandCenter(hand);
    glm::quat rotation;
    ProtoUtils::ConvertTo(center.rotation, &rotation);
    // Multiplying on the right makes the new turn act before the existing rotation, so its axes
    // are the hand's. The reverse order would turn about the axes of the surrounding frame.
    ProtoUtils::ConvertTo(rotation * glm::quat(radians), &center.rotation);
    device->SetHandCenter(hand, center);
}

}  // namespace

void ActionHandTracking::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    HandTrackingSparseDevice* device = context.GetHandTrackingDevice();
    HandStateRecord state;
    // The state is read first because the pose is the one field changed here. When the device has
    // no state to give, nothing is written.
    if (device == nullptr || !device->GetHandTrackingState(hand, state)) {
        return;
    }
    // HandKeyPoseFist, for instance, writes 1 on the press and 9 on the release; the pose shown
    // before the press is not restored.
    state.keypose = input.pressed ? keyPose : kReleasedKeyPose;
    device->SetHandTrackingState(hand, state);
}

void ActionMoveHandCenter::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    MoveCenter(context, hand, direction * (input.value * input.rate));
}

void ActionRotateHandCenter::OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) {
    // The product is an angle in radians: value 0.5 at rate 0.2 turns by 0.1, about 5.7 degrees.
    TurnCenter(context, hand, direction * (input.value * input.rate));
}

void ActionButtonMoveHandCenter::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    MoveCenter(context, hand, direction * (input.rate * input.rate));
}

void ActionButtonRotateHandCenter::OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) {
    TurnCenter(context, hand, direction * (input.rate * input.rate));
}

std::shared_ptr<PeripheralAction> HandTrackingActionFactory::CreateAction(const PeripheralActionType& type,
                                                                          const std::vector<std::string>& arguments) {
    const ActionArguments read("qv::sd::HandTrackingActionFactory::CreateAction", __FILE__, type, arguments);
    // The pose value written on the press. HandKeyPoseNoHand has the same 9 as the released pose,
    // so its press and its release write the same state.
    static const std::map<PeripheralActionType, int32_t> kKeyPoses = {
        {PeripheralActionType::HandKeyPoseFinger, 0}, {PeripheralActionType::HandKeyPoseFist, 1},
        {PeripheralActionType::HandKeyPosePinch, 2},  {PeripheralActionType::HandKeyPoseThumb, 3},
        {PeripheralActionType::HandKeyPoseL, 4},      {PeripheralActionType::HandKeyPoseOpenHand, 5},
        {PeripheralActionType::HandKeyPoseOk, 6},     {PeripheralActionType::HandKeyPoseC, 7},
        {PeripheralActionType::HandKeyPoseNoHand, 9},
    };
    using Make = std::function<std::shared_ptr<PeripheralAction>(const glm::vec3& axis, uint8_t hand)>;
    // The Neg and Pos types share one class and differ in the sign of the axis given to it here.
    static const std::map<PeripheralActionType, Make> kByAxis = {
        {PeripheralActionType::MoveHandCenter,
         [](const glm::vec3& axis, uint8_t hand) { return std::make_shared<ActionMoveHandCenter>(axis, hand); }},
        {PeripheralActionType::ButtonMoveHandCenterNeg,
         [](const glm::vec3& axis, uint8_t hand) { return std::make_shared<ActionButtonMoveHandCenter>(-axis, hand); }},
        {PeripheralActionType::ButtonMoveHandCenterPos,
         [](const glm::vec3& axis, uint8_t hand) { return std::make_shared<ActionButtonMoveHandCenter>(axis, hand); }},
        {PeripheralActionType::RotateHandCenter,
         [](const glm::vec3& axis, uint8_t hand) { return std::make_shared<ActionRotateHandCenter>(axis, hand); }},
        {PeripheralActionType::ButtonRotateHandCenterNeg,
         [](const glm::vec3& axis, uint8_t hand) {
             return std::make_shared<ActionButtonRotateHandCenter>(-axis, hand);
         }},
        {PeripheralActionType::ButtonRotateHandCenterPos,
         [](const glm::vec3& axis, uint8_t hand) {
             return std::make_shared<ActionButtonRotateHandCenter>(axis, hand);
         }},
    };

    uint8_t hand = 0;
    if (const auto pose = kKeyPoses.find(type); pose != kKeyPoses.end()) {
        if (!read.HasCount(1) || !read.Hand(0, hand)) {
            return nullptr;
        }
        return std::make_shared<ActionHandTracking>(pose->second, hand);
    }
    if (const auto make = kByAxis.find(type); make != kByAxis.end()) {
        std::string axis;
        // The axis comes first and the hand second, as in {"x", "left"}. Evaluation stops at the
        // first failure, so one refusal leaves one reason.
        if (!read.HasCount(2) || !read.Axis(0, axis) || !read.Hand(1, hand)) {
            return nullptr;
        }
        return make->second(AxisVectorFromName(axis), hand);
    }
    read.NotSupported();
    return nullptr;
}

}  // namespace qv::sd

// The hand-tracking and eye-tracking actions on running devices: key poses,
// hand-centre moves and turns, the fixation point and blinks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>
#include <handtrackingsparsedevice/handtrackingcommandhandler.h>
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <peripheralactions/eyetrackingactions.h>
#include <peripheralactions/handtrackingactions.h>
#include <protoutils/protoutils.h>
#include <utilstestsupport/scopedenvironment.h>

#include "actiontestsupport.h"

namespace qv::sd::test {
namespace {

using Type = PeripheralActionType;

// Runs hand actions as an input component would. SetUp starts a device and puts its raw pointer
// into m_context, Make builds an action, the test reports a button or axis to it, and KeyPose,
// Position and Rotation read the outcome back from the device. Hand 0 is the left, hand 1 the
// right. m_device keeps the pointer in m_context valid until TearDown drops it, so actions may be
// called only before then.
class HandActionTest : public DeviceActionTest<HandTrackingSparseDevice> {
protected:
    void SetUp() override {
        DeviceActionTest::SetUp();
        // The key-point manifest is found in the data directory.
        m_data.emplace("QV_HVX_DATA", QV_SOURCE_DATA_DIR "/");
        // The data directory must be set before this call, since the device needs the manifest
        // once it runs. The handler is a null pointer: these tests send no commands and reach the
        // device through the context.
        StartDevice("HandTrackingSparseDevice.json", std::unique_ptr<HandTrackingCommandHandler>());
        m_context.SetHandTrackingDevice(m_device.get());
    }

    // Uses EXPECT because a fatal gtest assertion returns without a value and so compiles only in
    // void functions.
    std::shared_ptr<PeripheralAction> Make(Type type, const std::vector<std::string>& arguments) {
        std::shared_ptr<PeripheralAction> action = m_factory.CreateAction(type, arguments);
        EXPECT_TRUE(action);
        return action;
    }
    int KeyPose(uint8_t hand) {
        HandStateRecord state;
        EXPECT_TRUE(m_device->GetHandTrackingState(hand, state));
        return state.keypose;
    }
    // The device gives its transform in its own type, so the position is converted to glm before
    // Near can compare it.
    glm::vec3 Position(uint8_t hand) {
        glm::vec3 position;
        ProtoUtils::ConvertTo(m_device->GetHandCenter(hand).position, &position);
        return position;
    }
    glm::quat Rotation(uint8_t hand) {
        glm::quat rotation;
        ProtoUtils::ConvertTo(m_device->GetHandCenter(hand).rotation, &rotation);
        return rotation;
    }

    HandTrackingActionFactory m_factory;
    // Optional, so that SetUp can fill it after the base class is ready. It is destroyed with the
    // fixture, after TearDown has stopped the device.
    std::optional<qv::test::ScopedEnvironmentVariable> m_data;
};

// A key pose lasts as long as its button: the press sets the action's pose and the release sets 9,
// the same value that the no-hand action gives on both press and release.
TEST_F(HandActionTest, KeyPoseIsHeldWhilePressed) {
    HandStateRecord left;
    // Taken before the first action, as the reference for the left hand at the end of the test.
    ASSERT_TRUE(m_device->GetHandTrackingState(0, left));
    // The L in the type names the pose, not the hand. The hand comes from the argument, whose case
    // does not matter: "Right" here and "right" below both reach hand 1.
    std::shared_ptr<PeripheralAction> l = Make(Type::HandKeyPoseL, {"Right"});
    l->OnButton(m_context, {.pressed = true, .index = 0});  // the index is not read
    EXPECT_EQ(KeyPose(1), 4);
    l->OnButton(m_context, {.pressed = false});
    EXPECT_EQ(KeyPose(1), 9);

    std::shared_ptr<PeripheralAction> noHand = Make(Type::HandKeyPoseNoHand, {"right"});
    // The release above already left the pose at 9, so a fist is pressed before each no-hand
    // report. Without it the checks for 9 would pass even if noHand did nothing.
    Make(Type::HandKeyPoseFist, {"right"})->OnButton(m_context, {.pressed = true});
    noHand->OnButton(m_context, {.pressed = true});
    EXPECT_EQ(KeyPose(1), 9);
    Make(Type::HandKeyPoseFist, {"right"})->OnButton(m_context, {.pressed = true});
    noHand->OnButton(m_context, {.pressed = false});
    EXPECT_EQ(KeyPose(1), 9);

    // The rest of the state stays as it was; the other hand is not touched.
    HandStateRecord leftAfter;
    ASSERT_TRUE(m_device->GetHandTrackingState(0, leftAfter));
    EXPECT_EQ(leftAfter.keypose, left.keypose);
    EXPECT_EQ(leftAfter.hand_confidence, left.hand_confidence);
}

// Moves follow the world axes while turns follow the hand's own axes. Each step starts from the
// pose the one before it left, so the order of the calls matters.
TEST_F(HandActionTest, HandCentreMovesAndTurns) {
    // With this tilt the hand's own y axis points along world z, which makes the two frames tell
    // apart.
    const glm::quat tilted = glm::angleAxis(glm::half_pi<float>(), glm::vec3(1, 0, 0));
    std::shared_ptr<TransformDispatcher> right = m_device->GetHandCenterDispatcher(1);
    ASSERT_TRUE(right);
    ASSERT_TRUE(right->SetTransform(glm::vec3(1.0f, 2.0f, 3.0f), tilted));

    // The step is value × rate = 0.5 × 0.2 = 0.1 along world y, so 2.0 becomes 2.1. Along the
    // hand's own y it would have changed z to 3.1 instead.
    Make(Type::MoveHandCenter, {"y", "right"})->OnAxis(m_context, {.value = 0.5f, .rate = 0.2f});
    EXPECT_TRUE(Near(Position(1), {1.0f, 2.1f, 3.0f}, kPoseTolerance));

    // The button step is rate × rate whatever the speed, on every report,
    // released ones included.
    std::shared_ptr<PeripheralAction> back = Make(Type::ButtonMoveHandCenterNeg, {"z", "right"});
    // Each report moves 0.1 × 0.1 = 0.01 down z, from 3 to 2.99 and then 2.98. If the speed of 5
    // counted, the step would be 0.5.
    back->OnButton(m_context, {.pressed = true, .rate = 0.1f, .moveSpeed = 5.0f});
    EXPECT_TRUE(Near(Position(1), {1.0f, 2.1f, 2.99f}, kPoseTolerance));
    back->OnButton(m_context, {.pressed = false, .rate = 0.1f, .moveSpeed = 5.0f});
    EXPECT_TRUE(Near(Position(1), {1.0f, 2.1f, 2.98f}, kPoseTolerance));

    // A quarter turn about the hand's own y axis: on the right of its rotation.
    Make(Type::RotateHandCenter, {"y", "right"})->OnAxis(m_context, {.value = glm::pi<float>(), .rate = 0.5f});
    const glm::quat turned = tilted * glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0));
    EXPECT_TRUE(Near(Rotation(1), turned, kPoseTolerance));
    // Again rate × rate, 0.5 × 0.5 = 0.25 radians, and again on a released report.
    Make(Type::ButtonRotateHandCenterPos, {"x", "right"})->OnButton(m_context, {.pressed = false, .rate = 0.5f});
    EXPECT_TRUE(Near(Rotation(1), turned * glm::angleAxis(0.25f, glm::vec3(1, 0, 0)), kPoseTolerance));
    EXPECT_TRUE(Near(Position(1), {1.0f, 2.1f, 2.98f}, kPoseTolerance));

    // The left hand did not move.
    EXPECT_TRUE(Near(Position(0), glm::vec3(0.0f), kPoseTolerance));
}

// Same flow as the hand fixture, with the fixation point read through its transform dispatcher and
// the blinks through the device.
class EyeActionTest : public DeviceActionTest<EyeTrackingSparseDevice> {
protected:
    void SetUp() override {
        DeviceActionTest::SetUp();
        StartDevice("EyeTrackingSparseDevice.json");
        m_fixation = m_device->GetFixationTransformDispatcher();
        ASSERT_TRUE(m_fixation);
        m_context.SetEyeTrackingDevice(m_device.get());
    }

    std::shared_ptr<PeripheralAction> Make(Type type, const std::vector<std::string>& arguments) {
        std::shared_ptr<PeripheralAction> action = m_factory.CreateAction(type, arguments);
        EXPECT_TRUE(action);
        return action;
    }

    EyeTrackingActionFactory m_factory;
    std::shared_ptr<TransformDispatcher> m_fixation;
};

// The fixation point ignores both its own rotation and the two movement settings, which are
// switched off here to show it.
TEST_F(EyeActionTest, FixationMovesAlongWorldAxesAndResets) {
    m_settings.absoluteHeadposeMovement = false;
    m_settings.absoluteInputControllerMovement = false;
    ASSERT_TRUE(m_fixation->SetTransform(glm::vec3(0.5f, 0.5f, -2.0f),
                                         glm::angleAxis(1.0f, glm::vec3(0, 1, 0))));
    std::shared_ptr<PeripheralAction> down = Make(Type::ButtonMoveEyeFixationNeg, {"y"});
    // Here the speed does count: 2 × 0.5 = 1, so y goes from 0.5 to -0.5. Unlike the hand centre's
    // button, a released report moves nothing.
    down->OnButton(m_context, {.pressed = true, .rate = 0.5f, .moveSpeed = 2.0f});
    EXPECT_TRUE(Near(m_fixation->GetPosition(), {0.5f, -0.5f, -2.0f}, kPoseTolerance));
    down->OnButton(m_context, {.pressed = false, .rate = 0.5f, .moveSpeed = 2.0f});
    EXPECT_TRUE(Near(m_fixation->GetPosition(), {0.5f, -0.5f, -2.0f}, kPoseTolerance));

    // The step is -1 × 0.25 along world x. Along the point's own x axis, turned by 1 radian, z
    // would have changed as well.
    Make(Type::MoveEyeFixation, {"x"})->OnAxis(m_context, {.value = -1.0f, .rate = 0.25f});
    EXPECT_TRUE(Near(m_fixation->GetPosition(), {0.25f, -0.5f, -2.0f}, kPoseTolerance));

    std::shared_ptr<PeripheralAction> reset = Make(Type::ResetEyeFixation, {});
    // The release is sent first, while the point is away from the origin, so a reset on the wrong
    // edge would show.
    reset->OnButton(m_context, {.pressed = false});
    EXPECT_TRUE(Near(m_fixation->GetPosition(), {0.25f, -0.5f, -2.0f}, kPoseTolerance));
    reset->OnButton(m_context, {.pressed = true});
    EXPECT_TRUE(Near(m_fixation->GetPosition(), glm::vec3(0.0f), kPoseTolerance));
}

// The eyes are independent: releasing the right one must leave the left one closed. The eye's name
// is matched without regard to case.
TEST_F(EyeActionTest, BlinkClosesTheNamedEyeWhileHeld) {
    std::shared_ptr<PeripheralAction> right = Make(Type::BlinkEye, {"right"});
    std::shared_ptr<PeripheralAction> left = Make(Type::BlinkEye, {"LEFT"});
    right->OnButton(m_context, {.pressed = true});
    EXPECT_TRUE(m_device->GetRightBlink());
    EXPECT_FALSE(m_device->GetLeftBlink());
    left->OnButton(m_context, {.pressed = true});
    EXPECT_TRUE(m_device->GetLeftBlink());
    right->OnButton(m_context, {.pressed = false});
    EXPECT_FALSE(m_device->GetRightBlink());
    EXPECT_TRUE(m_device->GetLeftBlink());
}

}  // namespace
}  // namespace qv::sd::test

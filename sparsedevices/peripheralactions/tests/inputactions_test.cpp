// The input-controller actions on a running input device: poses, buttons,
// trigger, touches and their pressure, gestures, the movement toggle and the
// controller index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <inputsparsedevice/inputcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>
#include <peripheralactions/inputactions.h>

#include "actiontestsupport.h"

namespace qv::sd::test {
namespace {

using Type = PeripheralActionType;

// Sends reports to input-controller actions and reads poses, buttons, trigger, touches and
// gestures back from the running device. The controller is chosen by the index in each report, not
// by the action, so one action can serve both controllers; a report without an index goes to
// controller 0. Whether a touch's pressure is held is kept in m_context, where the touch, pressure
// and toggle actions share it.
class InputActionTest : public DeviceActionTest<InputSparseDevice> {
protected:
    void SetUp() override {
        DeviceActionTest::SetUp();
        StartDevice("InputSparseDevice.json", std::make_unique<InputCommandHandler>());
        m_context.SetInputDevice(m_device.get());
    }

    // The arguments name the axis, the touch or both, in that order; actions that need neither
    // take the empty default.
    std::shared_ptr<PeripheralAction> Make(Type type, const std::vector<std::string>& arguments = {}) {
        std::shared_ptr<PeripheralAction> action = m_factory.CreateAction(type, arguments);
        EXPECT_TRUE(action);
        return action;
    }
    // x and y are the touch position and z is its force.
    glm::vec3 Touch(uint32_t controller, uint32_t touch) { return m_device->GetInputControllerTouch(controller, touch); }

    InputActionFactory m_factory;
};

// Each case acts on controller 1 and checks that controller 0 keeps its pose, so an ignored index
// would show twice.
TEST_F(InputActionTest, MovesAndTurnsTheIndexedController) {
    const glm::quat turnedLeft = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0));
    std::shared_ptr<TransformDispatcher> first = m_device->GetTransformDispatcher(0);
    std::shared_ptr<TransformDispatcher> second = m_device->GetTransformDispatcher(1);
    ASSERT_TRUE(first && second);
    struct Case {
        const char* name;
        bool absolute;
        // Built together with the table and used for one report. Its inputType decides whether the
        // axis or the button field is sent; the other field stays empty.
        std::shared_ptr<PeripheralAction> action;
        PeripheralAxisInput axis;
        PeripheralButtonInput button;
        glm::vec3 moved;
        // Multiplied on the left of the start orientation. A positive z value turns negatively
        // here, 0.25 × 2 giving -0.5, which is the opposite of the head's z. The Neg button on x
        // turns positively, 0.4 × 0.5 = 0.2, as it does for the head.
        glm::quat turn;  // applied in world space
    };
    const glm::quat none(1, 0, 0, 0);
    const Case cases[] = {
        {"world move", true, Make(Type::MoveInputController, {"x"}), {.value = 2.0f, .rate = 0.5f, .index = 1}, {},
         {1, 0, 0}, none},
        // Turned into the controller's frame, scaled as given.
        {"own-axis move", false, Make(Type::MoveInputController, {"x"}), {.value = 2.0f, .rate = 0.5f, .index = 1},
         {}, {0, 0, -1}, none},
        {"button move", true, Make(Type::ButtonMoveInputControllerNeg, {"y"}), {},
         {.pressed = true, .rate = 0.5f, .moveSpeed = 0.2f, .index = 1}, {0, -0.1f, 0}, none},
        {"released button move", true, Make(Type::ButtonMoveInputControllerPos, {"y"}), {},
         {.pressed = false, .rate = 1.0f, .moveSpeed = 1.0f, .index = 1}, {0, 0, 0}, none},
        {"turn", true, Make(Type::RotateInputController, {"z"}), {.value = 0.25f, .rate = 2.0f, .index = 1}, {},
         {0, 0, 0}, glm::angleAxis(-0.5f, glm::vec3(0, 0, 1))},
        {"button turn", true, Make(Type::ButtonRotateInputControllerNeg, {"x"}), {},
         {.pressed = true, .rate = 0.5f, .rotateSpeed = 0.4f, .index = 1}, {0, 0, 0},
         glm::angleAxis(0.2f, glm::vec3(1, 0, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both poses are set again for every case, so the expected position is just that case's
        // step. With the quarter turn, the controller's own x points along world -Z, which is why
        // the own-axis move of 2 × 0.5 ends at z = -1.
        ASSERT_TRUE(second->SetTransform(glm::vec3(0.0f), turnedLeft));
        ASSERT_TRUE(first->SetTransform(glm::vec3(0.0f), none));
        m_settings.absoluteInputControllerMovement = c.absolute;
        if (c.action->inputType == PeripheralActionInputType::Axis) {
            c.action->OnAxis(m_context, c.axis);
        } else {
            c.action->OnButton(m_context, c.button);
        }
        EXPECT_TRUE(Near(second->GetPosition(), c.moved, kPoseTolerance));
        EXPECT_TRUE(Near(second->GetOrientation(), c.turn * turnedLeft, kPoseTolerance));
        // The other controller stays where it was.
        EXPECT_TRUE(Near(first->GetPosition(), glm::vec3(0.0f), kPoseTolerance));
        EXPECT_TRUE(Near(first->GetOrientation(), none, kPoseTolerance));
    }
}

// Buttons are down exactly while the control is, the trigger takes the axis value unchanged, and a
// reset is only requested by the action and carried out later by the device.
TEST_F(InputActionTest, ButtonsTriggerAndResetFollowTheControl) {
    std::shared_ptr<PeripheralAction> bumper = Make(Type::InputControllerBumper);
    bumper->OnButton(m_context, {.pressed = true, .index = 1});
    EXPECT_TRUE(m_device->GetButtonPressed(1, qv::sd::QVInputControllerButton_Bumper));
    EXPECT_FALSE(m_device->GetButtonPressed(0, qv::sd::QVInputControllerButton_Bumper));
    bumper->OnButton(m_context, {.pressed = false, .index = 1});
    EXPECT_FALSE(m_device->GetButtonPressed(1, qv::sd::QVInputControllerButton_Bumper));
    Make(Type::InputControllerHomeTap)->OnButton(m_context, {.pressed = true});
    EXPECT_TRUE(m_device->GetButtonPressed(0, qv::sd::QVInputControllerButton_HomeTap));

    Make(Type::InputControllerTrigger)->OnAxis(m_context, {.value = 0.3f});
    EXPECT_FLOAT_EQ(m_device->GetInputControllerTrigger(0), 0.3f);
    std::shared_ptr<PeripheralAction> down = Make(Type::InputControllerTriggerDown);
    // The button form knows only the two ends: the press replaces the 0.3 set above with 1, and
    // the release goes to 0, not back to 0.3.
    down->OnButton(m_context, {.pressed = true});
    EXPECT_EQ(m_device->GetInputControllerTrigger(0), 1.0f);
    down->OnButton(m_context, {.pressed = false});
    EXPECT_EQ(m_device->GetInputControllerTrigger(0), 0.0f);

    // A reset is carried out by the device's next pass; a released report asks
    // for none.
    std::atomic<int> resets{0};
    ASSERT_TRUE(m_device->AddResetRequestedCallback(1, [&resets](uint32_t) { ++resets; }));
    std::shared_ptr<PeripheralAction> reset = Make(Type::ResetInputControllerTransform);
    reset->OnButton(m_context, {.pressed = false, .index = 1});
    // Nothing signals that a reset did not happen, so the test lets passes go by before it checks
    // for 0. Checking at once would succeed even if a reset were pending.
    m_runner.WaitPasses(2);
    EXPECT_EQ(resets.load(), 0);
    reset->OnButton(m_context, {.pressed = true, .index = 1});
    // Polls, because the action returns before the pass that performs the reset.
    EXPECT_TRUE(WaitFor([&resets] { return resets.load() == 1; }));
}

// A touch report sets one coordinate from the axis value and then the force from the resulting
// position: none at the centre, the controller's configured pressure elsewhere.
TEST_F(InputActionTest, TouchAppliesTheDeadZoneAndTheConfiguredPressure) {
    m_configuration.SetFloat("TouchPressure0", 0.7f);
    std::shared_ptr<PeripheralAction> touchX = Make(Type::InputControllerTouch, {"x", "0"});
    struct Case {
        float value;
        float scale;
        float x;
        float force;  // "TouchPressure0" once the touch is away from the centre
    };
    // The results fit a dead zone of 0.2 with the rest stretched back to full range: (0.6 - 0.2) /
    // 0.8 = 0.5, while 1 stays 1 and -0.2, on the edge, gives 0. The scale comes after that, 0.5 ×
    // 0.5 = 0.25; scaling 0.6 first would have given 0.125. The force is not scaled. The last case
    // returns the touch to the centre, which the check of touch 0 further down relies on.
    const Case cases[] = {
        {0.1f, 1.0f, 0.0f, 0.0f}, {0.6f, 1.0f, 0.5f, 0.7f}, {-0.6f, 1.0f, -0.5f, 0.7f},
        {1.0f, 1.0f, 1.0f, 0.7f}, {0.6f, 0.5f, 0.25f, 0.7f}, {-0.2f, 1.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        touchX->OnAxis(m_context, {.value = c.value, .scale = c.scale});
        EXPECT_TRUE(Near(Touch(0, 0), {c.x, 0.0f, c.force}, kPoseTolerance));
    }
    // Controller 1 has no setting: full pressure. Its touch 1's y moves; the
    // axis named "z" changes no coordinate but still sets the force.
    Make(Type::InputControllerTouch, {"Y", "1"})->OnAxis(m_context, {.value = -1.0f, .index = 1});
    EXPECT_TRUE(Near(Touch(1, 1), {0.0f, -1.0f, 1.0f}, kPoseTolerance));
    // Touch 1 of controller 0 is still at the centre, so the force set here is 0 and not 0.7,
    // although the axis value of 0.9 is well outside the dead zone.
    Make(Type::InputControllerTouch, {"z", "1"})->OnAxis(m_context, {.value = 0.9f});
    EXPECT_TRUE(Near(Touch(0, 1), {0.0f, 0.0f, 0.0f}, kPoseTolerance));
    EXPECT_TRUE(Near(Touch(0, 0), {0.0f, 0.0f, 0.0f}, kPoseTolerance));
}

// Follows one touch through the actions that share its held flag. While the flag is set, the touch
// action must not drop the force at the centre; once it is cleared, force depends on position
// again. No pressure is configured in this test, so full force is 1.
TEST_F(InputActionTest, HeldPressureIsKeptByTheTouchUntilReleased) {
    std::shared_ptr<PeripheralAction> touch = Make(Type::InputControllerTouch, {"y", "1"});
    std::shared_ptr<PeripheralAction> toggle = Make(Type::InputControllerTouchPressureToggle, {"1"});
    toggle->OnButton(m_context, {.pressed = true});
    EXPECT_TRUE(m_context.GetTouchPressureHeld(0, 1));
    // At the centre the force would normally be 0; the hold keeps it at 1.
    touch->OnAxis(m_context, {.value = 0.0f});
    EXPECT_TRUE(Near(Touch(0, 1), {0.0f, 0.0f, 1.0f}, kPoseTolerance));
    touch->OnAxis(m_context, {.value = 0.6f});
    EXPECT_TRUE(Near(Touch(0, 1), {0.0f, 0.5f, 1.0f}, kPoseTolerance));

    // Letting go removes the force at once but leaves the position at 0.5. The next touch report
    // away from the centre brings the force back, as the lines below show.
    toggle->OnButton(m_context, {.pressed = false});
    EXPECT_FALSE(m_context.GetTouchPressureHeld(0, 1));
    EXPECT_TRUE(Near(Touch(0, 1), {0.0f, 0.5f, 0.0f}, kPoseTolerance));
    touch->OnAxis(m_context, {.value = 0.6f});
    EXPECT_TRUE(Near(Touch(0, 1), {0.0f, 0.5f, 1.0f}, kPoseTolerance));
    touch->OnAxis(m_context, {.value = 0.0f});
    EXPECT_TRUE(Near(Touch(0, 1), {0.0f, 0.0f, 0.0f}, kPoseTolerance));

    // The pressure axis maps -1..1 to 0..1 and holds the touch while not 0; a
    // negative rate turns the force negative, which the device clamps to 0
    // while the touch stays held.
    std::shared_ptr<PeripheralAction> pressure = Make(Type::InputControllerTouchPressure, {"1"});
    struct Case {
        float value;
        float rate;
        float force;
        // Decided by the force before the device clamps it. The last two cases both read back as
        // 0, but only the true 0 lets the touch go; the negative force still holds it.
        bool held;
    };
    const Case cases[] = {{1.0f, 1.0f, 1.0f, true}, {0.0f, 0.5f, 0.5f, true}, {-1.0f, 1.0f, 0.0f, false},
                          {1.0f, -1.0f, 0.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        pressure->OnAxis(m_context, {.value = c.value, .rate = c.rate});
        EXPECT_FLOAT_EQ(Touch(0, 1).z, c.force);
        EXPECT_EQ(m_context.GetTouchPressureHeld(0, 1), c.held);
    }
}

// The state depends on the reports before it: a first press starts the gesture, a repeated press
// continues it and the release ends it. The type stays 3 even in the End state.
TEST_F(InputActionTest, GesturesStartContinueAndEnd) {
    std::shared_ptr<PeripheralAction> gesture = Make(Type::InputControllerGesture3);
    const int expected[] = {qv::sd::QVInputControllerTouchpadGestureState_Start,
                            qv::sd::QVInputControllerTouchpadGestureState_Continue,
                            qv::sd::QVInputControllerTouchpadGestureState_End};
    const bool pressed[] = {true, true, false};
    for (int i = 0; i < 3; ++i) {
        gesture->OnButton(m_context, {.pressed = pressed[i], .index = 1});
        const InputControllerState state = m_device->GetInputState(1);
        EXPECT_EQ(state.gestureState, expected[i]) << i;
        EXPECT_EQ(state.gesture.type, 3);
    }
    // Another gesture while one runs starts anew.
    gesture->OnButton(m_context, {.pressed = true, .index = 1});
    Make(Type::InputControllerGesture10)->OnButton(m_context, {.pressed = true, .index = 1});
    EXPECT_EQ(m_device->GetInputState(1).gestureState, qv::sd::QVInputControllerTouchpadGestureState_Start);
    EXPECT_EQ(m_device->GetInputState(1).gesture.type, 10);
}

// Asks on the change to released, where the head-pose toggle asks on the press.
TEST_F(InputActionTest, ToggleAsksOnRelease) {
    std::shared_ptr<PeripheralAction> toggle = Make(Type::ToggleAbsoluteInputControllerMovement);
    std::vector<bool> asked;
    // The very first report asks although no press came before it, since a new action does not
    // count as released yet. The second release repeats the state and asks for nothing; the last
    // one follows a press and asks again.
    for (bool pressed : {false, false, true, true, false}) {
        toggle->OnButton(m_context, {.pressed = pressed});
        asked.push_back(m_context.TakeToggleAbsoluteInputControllerMovementRequest());
    }
    // The extra parentheses keep the commas in the braces from being read as macro arguments.
    EXPECT_EQ(asked, (std::vector<bool>{true, false, false, false, true}));
    EXPECT_FALSE(m_context.TakeToggleAbsoluteHeadposeMovementRequest());
}

// Controller 2 reaches the device, which refuses it with its message; no
// controller changes.
TEST_F(InputActionTest, AControllerIndexOutOfRangeChangesNothing) {
    // Copies taken before any action runs, so later writes by the device cannot change the
    // reference values.
    const InputControllerState before[] = {m_device->GetInputState(0), m_device->GetInputState(1)};
    const QVTransform posesBefore[] = {m_device->GetTransformDispatcher(0)->GetTransform(),
                                       m_device->GetTransformDispatcher(1)->GetTransform()};
    struct Case {
        Type type;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {Type::MoveInputController, {"x"}},  {Type::RotateInputController, {"y"}},
        {Type::InputControllerBumper, {}},   {Type::InputControllerTrigger, {}},
        {Type::InputControllerTriggerDown, {}}, {Type::InputControllerTouch, {"x", "0"}},
        {Type::InputControllerTouchPressure, {"0"}}, {Type::InputControllerTouchPressureToggle, {"1"}},
        {Type::InputControllerGesture1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Emptied for every case, so the message found below must come from this action and not
        // from an earlier one.
        ClearLog();
        std::shared_ptr<PeripheralAction> action = Make(c.type, c.arguments);
        // Both kinds of report are sent, so the table need not say which one an action listens to.
        // The values are chosen to have an effect if they landed: a press, and 0.9, which is
        // outside the touch dead zone.
        action->OnButton(m_context, {.pressed = true, .index = 2});
        action->OnAxis(m_context, {.value = 0.9f, .index = 2});
        EXPECT_TRUE(HasLogged("Invalid controller ID 2", kLogError));
    }
    for (uint32_t id = 0; id < 2; ++id) {
        SCOPED_TRACE(id);
        const InputControllerState after = m_device->GetInputState(id);
        // Compared exactly and not with Near: a refused report must write nothing, so even a
        // rounding difference would be a change.
        EXPECT_EQ(after.trigger, before[id].trigger);
        EXPECT_TRUE(std::equal(std::begin(after.buttons), std::end(after.buttons), std::begin(before[id].buttons)));
        for (int touch = 0; touch < 2; ++touch) {
            EXPECT_EQ(after.touches[touch].z, before[id].touches[touch].z);
            EXPECT_EQ(after.touches[touch].x, before[id].touches[touch].x);
        }
        EXPECT_EQ(after.gestureState, before[id].gestureState);
        EXPECT_EQ(after.gesture.type, before[id].gesture.type);
        const QVTransform pose = m_device->GetTransformDispatcher(id)->GetTransform();
        EXPECT_EQ(pose.position.x, posesBefore[id].position.x);
        EXPECT_EQ(pose.position.y, posesBefore[id].position.y);
        EXPECT_EQ(pose.rotation.w, posesBefore[id].rotation.w);
        EXPECT_EQ(pose.rotation.y, posesBefore[id].rotation.y);
    }
    // The hold lives in the context and not in the device, so the device's refusal alone does not
    // cover it. The touch-pressure case above aimed at exactly this controller and touch.
    EXPECT_FALSE(m_context.GetTouchPressureHeld(2, 0));
}

}  // namespace
}  // namespace qv::sd::test

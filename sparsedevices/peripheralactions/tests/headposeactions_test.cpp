// The head-pose actions on a running head-pose device: moves along world and
// head axes, turns, the button-driven velocity and the movement toggle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <headposesparsedevice/headposesparsedevice.h>
#include <peripheralactions/headposeactions.h>

#include "actiontestsupport.h"

namespace qv::sd::test {
namespace {

using Type = PeripheralActionType;

// The world's up axis, about which a level head turns for "y".
const glm::vec3 kUp{0.0f, 1.0f, 0.0f};

// Drives head-pose actions on a running device and reads the result in one of two places. Moves
// and turns change the device's head transform, seen through m_head, while the button-driven move
// changes only the velocity kept in m_context. The movement toggle leaves a request in m_context
// for its owner to take. m_settings can be changed between reports, and the next report follows
// the new value.
class HeadposeActionTest : public DeviceActionTest<HeadposeSparseDevice> {
protected:
    void SetUp() override {
        DeviceActionTest::SetUp();
        StartDevice("HeadposeSparseDevice.json");
        m_head = m_device->GetHeadTransformDispatcher();
        ASSERT_TRUE(m_head);
        m_context.SetHeadposeDevice(m_device.get());
    }

    std::shared_ptr<PeripheralAction> Make(Type type, const std::string& axis) {
        std::shared_ptr<PeripheralAction> action = m_factory.CreateAction(type, {axis});
        EXPECT_TRUE(action);
        return action;
    }
    // Puts the head back at the origin, so that each table case is measured from zero and does not
    // depend on the one before it.
    void Place(const glm::quat& orientation) {
        ASSERT_TRUE(m_head->SetTransform(glm::vec3(0.0f), orientation));
    }

    HeadposeActionFactory m_factory;
    std::shared_ptr<TransformDispatcher> m_head;
};

// A move is value × rate along one axis, taken from the world when absoluteHeadposeMovement is on
// and from the head's orientation when it is off. The orientation itself must not change.
TEST_F(HeadposeActionTest, MovesAlongWorldAxesOrTheHeadsOwn) {
    const glm::quat turnedLeft = glm::angleAxis(glm::half_pi<float>(), kUp);
    struct Case {
        const char* name;
        bool absolute;
        glm::quat orientation;
        std::string axis;
        float value;
        float rate;
        // Expected position, which equals the step because Place starts at the origin. In the last
        // case the head's own z points along world +X after the turn, so -0.5 × 1 gives x = -0.5.
        glm::vec3 moved;
    };
    const Case cases[] = {
        {"world axes", true, glm::quat(1, 0, 0, 0), "z", 2.0f, 0.5f, {0, 0, 1}},
        {"world axes ignore the head's turn", true, turnedLeft, "x", 1.0f, 1.0f, {1, 0, 0}},
        // The head's own X axis points along world -Z after a quarter turn left.
        {"head axes", false, turnedLeft, "x", 1.0f, 1.0f, {0, 0, -1}},
        {"head axes, negative value", false, turnedLeft, "z", -0.5f, 1.0f, {-0.5f, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(c.orientation);
        m_settings.absoluteHeadposeMovement = c.absolute;
        Make(Type::MoveHeadpose, c.axis)->OnAxis(m_context, {.value = c.value, .rate = c.rate});
        EXPECT_TRUE(Near(m_head->GetPosition(), c.moved, kPoseTolerance));
        EXPECT_TRUE(Near(m_head->GetOrientation(), c.orientation, kPoseTolerance));
    }
}

// Turns about the head's X and Z axes and, while the head is level, about the
// world's up axis; a head rolled far enough turns about its own Y axis.
TEST_F(HeadposeActionTest, TurnsAboutTheRightAxisWithTheRightSign) {
    const float quarter = glm::half_pi<float>();
    // Turned and then pitched about its own X axis. That leaves the X axis horizontal, so the head
    // still counts as level although its own Y axis is not vertical.
    const glm::quat level = glm::angleAxis(0.6f, kUp) * glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
    const glm::quat rolled = glm::angleAxis(0.5f, glm::vec3(0, 0, 1));
    // A roll of 0.005 is small enough to count as level, yet turning by 0.4 about the head's own Y
    // instead would change a quaternion component by about 0.001, far above kPoseTolerance.
    const glm::quat almostLevel = glm::angleAxis(0.005f, glm::vec3(0, 0, 1));
    struct Case {
        const char* name;
        Type type;
        std::string axis;
        glm::quat start;
        bool button;
        float amount;  // value × rate, or rotateSpeed × rate of a button
        // The axis in world space. For a turn about the head's own axis it is the start
        // orientation applied to that axis, which gives the same result as multiplying the local
        // turn on the right.
        glm::vec3 worldAxis;
        // Carries the sign rule: a positive amount turns negatively about X and Y but positively
        // about Z. Pos buttons follow the axis input and Neg buttons reverse it.
        float angle;
    };
    const Case cases[] = {
        {"X axis", Type::RotateHeadpose, "x", glm::quat(1, 0, 0, 0), false, quarter, {1, 0, 0}, -quarter},
        {"X axis of a turned head", Type::RotateHeadpose, "X", level, false, 0.3f, level * glm::vec3(1, 0, 0), -0.3f},
        {"Z axis", Type::RotateHeadpose, "z", glm::quat(1, 0, 0, 0), false, quarter, {0, 0, 1}, quarter},
        {"Y level", Type::RotateHeadpose, "y", level, false, quarter, kUp, -quarter},
        {"Y within tolerance", Type::RotateHeadpose, "y", almostLevel, false, 0.4f, kUp, -0.4f},
        {"Y rolled", Type::RotateHeadpose, "y", rolled, false, quarter, rolled * kUp, -quarter},
        {"zero", Type::RotateHeadpose, "x", level, false, 0.0f, {1, 0, 0}, 0.0f},
        {"X Neg button", Type::RotateHeadposeNeg, "x", glm::quat(1, 0, 0, 0), true, 0.2f, {1, 0, 0}, 0.2f},
        {"X Pos button", Type::RotateHeadposePos, "x", glm::quat(1, 0, 0, 0), true, 0.2f, {1, 0, 0}, -0.2f},
        {"Y Pos button", Type::RotateHeadposePos, "y", glm::quat(1, 0, 0, 0), true, 0.2f, kUp, -0.2f},
        {"Z Neg button", Type::RotateHeadposeNeg, "z", glm::quat(1, 0, 0, 0), true, 0.2f, {0, 0, 1}, -0.2f},
        {"Z Pos button", Type::RotateHeadposePos, "z", glm::quat(1, 0, 0, 0), true, 0.2f, {0, 0, 1}, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(c.start);
        std::shared_ptr<PeripheralAction> action = Make(c.type, c.axis);
        if (c.button) {
            // Divided by the rate so that the action's own multiplication restores the amount: 0.2
            // / 0.5 = 0.4 as speed, and 0.4 × 0.5 = 0.2 radians. A rate other than 1 also shows
            // that the rate is applied.
            action->OnButton(m_context, {.pressed = true, .rate = 0.5f, .rotateSpeed = c.amount / 0.5f});
        } else {
            action->OnAxis(m_context, {.value = c.amount * 2.0f, .rate = 0.5f});
        }
        // A world-space turn: applied on the left of the head's orientation.
        EXPECT_TRUE(Near(m_head->GetOrientation(), glm::angleAxis(c.angle, c.worldAxis) * c.start, kPoseTolerance));
        EXPECT_TRUE(Near(m_head->GetPosition(), glm::vec3(0.0f), kPoseTolerance));
    }
    // A released button turns nothing.
    Place(level);
    // The speed and rate would give a full radian if the release were treated as a press.
    Make(Type::RotateHeadposePos, "y")->OnButton(m_context, {.pressed = false, .rate = 1.0f, .rotateSpeed = 1.0f});
    EXPECT_TRUE(Near(m_head->GetOrientation(), level, kPoseTolerance));
}

TEST_F(HeadposeActionTest, ButtonMoveAcceleratesTheVelocityUpToItsLimitAndStopsOnRelease) {
    std::shared_ptr<PeripheralAction> right = Make(Type::ButtonMoveHeadposePos, "x");
    // Nonzero y and z show that the x button changes only its own component, both while held and
    // on release.
    m_context.SetHeadposeVelocity({0.0f, 0.05f, -0.02f});
    const PeripheralButtonInput held{.pressed = true, .rate = 1.0f, .moveSpeed = 1.0f};
    // No acceleration is configured yet, so the default applies and each report adds 0.015. Six
    // reports reach 0.09; the seventh would give 0.105 and is held at 0.1, where the eighth stays.
    const float expected[] = {0.015f, 0.03f, 0.045f, 0.06f, 0.075f, 0.09f, 0.1f, 0.1f};
    for (float x : expected) {
        right->OnButton(m_context, held);
        EXPECT_NEAR(m_context.GetHeadposeVelocity().x, x, 1e-6f);
    }
    // The other components stay within the same limit.
    EXPECT_TRUE(Near(m_context.GetHeadposeVelocity(), {0.1f, 0.05f, -0.02f}, kPoseTolerance));
    // Release sets x straight to 0 with no slowing down.
    right->OnButton(m_context, {.pressed = false});
    EXPECT_TRUE(Near(m_context.GetHeadposeVelocity(), {0.0f, 0.05f, -0.02f}, kPoseTolerance));
    // The head itself does not move.
    EXPECT_TRUE(Near(m_head->GetPosition(), glm::vec3(0.0f), kPoseTolerance));

    // The acceleration is read from the configuration; the Neg form
    // accelerates the other way.
    m_configuration.SetFloat("HeadposeAcceleration", 0.5f);
    // Starting from y = 0.05, this single report takes 0.1 away and ends at -0.05, crossing zero
    // without stopping there.
    Make(Type::ButtonMoveHeadposeNeg, "y")->OnButton(m_context, {.pressed = true, .rate = 2.0f, .moveSpeed = 1.0f});
    EXPECT_TRUE(Near(m_context.GetHeadposeVelocity(), {0.0f, -0.05f, -0.02f}, kPoseTolerance));
}

// The action remembers the last button state, so one object must receive the whole sequence. Only
// a change to pressed asks.
TEST_F(HeadposeActionTest, ToggleAsksOncePerPress) {
    std::shared_ptr<PeripheralAction> toggle = m_factory.CreateAction(Type::ToggleAbsoluteHeadposeMovement, {});
    ASSERT_TRUE(toggle);
    int requests = 0;
    for (bool pressed : {true, true, false, true, false}) {
        toggle->OnButton(m_context, {.pressed = pressed});
        // Taking a request also clears it. The first and fourth reports ask, and the repeated
        // press in second place does not, which makes 2.
        requests += m_context.TakeToggleAbsoluteHeadposeMovementRequest() ? 1 : 0;
    }
    EXPECT_EQ(requests, 2);
    EXPECT_FALSE(m_context.TakeToggleAbsoluteInputControllerMovementRequest());
}

}  // namespace
}  // namespace qv::sd::test

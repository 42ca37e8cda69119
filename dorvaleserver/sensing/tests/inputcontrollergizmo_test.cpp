// The input controller gizmo: its model, tint and settings, the placement in
// front of the head on a controller reset, moves of the controller by the
// scene commands, and its reset callbacks once the gizmo is gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <inputsparsedevice/inputcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>
#include <utils/mathutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/headposegizmo.h>
#include <dorvalesensing/gizmos/inputcontrollergizmo.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalesensing/trackers/inputcontrollertracker.h>

#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

// Gives each test a fresh device, scene and settings. Tests that need a head call AddHead
// themselves, since several depend on when the head appears.
class InputControllerGizmoTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR, 1);
        m_state.SetString("InputControllerGizmoControlModel", "models/gizmos/controller.obj");
        m_state.SetBool("InputControllerGizmoEnabled", true);
        m_state.SetFloatList("InputController0Color", {0.0f, 0.0f, 1.0f});
        m_state.SetFloatList("InputController1Color", {1.0f, 0.0f, 0.0f});
        // Offsets from the head: controller 0 sits to the left and controller 1 to the right, both
        // below and ahead, as ahead is -z.
        m_state.SetFloatList("InputController0StartingPosition", {-0.2f, -0.3f, -0.4f});
        m_state.SetFloatList("InputController1StartingPosition", {0.2f, -0.3f, -0.4f});
        // Only controller 1 gets a starting rotation, so the two controllers cover placement with
        // and without one.
        m_state.SetFloatList("InputController1StartingRotation", {0.0f, 90.0f, 0.0f});
        m_scene.SetConfigurationState(&m_state);
    }
    void TearDown() override {
        // Detaches the settings while both objects are alive. m_state is also declared before
        // m_scene, so it is destroyed after it.
        m_scene.SetConfigurationState(nullptr);
        unsetenv("QV_HVX_DATA");
    }

    std::shared_ptr<InputControllerGizmo> MakeGizmo(uint32_t index) {
        auto tracker =
            std::make_shared<InputControllerTracker>(m_device->GetTransformDispatcher(index), nullptr);
        // There is one slot per controller, so index must be 0 or 1. A second gizmo for the same
        // index replaces the fixture's reference to the first one's tracker.
        m_trackers[index] = tracker;
        auto gizmo = std::make_shared<InputControllerGizmo>(&m_scene, Uuid());
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
        // functions.
        EXPECT_TRUE(gizmo->InitGizmo(tracker, m_device, index));
        return gizmo;
    }

    // The head-pose gizmo of the scene, at (0, 1.6, 1) turned a quarter to
    // the left, which is its own starting pose; one update has seen it there.
    void AddHead() {
        m_head = std::make_shared<HeadposeGizmo>(&m_scene, Uuid());
        // The controller gizmo is not given the head directly, so the head has to be in the scene.
        // A failed ASSERT leaves only this helper, and the calling test would go on.
        ASSERT_TRUE(m_scene.AddGizmo(m_head));
        m_head->SetStartingPosition(kHeadPosition);
        m_head->SetStartingRotation(kHeadDegrees);
        m_head->SetLocalTransform(kHeadPosition, QuatFromEulerDegrees(kHeadDegrees));
        // Being at the starting pose is noted by the head's own update, so setting the transform
        // is not enough.
        m_head->UpdateGizmo(16);
        ASSERT_TRUE(m_head->IsAtStartingPose());
    }

    // The angles are Euler degrees; tests that compute a pose turn them into a quaternion first.
    const glm::vec3 kHeadPosition{0.0f, 1.6f, 1.0f};
    const glm::vec3 kHeadDegrees{0.0f, 90.0f, 0.0f};

    cfg::ConfigurationState m_state;
    qv::test::SensedScene m_scene;
    // Declared before m_trackers and so destroyed after them, as the trackers are built on this
    // device's dispatchers.
    std::shared_ptr<sd::InputSparseDevice> m_device =
        std::make_shared<sd::InputSparseDevice>(std::make_unique<sd::InputCommandHandler>());
    std::shared_ptr<InputControllerTracker> m_trackers[2];
    std::shared_ptr<HeadposeGizmo> m_head;
};

// Each gizmo needs its own material: with a shared one, tinting the second controller would
// recolour the first.
TEST_F(InputControllerGizmoTest, TintsItsOwnCopyOfThePrimaryMaterialInItsControllersColour) {
    auto first = MakeGizmo(0);
    auto second = MakeGizmo(1);
    EXPECT_EQ(second->GetName(), "InputControllerGizmo1");
    EXPECT_EQ(second->GetNodeType(), NodeType::InputControllerGizmo);
    EXPECT_TRUE(second->GetRenderInDeviceView());
    ASSERT_TRUE(second->GetTintableMaterial());
    ASSERT_TRUE(first->GetTintableMaterial());
    EXPECT_NE(first->GetTintableMaterial(), second->GetTintableMaterial());
    EXPECT_EQ(second->GetTintableMaterial()->GetName(), "InputControllerGizmo1 Tintable Primary Material");
    // The tinted copy has to replace the model's own entry, or the colour would change without
    // being drawn. No index is set here, so slot 0 is expected.
    EXPECT_EQ(second->GetModel()->GetMaterials()[0], second->GetTintableMaterial());

    // The tint is applied by the update, so the colours are checked only after both gizmos have
    // had one.
    first->UpdateGizmo(16);
    second->UpdateGizmo(16);
    // The setting has three numbers and the material four: the alpha is filled in as 1.
    EXPECT_EQ(second->GetTintableMaterial()->GetDiffuse(), glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(first->GetTintableMaterial()->GetDiffuse(), glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
    // A colour change shows at the next update.
    m_state.SetFloatList("InputController1Color", {0.0f, 1.0f, 0.0f});
    second->UpdateGizmo(16);
    EXPECT_EQ(second->GetTintableMaterial()->GetDiffuse(), glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));

    // A second gizmo of the same name reuses the registered material.
    auto again = MakeGizmo(1);
    // The same pointer, so the material is found by its name and not copied again.
    EXPECT_EQ(again->GetTintableMaterial(), second->GetTintableMaterial());
}

// Tries one index past the end and one below zero, as each needs its own bound check.
TEST_F(InputControllerGizmoTest, APrimaryMaterialIndexOutOfRangeBecomesZeroAndIsWrittenBack) {
    for (const int64_t index : {5, -1}) {
        m_state.SetInt("InputControllerGizmoPrimaryMaterialIndex", static_cast<int32_t>(index));
        auto gizmo = MakeGizmo(0);
        EXPECT_EQ(gizmo->GetPrimaryMaterialIndex(), 0);
        // Read from the settings and not from the gizmo, which shows that the corrected value
        // replaced the bad one there.
        EXPECT_EQ(m_state.GetValueOrDefault("InputControllerGizmoPrimaryMaterialIndex").int_value(), 0);
        EXPECT_EQ(gizmo->GetModel()->GetMaterials()[0], gizmo->GetTintableMaterial());
    }
}

TEST_F(InputControllerGizmoTest, HeadposeFollowIsWrittenForItsOwnControllerOnly) {
    auto gizmo = MakeGizmo(0);
    // Writing false first shows that the setting is created even for a value that looks like the
    // default.
    gizmo->SetHeadposeFollow(false);
    EXPECT_TRUE(m_state.GetValueOrDefault("InputController0HeadposeFollow").has_bool_value());
    gizmo->SetHeadposeFollow(true);
    EXPECT_TRUE(gizmo->GetHeadposeFollow());
    EXPECT_TRUE(m_state.GetValueOrDefault("InputController0HeadposeFollow").bool_value());
    // The fixture sets no follow value for controller 1, so one found here could only come from
    // this gizmo writing to the wrong controller.
    EXPECT_FALSE(m_state.GetValueOrDefault("InputController1HeadposeFollow").has_bool_value());
}

// Without a head the placement waits; once there is one the next update puts
// the controller at head + turn(starting position), turned by head × start.
// A later reset of that controller places it again, absolutely.
TEST_F(InputControllerGizmoTest, PlacesTheControllerInFrontOfTheHeadOnEveryReset) {
    auto gizmo = MakeGizmo(1);
    // InitGizmo ran before any head was in the scene, so there was nothing to place the controller
    // against.
    EXPECT_TRUE(gizmo->IsStartingPosePending());
    AddHead();
    EXPECT_TRUE(gizmo->UpdateGizmo(16));
    EXPECT_FALSE(gizmo->IsStartingPosePending());
    std::shared_ptr<TransformDispatcher> dispatcher = m_device->GetTransformDispatcher(1);
    const glm::quat head = QuatFromEulerDegrees(glm::vec3(0.0f, 90.0f, 0.0f));
    // The quarter turn takes (x, y, z) to (z, y, -x), so the offset (0.2, -0.3, -0.4) becomes
    // (-0.4, -0.3, -0.2) and the controller ends at (-0.4, 1.3, 0.8).
    const glm::vec3 placed = glm::vec3(0.0f, 1.6f, 1.0f) + head * glm::vec3(0.2f, -0.3f, -0.4f);
    EXPECT_TRUE(Near(dispatcher->GetPosition(), placed));
    // Two quarter turns about y make a half turn, so a placement that used only one of them would
    // be 90 degrees off.
    const glm::quat turned = head * QuatFromEulerDegrees(glm::vec3(0.0f, 90.0f, 0.0f));
    EXPECT_NEAR(std::abs(glm::dot(dispatcher->GetOrientation(), turned)), 1.0f, 1e-4f);

    // Moved away first, so the next check cannot pass merely because the controller never left its
    // place.
    dispatcher->MovePosition(glm::vec3(5.0f, 0.0f, 0.0f));
    // The reset asks for (9, 9, 9), yet the starting pose must win: the gizmo's placement has the
    // last word over the pose given here.
    m_device->OnInputControllerReset(1, glm::vec3(9.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(Near(dispatcher->GetPosition(), placed));
    // A reset of the other controller does not move this one.
    dispatcher->MovePosition(glm::vec3(1.0f, 0.0f, 0.0f));
    // This gizmo belongs to controller 1, so a call for controller 0 must be ignored and the 1 m
    // move has to stay.
    gizmo->PlaceAtStartingPose(0);
    EXPECT_TRUE(Near(dispatcher->GetPosition(), placed + glm::vec3(1.0f, 0.0f, 0.0f)));
}

// The first placement waits until the head has stood at its own starting
// pose; the head's settings alone do not count.
TEST_F(InputControllerGizmoTest, TheFirstPlacementWaitsForTheHeadToReachItsStartingPose) {
    auto gizmo = MakeGizmo(0);
    m_head = std::make_shared<HeadposeGizmo>(&m_scene, Uuid());
    ASSERT_TRUE(m_scene.AddGizmo(m_head));
    m_head->SetStartingPosition(kHeadPosition);
    // The head is 5 m to the side and its update sees it there, so the head exists but has not yet
    // stood at its start.
    m_head->SetLocalTransform(glm::vec3(5.0f, 0.0f, 0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    m_head->UpdateGizmo(16);
    gizmo->UpdateGizmo(16);
    EXPECT_TRUE(gizmo->IsStartingPosePending());

    m_head->SetLocalPosition(kHeadPosition);
    gizmo->UpdateGizmo(16);
    EXPECT_TRUE(gizmo->IsStartingPosePending()) << "the head has not been seen there yet";
    // The order matters: the head's update notes the arrival, and the controller's update after it
    // can then place the controller.
    m_head->UpdateGizmo(16);
    gizmo->UpdateGizmo(16);
    EXPECT_FALSE(gizmo->IsStartingPosePending());
    // This head is not turned, so the offset is simply added: (0, 1.6, 1) + (-0.2, -0.3, -0.4) =
    // (-0.2, 1.3, 0.6).
    EXPECT_TRUE(
        Near(m_device->GetTransformDispatcher(0)->GetPosition(), kHeadPosition + glm::vec3(-0.2f, -0.3f, -0.4f)));
}

// Setters called while the gizmo is marked as manipulated must move the controller directly; no
// update runs in this test.
TEST_F(InputControllerGizmoTest, SceneCommandMovesReachTheControllerOnlyWhenTheyChangeSomething) {
    AddHead();
    auto gizmo = MakeGizmo(0);
    std::shared_ptr<TransformDispatcher> dispatcher = m_device->GetTransformDispatcher(0);
    // Read after the gizmo is made, so that a placement done during its set-up would already be
    // included.
    const glm::vec3 start = dispatcher->GetPosition();
    gizmo->SetManipulated(true);
    // Writes the gizmo's own position back to it, the case that changes nothing and must leave the
    // controller where it is.
    gizmo->SetLocalPosition(gizmo->GetLocalPosition());
    EXPECT_TRUE(Near(dispatcher->GetPosition(), start));
    gizmo->SetLocalPosition(start + glm::vec3(0.0f, 0.5f, 0.0f));
    EXPECT_TRUE(Near(dispatcher->GetPosition(), start + glm::vec3(0.0f, 0.5f, 0.0f)));
    const glm::quat target = QuatFromEulerDegrees(glm::vec3(30.0f, 0.0f, 0.0f));
    gizmo->SetLocalRotation(target);
    EXPECT_NEAR(std::abs(glm::dot(dispatcher->GetOrientation(), target)), 1.0f, 1e-4f);
    gizmo->SetManipulated(false);
}

// The device's callbacks hold the gizmo weakly: a reset after the gizmo is
// gone does nothing (and reads no freed gizmo).
TEST_F(InputControllerGizmoTest, AResetAfterTheGizmoIsGoneDoesNothing) {
    // With a head present, a gizmo still alive would have something to place against, so the test
    // cannot pass just because the head is missing.
    AddHead();
    auto gizmo = MakeGizmo(0);
    gizmo.reset();
    // The fixture's tracker goes too, so neither object is left when the device calls back.
    m_trackers[0].reset();
    m_device->OnInputControllerReset(0, glm::vec3(1.0f, 2.0f, 3.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    // The controller stays where the reset put it. A placement by the gizmo would have moved it to
    // about (-0.4, 1.3, 1.2).
    EXPECT_TRUE(Near(m_device->GetTransformDispatcher(0)->GetPosition(), glm::vec3(1.0f, 2.0f, 3.0f)));
}

TEST_F(InputControllerGizmoTest, AModelThatDoesNotLoadFailsInit) {
    m_state.SetString("InputControllerGizmoControlModel", "models/gizmos/none.obj");
    // Built by hand because MakeGizmo expects InitGizmo to succeed and would report this failure
    // as an error.
    auto tracker = std::make_shared<InputControllerTracker>(m_device->GetTransformDispatcher(0), nullptr);
    auto gizmo = std::make_shared<InputControllerGizmo>(&m_scene, Uuid());
    EXPECT_FALSE(gizmo->InitGizmo(tracker, m_device, 0));
    // The name has no index: after a failed set-up the gizmo keeps the name it was constructed
    // with.
    EXPECT_EQ(gizmo->GetName(), "InputControllerGizmo");
    EXPECT_FALSE(gizmo->GetTintableMaterial());
}

}  // namespace
}  // namespace qv

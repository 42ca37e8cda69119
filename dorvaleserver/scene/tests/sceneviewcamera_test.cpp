// The scene-view camera: velocities, modes, zoom, gestures and settings.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescenetestsupport/scenetestsupport.h>

#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {
namespace {

using test::Near;

// Records the camera_mode of SceneViewCameraModeChangedEvent messages in the order they are sent,
// so a test can compare the whole sequence of mode changes and also see that a change sent
// nothing.
class ModeEventRecorder : public sd::IEventSender {
public:
    // The event arrives as its MessageLite base. The dynamic_cast gives null for other event
    // types, which are dropped without a trace.
    void Send(const google::protobuf::MessageLite& event) override {
        std::lock_guard lock(m_mutex);
        if (const auto* changed = dynamic_cast<const sd::SceneViewCameraModeChangedEvent*>(&event)) {
            m_modes.push_back(changed->camera_mode());
        }
    }
    // Returns a copy made under the lock, so the caller can compare it while a later Send appends
    // to the original.
    std::vector<int> Modes() {
        std::lock_guard lock(m_mutex);
        return m_modes;
    }

private:
    // Guards m_modes, which Send writes and Modes reads.
    std::mutex m_mutex;
    std::vector<int> m_modes;
};

// Gives each test a scene, a recorder of its events and a registered camera in the configured
// pose. The tests change m_state directly and expect the camera to follow without being registered
// or reset again.
class SceneViewCameraTest : public ::testing::Test {
protected:
    // The settings are written before RegisterSettings and Reset, so the camera starts from these
    // values. The numbers keep the arithmetic simple: an acceleration of 2 over a 100 ms frame
    // adds 0.2 to the velocity.
    void SetUp() override {
        m_state.SetFloat("MovementAcceleration", 2.0f);
        m_state.SetFloat("AccelerateMultiplier", 2.0f);
        m_state.SetFloat("MovementInitialVelocity", 1.0f);
        m_state.SetFloat("MovementMaxVelocity", 5.0f);
        m_state.SetFloat("PanningSensitivityX", 1.0f);
        m_state.SetFloat("PanningSensitivityY", 1.0f);
        m_state.SetFloat("DragZoomSensitivity", 1.0f);
        m_state.SetFloat("ScrollSensitivity", 50.0f);
        m_state.SetFloatList("SceneViewCameraPosition", {1.0f, 1.6f, 4.0f});
        m_state.SetFloatList("SceneViewCameraRotation", {-10.0f, 30.0f, 0.0f});
        m_state.SetFloat("InitialPivotPointOffset", 2.0f);
        m_state.SetFloat("MinPivotPointOffset", 0.1f);
        // The pivot settings and the scene are both handed the address of m_state, so it has to
        // stay alive for as long as they use it.
        m_scene.GetPivotPointSettings().InitSettings(&m_state);
        m_scene.SetConfigurationState(&m_state);
        ASSERT_TRUE(m_scene.InitEventSender(m_events));
        m_camera = std::make_shared<SceneViewCamera>(&m_scene, "SceneViewCamera", 512, 512, 45.0f, 0.001f, 1000.0f);
        m_camera->RegisterSettings();
        m_camera->Reset();
    }
    // Takes the state away from the scene while both still exist, before the members are
    // destroyed.
    void TearDown() override { m_scene.ClearConfigurationState(); }

    // One frame of elapsedMs with the given input.
    bool Step(const CameraMovementInput& input, int64_t elapsedMs = 100) {
        // With the default 100 ms a held key gains 0.2 of velocity per call. The result tells
        // whether the camera moved, and turning alone does not count.
        return m_camera->ProcessCameraMovement(input, elapsedMs);
    }

    // Declared first and so destroyed last: the camera goes before the scene, and the scene before
    // the state that both work with.
    cfg::ConfigurationState m_state;
    Scene m_scene;
    std::shared_ptr<ModeEventRecorder> m_events = std::make_shared<ModeEventRecorder>();
    std::shared_ptr<SceneViewCamera> m_camera;
};

TEST_F(SceneViewCameraTest, ResetTakesTheConfiguredPose) {
    EXPECT_TRUE(Near(m_camera->GetWorldPosition(), glm::vec3(1.0f, 1.6f, 4.0f)));
    // The setting holds Euler angles in degrees, while glm::quat takes radians; 0.017453292 is pi
    // / 180.
    EXPECT_TRUE(Near(m_camera->GetWorldRotation(), glm::quat(glm::vec3(-10.0f, 30.0f, 0.0f) * 0.017453292f)));
    EXPECT_FLOAT_EQ(m_camera->GetPivotOffset(), 2.0f);
}

// The velocity grows by acceleration x seconds in each frame with a key held. From 1.0, 2 x 0.1 s
// gives 1.2, 1.4, 1.6 up to the maximum of 5. With Shift the multiplier doubles both the gain and
// the bound, giving 1.4, 1.8, 2.2 up to 10.
TEST_F(SceneViewCameraTest, HeldKeyAcceleratesFromInitialToMaximum) {
    struct Case {
        bool shift;
        std::vector<float> first;
        float limit;
    };
    const Case cases[] = {
        {false, {1.2f, 1.4f, 1.6f}, 5.0f},
        {true, {1.4f, 1.8f, 2.2f}, 10.0f},  // multiplier 2: double gain and bound
    };
    for (const Case& c : cases) {
        CameraMovementInput idle;
        // A frame without keys puts the velocity back to its initial value, so the second case
        // does not start from the limit the first one reached.
        EXPECT_FALSE(Step(idle));
        EXPECT_FLOAT_EQ(m_camera->GetVelocity(), 1.0f);
        CameraMovementInput forward;
        forward.forward = true;
        forward.shift = c.shift;
        for (float expected : c.first) {
            EXPECT_TRUE(Step(forward));
            EXPECT_NEAR(m_camera->GetVelocity(), expected, 1e-5f);
        }
        // Far more frames than needed: from 1.6 the limit of 5 takes 17 more, and from 2.2 the
        // limit of 10 takes 20. The rest show that the velocity stays on the bound.
        for (int i = 0; i < 100; ++i) {
            Step(forward);
        }
        EXPECT_FLOAT_EQ(m_camera->GetVelocity(), c.limit);
        // Releasing every key drops back to the initial velocity.
        EXPECT_FALSE(Step(idle));
        EXPECT_FLOAT_EQ(m_camera->GetVelocity(), 1.0f);
    }
}

TEST_F(SceneViewCameraTest, FreeFlightMovesAlongTheCameraAxes) {
    m_camera->SetWorldPosition(glm::vec3(0.0f));
    // A quarter turn about +Y carries forward from -Z to -X and right from +X to -Z, so a movement
    // along the world's axes instead of the camera's would not match the table. Up and down stay
    // on the world's Y.
    m_camera->SetWorldRotation(glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)));
    Step(CameraMovementInput());  // velocity 1
    struct Case {
        // A pointer to member lets each row name the input flag that it sets.
        bool CameraMovementInput::*key;
        glm::vec3 direction;
    };
    const Case cases[] = {
        {&CameraMovementInput::forward, glm::vec3(-1, 0, 0)}, {&CameraMovementInput::backward, glm::vec3(1, 0, 0)},
        {&CameraMovementInput::left, glm::vec3(0, 0, 1)},     {&CameraMovementInput::right, glm::vec3(0, 0, -1)},
        {&CameraMovementInput::up, glm::vec3(0, 1, 0)},       {&CameraMovementInput::down, glm::vec3(0, -1, 0)},
    };
    for (const Case& c : cases) {
        // Drops the velocity back to 1 after the key held in the previous case.
        Step(CameraMovementInput());
        const glm::vec3 before = m_camera->GetWorldPosition();
        CameraMovementInput input;
        input.*c.key = true;
        EXPECT_TRUE(Step(input, 500));
        // Velocity 1 x 0.5 s gives 0.5. The frame moves with the velocity it started with: adding
        // the gain first (1 + 2 x 0.5 = 2) would have moved the camera by 1.0.
        EXPECT_TRUE(Near(m_camera->GetWorldPosition() - before, c.direction * 0.5f));
    }
}

// Turning goes at 90 degrees per second for a velocity of 1. As it is not movement, the step
// returns false and the velocity does not build up, even over a whole second.
TEST_F(SceneViewCameraTest, TurningKeysTurnButNeverCountAsMoving) {
    Step(CameraMovementInput());
    const glm::quat before = m_camera->GetWorldRotation();
    CameraMovementInput input;
    input.yawLeft = true;
    EXPECT_FALSE(Step(input, 1000));  // velocity 1: 90 degrees
    // The turn is multiplied on the left, so it goes about the world's Y axis and not about the
    // camera's own up axis, which the configured pitch of -10 degrees has tilted.
    EXPECT_TRUE(Near(m_camera->GetWorldRotation(), glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)) * before));
    EXPECT_FLOAT_EQ(m_camera->GetVelocity(), 1.0f);
}

// Entering mode 0 keeps x and z and lifts the camera to 10. At 0.5 per frame at full speed, 200
// frames would carry it far below the ground, but the height stops at exactly 1.
TEST_F(SceneViewCameraTest, TopDownNeverSinksBelowTheMinimumHeight) {
    m_camera->SetSceneViewCameraMode(0);
    EXPECT_TRUE(Near(m_camera->GetWorldPosition(), glm::vec3(1.0f, 10.0f, 4.0f)));
    CameraMovementInput down;
    down.down = true;
    for (int i = 0; i < 200; ++i) {
        Step(down);
    }
    EXPECT_FLOAT_EQ(m_camera->GetWorldPosition().y, 1.0f);
}

// One scroll notch starts a zoom velocity that goes on moving the camera in later frames without
// input, until damping ends it.
TEST_F(SceneViewCameraTest, ScrollZoomDampsToAStop) {
    const glm::vec3 start = m_camera->GetWorldPosition();
    CameraMovementInput scroll;
    scroll.scroll = 1.0f;
    EXPECT_TRUE(Step(scroll));
    int frames = 0;
    // The frame limit ends the loop even if the velocity only creeps towards zero; the check on
    // frames below then fails instead of the test hanging.
    while (m_camera->GetZoomVelocity() != 0.0f && frames < 1000) {
        Step(CameraMovementInput());
        ++frames;
    }
    // Compared exactly, because the loop and the check for a resting camera rely on a true zero
    // and not on a very small remainder.
    EXPECT_EQ(m_camera->GetZoomVelocity(), 0.0f);
    EXPECT_LT(frames, 1000);
    const glm::vec3 stopped = m_camera->GetWorldPosition();
    EXPECT_GT(glm::dot(stopped - start, m_camera->GetForward()), 0.0f);  // zoomed in
    EXPECT_FALSE(Step(CameraMovementInput()));
    // Also exact: once the zoom has stopped, an idle frame must not shift the position by even a
    // rounding error.
    EXPECT_EQ(m_camera->GetWorldPosition(), stopped);
}

// The damping falls in a straight line as the sensitivity rises: 3.001 - sensitivity / 50. So 0
// gives 3.001, 50 gives 2.001 and 100 gives 1.001.
TEST_F(SceneViewCameraTest, ScrollDampingFromTheSensitivity) {
    struct Case {
        float sensitivity;
        float damping;
    };
    // The fixture already starts at 50, so that value comes last, where setting it is a real
    // change from 0.
    for (const Case& c : {Case{100.0f, 1.001f}, Case{0.0f, 3.001f}, Case{50.0f, 2.001f}}) {
        m_state.SetFloat("ScrollSensitivity", c.sensitivity);
        EXPECT_NEAR(m_camera->GetScrollDamping(), c.damping, 1e-6f);
    }
}

// Settings changed at run time are corrected against each other, and the corrected value is
// written back to the state, so what the state holds and what the camera uses agree. A maximum
// below the initial velocity is raised to it, an initial velocity above the maximum is lowered to
// it, and a negative acceleration becomes 0.
TEST_F(SceneViewCameraTest, VelocitySettingsAreCorrectedAndWrittenBack) {
    m_state.SetFloat("MovementMaxVelocity", 0.5f);  // below the initial velocity
    EXPECT_FLOAT_EQ(m_camera->GetMovementMaxVelocity(), 1.0f);
    EXPECT_FLOAT_EQ(m_state.GetValueOrDefault("MovementMaxVelocity").float_value(), 1.0f);
    // This builds on the step before, which left the maximum at 1. Against the configured maximum
    // of 5 a value of 3 would be in range and stay as it is.
    m_state.SetFloat("MovementInitialVelocity", 3.0f);  // above the maximum
    EXPECT_FLOAT_EQ(m_camera->GetMovementInitialVelocity(), 1.0f);
    EXPECT_FLOAT_EQ(m_state.GetValueOrDefault("MovementInitialVelocity").float_value(), 1.0f);
    m_state.SetFloat("MovementAcceleration", -4.0f);
    EXPECT_FLOAT_EQ(m_camera->GetMovementAcceleration(), 0.0f);
    EXPECT_FLOAT_EQ(m_state.GetValueOrDefault("MovementAcceleration").float_value(), 0.0f);
}

// Here the bad values are present before RegisterSettings, and both are settled in one go: the
// initial velocity is raised to at least 0, then the maximum to at least the initial velocity. So
// 6 and 3 become 6 and 6, and -2 and -3 become 0 and 0. Unlike a later change, an initial velocity
// that is too high wins over the maximum.
TEST(SceneViewCameraSettingsTest, InitialVelocitiesAreCorrectedTogether) {
    struct Case {
        float initial;
        float maximum;
        float correctedInitial;
        float correctedMaximum;
    };
    const Case cases[] = {{6.0f, 3.0f, 6.0f, 6.0f}, {-2.0f, 4.0f, 0.0f, 4.0f}, {-2.0f, -3.0f, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        // Each case needs its own state, scene and camera, since the correction under test happens
        // at registration. The state is declared first and so outlives the other two.
        cfg::ConfigurationState state;
        Scene scene;
        scene.SetConfigurationState(&state);
        state.SetFloat("MovementInitialVelocity", c.initial);
        state.SetFloat("MovementMaxVelocity", c.maximum);
        auto camera = std::make_shared<SceneViewCamera>(&scene, "SceneViewCamera", 64, 64, 45.0f, 0.001f, 1000.0f);
        camera->RegisterSettings();
        EXPECT_FLOAT_EQ(camera->GetMovementInitialVelocity(), c.correctedInitial);
        EXPECT_FLOAT_EQ(camera->GetMovementMaxVelocity(), c.correctedMaximum);
        EXPECT_FLOAT_EQ(state.GetValueOrDefault("MovementInitialVelocity").float_value(), c.correctedInitial);
        EXPECT_FLOAT_EQ(state.GetValueOrDefault("MovementMaxVelocity").float_value(), c.correctedMaximum);
        scene.ClearConfigurationState();
    }
}

// The flight rotation, height and pivot offset are put aside on entering top-down and come back on
// leaving it, while x and z carry over from wherever the camera was moved.
TEST_F(SceneViewCameraTest, TopDownAndBackRestoresTheFlightPose) {
    const glm::quat flightRotation = m_camera->GetWorldRotation();
    m_camera->SetPivotOffset(3.5f);
    m_camera->SetSceneViewCameraMode(0);
    // In top-down the pivot offset equals the camera's height of 10, replacing the 3.5 set for
    // flight.
    EXPECT_FLOAT_EQ(m_camera->GetPivotOffset(), 10.0f);
    EXPECT_TRUE(Near(m_camera->GetWorldRotation(), glm::quat(glm::vec3(-1.5707964f, 0.0f, 0.0f))));
    EXPECT_TRUE(Near(m_camera->GetForward(), glm::vec3(0, -1, 0)));

    m_camera->SetWorldPosition(glm::vec3(7.0f, 6.0f, -2.0f));  // moved about in top-down
    m_camera->SetSceneViewCameraMode(1);
    // x and z are the top-down ones, while y returns to the flight height of 1.6. The height of 6
    // is kept apart as the top-down height, checked below.
    EXPECT_TRUE(Near(m_camera->GetWorldPosition(), glm::vec3(7.0f, 1.6f, -2.0f)));
    EXPECT_TRUE(Near(m_camera->GetWorldRotation(), flightRotation));
    EXPECT_FLOAT_EQ(m_camera->GetPivotOffset(), 3.5f);
    EXPECT_FLOAT_EQ(m_camera->GetTopDownHeight(), 6.0f);

    m_camera->SetSceneViewCameraMode(1);  // no change: no event
    m_camera->ToggleSceneViewCameraMode();
    // Entering top-down, leaving it and the toggle from 1 to 0 give one event each.
    EXPECT_EQ(m_events->Modes(), (std::vector<int>{0, 1, 0}));
}

// A refused mode changes neither the mode, which starts as 1, nor the position, and it sends no
// event; the log line is its one effect.
TEST_F(SceneViewCameraTest, InvalidModeIsRefused) {
    test::LogCapture log;
    const glm::vec3 before = m_camera->GetWorldPosition();
    m_camera->SetSceneViewCameraMode(2);
    EXPECT_EQ(m_camera->GetSceneViewCameraMode(), 1);
    EXPECT_EQ(m_camera->GetWorldPosition(), before);
    EXPECT_EQ(log.Count("Invalid scene view camera mode 2"), 1u);
    EXPECT_TRUE(m_events->Modes().empty());
}

// At a degree per pixel, 100 pixels up would tip the camera over backwards. The pitch stops at 90
// degrees instead, with forward on +Y and no vertical part left in the up vector.
TEST_F(SceneViewCameraTest, LookingUpPastVerticalStopsWithTheUpVectorLevel) {
    m_camera->SetWorldRotation(glm::quat(1, 0, 0, 0));
    CameraMovementInput look;
    look.flyMode = true;
    EXPECT_TRUE(m_camera->ProcessMouseMovement(look, 0.0, -100.0));
    EXPECT_NEAR(m_camera->GetUp().y, 0.0f, 1e-5f);
    EXPECT_TRUE(Near(m_camera->GetForward(), glm::vec3(0, 1, 0)));
    // A small look turns by a degree per pixel.
    m_camera->SetWorldRotation(glm::quat(1, 0, 0, 0));
    m_camera->ProcessMouseMovement(look, 10.0, 0.0);
    EXPECT_TRUE(Near(m_camera->GetWorldRotation(), glm::angleAxis(glm::radians(-10.0f), glm::vec3(0, 1, 0))));
}

// With the pivot offset of 2, the pivot lies at (0, 0, -2) for a camera at the origin looking
// along -Z. Orbiting has to change position and rotation together to keep it 2 units ahead.
TEST_F(SceneViewCameraTest, OrbitKeepsThePivotInFront) {
    m_camera->SetWorldPosition(glm::vec3(0, 0, 0));
    m_camera->SetWorldRotation(glm::quat(1, 0, 0, 0));
    const glm::vec3 pivot(0, 0, -2);
    CameraMovementInput orbit;
    orbit.dragging = true;
    orbit.alt = true;
    // A cursor moving right turns the view right: the camera swings round to
    // the pivot's -X side, looking along +X.
    EXPECT_TRUE(m_camera->ProcessMouseMovement(orbit, 90.0, 0.0));
    // After 90 pixels, so 90 degrees, forward is +X, and the pivot minus 2 x forward gives (-2, 0,
    // -2).
    EXPECT_TRUE(Near(m_camera->GetWorldPosition(), glm::vec3(-2, 0, -2)));
    EXPECT_TRUE(Near(m_camera->GetWorldPosition() + m_camera->GetForward() * 2.0f, pivot));
}

// Each row is one combination of mode, buttons and modifier keys with the movement it must give.
// The pans work out to round numbers: in top-down 51.2 / 512 x height 10 = 1, in free flight 256 /
// 512 x pivot offset 2 = 1.
TEST_F(SceneViewCameraTest, MouseGesturesByModeAndButtons) {
    struct Case {
        int mode;
        bool flyMode;
        bool middle;
        bool dragging;
        bool alt;
        bool control;
        bool super;
        bool turningKey;
        double dx;
        double dy;
        // The expected result of ProcessMouseMovement; false goes with a zero movement.
        bool changes;
        glm::vec3 move;  // expected movement from the start pose (top-down: from the top-down pose)
    };
    // The camera stands at the origin looking along -Z (free flight) or down
    // from 10 (top-down); width and height are 512, pivot offset 2.
    const Case cases[] = {
        // Top-down pan: x by dx / width x height, z by -dy / height x height.
        {0, true, false, false, false, false, false, false, 51.2, 25.6, true, glm::vec3(1.0f, 0.0f, -0.5f)},
        {0, false, true, false, false, false, false, false, 51.2, 0.0, true, glm::vec3(1.0f, 0.0f, 0.0f)},
        // Top-down drag zoom: 10 pixels x 0.1 along forward (down).
        {0, true, false, false, true, false, false, false, 0.0, 10.0, true, glm::vec3(0.0f, -1.0f, 0.0f)},
        // Free-flight pan by the middle button: offsets scaled by the pivot offset.
        {1, false, true, false, false, false, false, false, 256.0, 0.0, true, glm::vec3(1.0f, 0.0f, 0.0f)},
        {1, false, false, true, true, false, true, false, 0.0, 256.0, true, glm::vec3(0.0f, 1.0f, 0.0f)},
        // Drag zoom with Alt-left and Control, or Alt-right without turning keys.
        {1, false, false, true, true, true, false, false, 10.0, 0.0, true, glm::vec3(0.0f, 0.0f, -1.0f)},
        {1, true, false, false, true, false, false, false, 0.0, -10.0, true, glm::vec3(0.0f, 0.0f, 1.0f)},
        {1, true, false, false, true, false, false, true, 0.0, -10.0, false, glm::vec3(0.0f)},
        // The left button without Alt is the selection's.
        {1, false, false, true, false, false, false, false, 30.0, 30.0, false, glm::vec3(0.0f)},
        // Drag zoom ignores movements of 0.1 pixel or less.
        {1, true, false, false, true, false, false, false, 0.1, 0.0, false, glm::vec3(0.0f)},
    };
    for (const Case& c : cases) {
        // Back to free flight first, because leaving top-down restores a saved pose that would
        // overwrite the one set below. The pivot offset is also set before the case's own mode,
        // since entering top-down replaces it with the height.
        m_camera->SetSceneViewCameraMode(1);
        m_camera->SetWorldPosition(glm::vec3(0.0f));
        m_camera->SetWorldRotation(glm::quat(1, 0, 0, 0));
        m_camera->SetPivotOffset(2.0f);
        m_camera->SetSceneViewCameraMode(c.mode);
        // Read after the mode switch, so the lift to the top-down height does not count as part of
        // the gesture.
        const glm::vec3 start = m_camera->GetWorldPosition();
        CameraMovementInput input;
        input.flyMode = c.flyMode;
        input.middleButton = c.middle;
        input.dragging = c.dragging;
        input.alt = c.alt;
        input.control = c.control;
        input.super = c.super;
        // One turning key stands for them all: holding it turns the Alt-right drag zoom off.
        input.pitchUp = c.turningKey;
        EXPECT_EQ(m_camera->ProcessMouseMovement(input, c.dx, c.dy), c.changes);
        EXPECT_TRUE(Near(m_camera->GetWorldPosition() - start, c.move));
    }
}

// The pivot point node follows the setting in both directions while the camera is running, with no
// reset in between.
TEST_F(SceneViewCameraTest, PivotPointFollowsItsSetting) {
    m_state.SetBool("SceneViewPivotPointEnabled", true);
    EXPECT_TRUE(m_camera->IsPivotPointEnabled());
    EXPECT_TRUE(m_camera->GetPivotPoint()->IsEnabled());
    m_state.SetBool("SceneViewPivotPointEnabled", false);
    EXPECT_FALSE(m_camera->GetPivotPoint()->IsEnabled());
}

// A registered camera must leave no listener behind when it is destroyed, as the change below
// would then call into freed memory.
TEST_F(SceneViewCameraTest, ListenersOutliveNoCamera) {
    auto camera = std::make_shared<SceneViewCamera>(&m_scene, "Gone", 64, 64, 45.0f, 0.001f, 1000.0f);
    camera->RegisterSettings();
    camera.reset();
    m_state.SetFloat("ScrollSensitivity", 10.0f);  // must not reach the dead camera
    // The fixture's camera still hears the same change: 3.001 - 10 / 50 = 2.801.
    EXPECT_NEAR(m_camera->GetScrollDamping(), 2.801f, 1e-6f);
}

}  // namespace
}  // namespace qv

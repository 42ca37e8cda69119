// The server object without a hub: cameras, camera switching and sizes, the
// head-pose follow and the viewport input, from the window and as protocol
// messages, also from two threads at once.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>
#include <limits>
#include <thread>

#include "KeyMouseInput.pb.h"

#include <gltestsupport/logrecorder.h>
#include <hubstandin/hubfixture.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/planefinding.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

constexpr float kServerNaN = std::numeric_limits<float>::quiet_NaN();

// Reaches the key idle step of the frame update.
class TestServer : public DorvaleServer {
public:
    using DorvaleServer::AdvanceKeyIdleTime;
};

class DorvaleServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin::test::UsePrivateHome(); }

    void Key(int key, int action, int mods = 0) { m_server.KeyCallback(nullptr, key, 0, action, mods); }
    void Button(int button, int action, int mods = 0) { m_server.MouseButtonCallback(nullptr, button, action, mods); }

    static sd::KeyInput KeyMessage(int key, bool pressed, bool alt = false) {
        sd::KeyInput input;
        sd::KeyInputState* state = input.add_state();
        state->set_key_code(static_cast<sd::KeyCode>(key));
        state->set_pressed(pressed);
        state->mutable_key_mod()->set_mod_shift(false);
        state->mutable_key_mod()->set_mod_ctrl(false);
        state->mutable_key_mod()->set_mod_alt(alt);
        state->mutable_key_mod()->set_mod_super(false);
        return input;
    }

    static sd::MouseMoveInput MoveMessage(float x, float y) {
        sd::MouseMoveInput input;
        input.set_pos_x(x);
        input.set_pos_y(y);
        input.mutable_key_mod()->set_mod_shift(false);
        input.mutable_key_mod()->set_mod_ctrl(false);
        input.mutable_key_mod()->set_mod_alt(false);
        input.mutable_key_mod()->set_mod_super(false);
        return input;
    }

    TestServer m_server;
};

TEST_F(DorvaleServerTest, CamerasAndTheirSizes) {
    EXPECT_EQ(m_server.GetVersion(), "0.0.5");
    std::shared_ptr<Camera> device = m_server.GetDeviceViewCamera();
    std::shared_ptr<SceneViewCamera> scene = m_server.GetSceneViewCamera();
    ASSERT_TRUE(device && scene);
    EXPECT_EQ(device->GetName(), "DeviceViewCamera");
    EXPECT_EQ(device->GetWidth(), 1024);
    EXPECT_EQ(scene->GetName(), "SceneViewCamera");
    EXPECT_EQ(scene->GetWidth(), 512);
    EXPECT_EQ(m_server.GetActiveCamera(), std::shared_ptr<Camera>(scene));

    m_server.SwitchCamera();
    EXPECT_EQ(m_server.GetActiveCamera(), device);
    m_server.SwitchCamera();
    EXPECT_EQ(m_server.GetActiveCameraIndex(), 1);

    m_server.SetSceneViewCameraSize(640, 480, 0.0f, true);
    EXPECT_EQ(scene->GetWidth(), 640);
    EXPECT_EQ(scene->GetHeight(), 480);
    m_server.ConsumeRefreshRequest();
    m_server.SetSceneViewCameraSize(0, 300, 0.0f, true);
    EXPECT_EQ(scene->GetWidth(), 512);
    EXPECT_EQ(scene->GetHeight(), 512);
    EXPECT_TRUE(m_server.ConsumeRefreshRequest());

    // The window's size goes to both cameras; a zero size resets them.
    m_server.WindowSizeCallback(nullptr, 800, 600);
    EXPECT_EQ(scene->GetWidth(), 800);
    EXPECT_EQ(device->GetHeight(), 600);
    m_server.WindowSizeCallback(nullptr, 0, 600);
    EXPECT_EQ(device->GetWidth(), 1024);
    EXPECT_EQ(scene->GetWidth(), 512);
}

// The server's scene hears of its own loaders' loads: plane finding and the
// query volumes pause while one runs. Another server in the process has
// loaders of its own and its scene goes on.
TEST_F(DorvaleServerTest, TheSceneSeesTheLoadersLoads) {
    Scene& scene = m_server.GetScene();
    LoaderManager& loaders = m_server.GetLoaderManager();
    DorvaleServer other;
    ASSERT_NE(&other.GetLoaderManager(), &loaders);
    ASSERT_FALSE(loaders.IsLoading());
    EXPECT_FALSE(scene.IsLoading());
    {
        ActiveLoad load(loaders.GetSessionLoader());
        EXPECT_TRUE(scene.IsLoading());
        EXPECT_TRUE(IsPlaneFindingInterrupted(&scene));
        EXPECT_FALSE(other.GetLoaderManager().IsLoading());
        EXPECT_FALSE(other.GetScene().IsLoading());
    }
    EXPECT_FALSE(scene.IsLoading());
    EXPECT_FALSE(IsPlaneFindingInterrupted(&scene));
}

TEST_F(DorvaleServerTest, HeadPoseFollowIgnoresNonFinitePoses) {
    std::shared_ptr<Camera> camera = m_server.GetDeviceViewCamera();
    const glm::vec3 position(1.0f, 1.6f, -2.0f);
    const glm::quat rotation = glm::angleAxis(0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
    m_server.ConsumeRefreshRequest();

    EXPECT_TRUE(m_server.ApplyHeadPose(position, rotation));
    EXPECT_TRUE(m_server.ConsumeRefreshRequest());
    // The same pose again moves nothing and asks for no frame.
    EXPECT_FALSE(m_server.ApplyHeadPose(position, rotation));
    EXPECT_FALSE(m_server.ConsumeRefreshRequest());

    // A NaN anywhere leaves that part of the last good pose in place.
    EXPECT_FALSE(m_server.ApplyHeadPose(glm::vec3(kServerNaN, 0.0f, 0.0f), glm::quat(kServerNaN, 0.0f, 0.0f, 0.0f)));
    EXPECT_FALSE(m_server.ConsumeRefreshRequest());
    const glm::vec3 moved(2.0f, 1.6f, -2.0f);
    EXPECT_TRUE(m_server.ApplyHeadPose(moved, glm::quat(1.0f, std::numeric_limits<float>::infinity(), 0.0f, 0.0f)));
    EXPECT_EQ(camera->GetWorldPosition(), moved);
    const glm::quat kept = camera->GetWorldRotation();
    EXPECT_NEAR(std::fabs(glm::dot(kept, rotation)), 1.0f, 1e-5f);
}

TEST_F(DorvaleServerTest, MovementKeysFollowFlyModeAndAlt) {
    // Without fly mode W selects the move manipulator but does not move.
    Key(GLFW_KEY_W, GLFW_PRESS);
    EXPECT_FALSE(m_server.GetCameraMovementInput().forward);
    Key(GLFW_KEY_W, GLFW_RELEASE);

    Button(GLFW_MOUSE_BUTTON_RIGHT, GLFW_PRESS);
    EXPECT_TRUE(m_server.GetCameraMovementInput().flyMode);
    Key(GLFW_KEY_W, GLFW_PRESS);
    EXPECT_TRUE(m_server.GetCameraMovementInput().forward);
    // The right button goes first: W stays held until its own release.
    Button(GLFW_MOUSE_BUTTON_RIGHT, GLFW_RELEASE);
    EXPECT_TRUE(m_server.GetCameraMovementInput().forward);
    Key(GLFW_KEY_W, GLFW_RELEASE);
    EXPECT_FALSE(m_server.GetCameraMovementInput().forward);

    // With alt the same keys turn.
    Button(GLFW_MOUSE_BUTTON_RIGHT, GLFW_PRESS);
    Key(GLFW_KEY_E, GLFW_PRESS, GLFW_MOD_ALT);
    CameraMovementInput input = m_server.GetCameraMovementInput();
    EXPECT_TRUE(input.rollNegative);
    EXPECT_FALSE(input.up);
    EXPECT_TRUE(input.alt);
    Key(GLFW_KEY_E, GLFW_RELEASE);
    // The arrows move whatever the mode.
    Button(GLFW_MOUSE_BUTTON_RIGHT, GLFW_RELEASE);
    Key(GLFW_KEY_UP, GLFW_PRESS);
    EXPECT_TRUE(m_server.GetCameraMovementInput().forward);
    Key(GLFW_KEY_UP, GLFW_RELEASE);
    EXPECT_FALSE(m_server.GetCameraMovementInput().forward);
}

TEST_F(DorvaleServerTest, KeyDownActionsRunOnTheEdgeOnly) {
    std::shared_ptr<SelectionManager> selection = m_server.GetSensing().GetSelectionManager();
    ASSERT_TRUE(selection);
    Key(GLFW_KEY_E, GLFW_PRESS);
    EXPECT_EQ(selection->GetManipulationMode(), 2);
    Key(GLFW_KEY_R, GLFW_PRESS);
    EXPECT_EQ(selection->GetManipulationMode(), 3);
    // A repeat of a held key is pressed again but no new edge.
    Key(GLFW_KEY_E, GLFW_REPEAT);
    EXPECT_EQ(selection->GetManipulationMode(), 3);
    EXPECT_TRUE(m_server.IsKeyPressed(GLFW_KEY_E));
    // A lost release: a second without key events forgets the held keys.
    m_server.AdvanceKeyIdleTime(DorvaleServer::kKeyIdleLimitMs + 1);
    EXPECT_FALSE(m_server.IsKeyPressed(GLFW_KEY_E));
    Key(GLFW_KEY_E, GLFW_REPEAT);
    EXPECT_EQ(selection->GetManipulationMode(), 2);
    // Not with control held.
    Key(GLFW_KEY_X, GLFW_PRESS, GLFW_MOD_CONTROL);
    EXPECT_EQ(selection->GetReferenceMode(), 0);
    Key(GLFW_KEY_X, GLFW_RELEASE);
    Key(GLFW_KEY_X, GLFW_PRESS);
    EXPECT_EQ(selection->GetReferenceMode(), 1);

    std::shared_ptr<SceneViewCamera> camera = m_server.GetSceneViewCamera();
    const int mode = camera->GetSceneViewCameraMode();
    Key(GLFW_KEY_C, GLFW_PRESS);
    EXPECT_NE(camera->GetSceneViewCameraMode(), mode);
}

TEST_F(DorvaleServerTest, OnlyDebugKeysActWithTheDeviceViewActive) {
    test::LogRecorder log;
    Key(GLFW_KEY_Y, GLFW_PRESS);
    ASSERT_EQ(m_server.GetActiveCameraIndex(), 0);
    Key(GLFW_KEY_UP, GLFW_PRESS);
    Button(GLFW_MOUSE_BUTTON_RIGHT, GLFW_PRESS);
    m_server.ScrollCallback(nullptr, 0.0, 1.0);
    const CameraMovementInput input = m_server.GetCameraMovementInput();
    EXPECT_FALSE(input.forward || input.flyMode);
    EXPECT_EQ(input.scroll, 0.0f);

    const bool meshNodes = m_server.GetRenderFlags().GetMeshNodes();
    Key(GLFW_KEY_N, GLFW_PRESS);
    EXPECT_NE(m_server.GetRenderFlags().GetMeshNodes(), meshNodes);
    const int mode = m_server.GetDeviceViewCamera()->GetCameraMode();
    Key(GLFW_KEY_T, GLFW_PRESS);
    EXPECT_NE(m_server.GetDeviceViewCamera()->GetCameraMode(), mode);

    // Back on the scene view, an unknown key code is reported and dropped.
    Key(GLFW_KEY_Y, GLFW_PRESS);
    Key(0, GLFW_PRESS);
    EXPECT_TRUE(log.Contains("Ignoring unknown keyCode 0"));
    EXPECT_FALSE(m_server.IsKeyPressed(0));
}

TEST_F(DorvaleServerTest, EscapeCancelsADragBeforeItStops) {
    m_server.CursorPositionCallback(nullptr, 10.0, 10.0, 0);
    Button(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS);
    EXPECT_TRUE(m_server.GetCameraMovementInput().dragging);
    Key(GLFW_KEY_ESCAPE, GLFW_PRESS);
    EXPECT_FALSE(m_server.IsStopRequested());
    Button(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE);
    EXPECT_FALSE(m_server.GetCameraMovementInput().dragging);
    Key(GLFW_KEY_ESCAPE, GLFW_PRESS);
    EXPECT_TRUE(m_server.IsStopRequested());
}

TEST_F(DorvaleServerTest, ScrollAndNonFiniteInput) {
    struct Case {
        double x, y;
        float scroll;
        bool shift;
    } cases[] = {
        {0.5, 0.0, 0.5f, true},
        {0.2, 1.0, 1.0f, false},
        {-0.4, 2.0, -0.4f, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.x);
        m_server.ScrollCallback(nullptr, test.x, test.y);
        const CameraMovementInput input = m_server.GetCameraMovementInput();
        EXPECT_EQ(input.scroll, test.scroll);
        EXPECT_EQ(input.shift, test.shift);
    }

    test::LogRecorder log;
    sd::MouseScrollInput scroll;
    scroll.set_delta_x(kServerNaN);
    scroll.set_delta_y(1.0f);
    *scroll.mutable_key_mod() = MoveMessage(0, 0).key_mod();
    m_server.ProcessMouseScrollInput(scroll);
    EXPECT_EQ(m_server.GetCameraMovementInput().scroll, -0.4f);

    // Positions without a pixel (NaN, infinite, absurdly large) are dropped
    // before anything converts them.
    for (float bad : {kServerNaN, std::numeric_limits<float>::infinity(), 3.0e9f}) {
        m_server.ProcessMouseMoveInput(MoveMessage(bad, 5.0f));
        m_server.ProcessMouseMoveInput(MoveMessage(5.0f, -bad));
    }
    EXPECT_EQ(log.Count("Ignoring mouse position"), 6u);
    EXPECT_TRUE(log.Contains("Ignoring mouse scroll"));
    m_server.ProcessMouseMoveInput(MoveMessage(5.0f, 5.0f));
    EXPECT_EQ(log.Count("Ignoring mouse position"), 6u);
}

// The window (main thread) and a client (server device thread) feed input at
// once; the shared input state must stay whole. Each side presses and
// releases its own keys in pairs and leaves one down at the end, so the
// pressed set is known exactly: a lost insert or erase under the race leaves
// a key too many or too few (and a torn set usually crashes outright).
TEST_F(DorvaleServerTest, InputFromTwoThreads) {
    constexpr int kRounds = 2000;
    std::thread client([this] {
        for (int i = 0; i < kRounds; ++i) {
            const int key = GLFW_KEY_KP_0 + (i % 10);
            m_server.ProcessKeyInput(KeyMessage(key, true));
            m_server.ProcessMouseMoveInput(MoveMessage(static_cast<float>(i % 100), 3.0f));
            m_server.ProcessKeyInput(KeyMessage(key, false));
        }
        m_server.ProcessKeyInput(KeyMessage(GLFW_KEY_KP_5, true));
    });
    for (int i = 0; i < kRounds; ++i) {
        const int key = GLFW_KEY_A + (i % 24);
        Key(key, GLFW_PRESS);
        m_server.CursorPositionCallback(nullptr, static_cast<double>(i % 50), 7.0, 0);
        Key(key, GLFW_RELEASE);
    }
    Key(GLFW_KEY_B, GLFW_PRESS);
    client.join();
    for (int key = GLFW_KEY_A; key <= GLFW_KEY_Z; ++key) {
        EXPECT_EQ(m_server.IsKeyPressed(key), key == GLFW_KEY_B) << key;
    }
    for (int key = GLFW_KEY_KP_0; key <= GLFW_KEY_KP_9; ++key) {
        EXPECT_EQ(m_server.IsKeyPressed(key), key == GLFW_KEY_KP_5) << key;
    }
}

}  // namespace
}  // namespace qv

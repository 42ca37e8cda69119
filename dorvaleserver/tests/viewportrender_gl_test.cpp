// The viewport renderer on its own window and context: the device view and
// the scene view drawn into their targets and into the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvaleserver/app/viewportrender.h>

#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

struct ViewportPixel {
    uint8_t r, g, b, a;
};

// The resolved colour of a target, row 0 at the bottom.
std::vector<ViewportPixel> ReadTarget(const RenderTarget& target) {
    std::vector<ViewportPixel> pixels(static_cast<size_t>(target.GetWidth()) * target.GetHeight());
    glBindTexture(GL_TEXTURE_2D, target.GetResolveColorTexture());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return pixels;
}

class ViewportRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_renderer.Init("Dorvale", false));
        m_scene = std::make_unique<qv::test::SensedScene>();
        ASSERT_TRUE(m_scene->GetShaderManager().InitShaders());
        ASSERT_TRUE(m_scene->InitGfx());
        m_deviceCamera = std::make_shared<MeshingCamera>(m_scene.get(), "DeviceViewCamera", 64, 64, 45.0f, 0.1f,
                                                         100.0f, 224, 172, 45.0f, 0.3f, 4.0f);
        m_deviceCamera->SetClearColor(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        m_deviceCamera->SetWorldPosition(glm::vec3(0.0f));
        m_deviceCamera->InitRenderTarget();
        m_flags.SetDeviceViewPass(true);

        // A white unlit cube 3 m in front of the device camera.
        auto cube = std::make_shared<MeshNode>(m_scene.get(), "Cube", Cube::GetMesh(m_scene.get()),
                                               std::vector<std::shared_ptr<Material>>{Cube::GetMaterial(m_scene.get())},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        cube->SetUseLighting(false);
        cube->ConfigureShaders();
        cube->SetWorldPosition(glm::vec3(0.0f, 0.0f, -3.0f));
        ASSERT_TRUE(m_scene->GetRoomSceneGraph()->AddTopLevelNode(cube));
    }
    void TearDown() override {
        m_deviceCamera.reset();
        if (m_scene) {
            m_scene->Shutdown(true);
            m_scene->GetShaderManager().ClearGfx();
        }
        m_scene.reset();
        m_renderer.ClearGfx();
    }

    ViewportRender m_renderer;
    std::unique_ptr<qv::test::SensedScene> m_scene;
    std::shared_ptr<MeshingCamera> m_deviceCamera;
    RenderFlags m_flags;
};

TEST_F(ViewportRenderTest, CubeInFrontOfTheDeviceCameraShowsInItsTarget) {
    struct Case {
        int mode;
        int width;
        std::vector<int> cubeColumns;  // columns of row 32 that see the cube
    };
    // In stereo each eye sees the cube in the middle of its own half.
    const Case cases[] = {{0, 64, {32}}, {1, 128, {32, 96}}};
    for (const Case& c : cases) {
        m_deviceCamera->SetCameraMode(c.mode);
        m_deviceCamera->SetSize(c.width, 64);
        ASSERT_TRUE(m_renderer.Render(m_deviceCamera, m_scene.get(), m_flags, false));
        std::shared_ptr<RenderTarget> target = m_deviceCamera->GetRenderTarget();
        ASSERT_EQ(target->GetWidth(), c.width);
        const std::vector<ViewportPixel> pixels = ReadTarget(*target);
        for (int column : c.cubeColumns) {
            EXPECT_GT(pixels[32 * c.width + column].r, 200) << "mode " << c.mode << ", column " << column;
        }
        EXPECT_EQ(pixels[0].r, 0) << "mode " << c.mode;  // the clear colour in the corner
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST_F(ViewportRenderTest, QueuedCommandsRunAtTheNextRenderInOrder) {
    std::vector<int> order;
    std::thread other([&] {
        m_renderer.GetCommandQueue().AddCommand([&] { order.push_back(1); });
        m_renderer.GetCommandQueue().AddCommand([&] {
            order.push_back(2);
            m_deviceCamera->SetSize(32, 16);
            // Queued while the queue runs: waits for the following Render.
            m_renderer.GetCommandQueue().AddCommand([&] { order.push_back(3); });
        });
    });
    other.join();
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(m_renderer.Render(m_deviceCamera, m_scene.get(), m_flags, false));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(m_deviceCamera->GetRenderTarget()->GetWidth(), 32);
    EXPECT_EQ(m_deviceCamera->GetRenderTarget()->GetHeight(), 16);
    ASSERT_TRUE(m_renderer.Render(m_deviceCamera, m_scene.get(), m_flags, false));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Each window's events reach the handlers of its own renderer: GLFW's key
// and cursor callbacks, called for one window and then the other, run only
// that renderer's handlers (and hand on the modifiers of its own last key).
// Once a renderer is gone, its window (still open) reaches no handler.
TEST_F(ViewportRenderTest, EachWindowReachesOnlyItsOwnHandlers) {
    std::vector<std::string> calls;
    auto record = [&calls](const std::string& what, int value) { calls.push_back(what + " " + std::to_string(value)); };
    m_renderer.AddKeyCallback([&](GLFWwindow*, int key, int, int, int) { record("first key", key); });
    m_renderer.AddCursorPositionCallback([&](GLFWwindow*, double, double, int mods) { record("first cursor", mods); });
    GLFWkeyfun onKey = nullptr;
    GLFWcursorposfun onCursor = nullptr;
    GLFWwindow* orphan = nullptr;
    {
        ViewportRender second;
        ASSERT_TRUE(second.Init("Second", false));
        second.AddKeyCallback([&](GLFWwindow*, int key, int, int, int) { record("second key", key); });
        second.AddCursorPositionCallback([&](GLFWwindow*, double, double, int mods) { record("second cursor", mods); });
        // The callbacks as GLFW calls them (the same functions for every
        // window), put back at once.
        orphan = second.GetWindow();
        onKey = glfwSetKeyCallback(orphan, nullptr);
        glfwSetKeyCallback(orphan, onKey);
        onCursor = glfwSetCursorPosCallback(orphan, nullptr);
        glfwSetCursorPosCallback(orphan, onCursor);
        ASSERT_NE(onKey, nullptr);
        ASSERT_NE(onCursor, nullptr);

        onKey(m_renderer.GetWindow(), GLFW_KEY_A, 0, GLFW_PRESS, GLFW_MOD_SHIFT);
        onKey(orphan, GLFW_KEY_B, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
        onCursor(m_renderer.GetWindow(), 1.0, 2.0);
        onCursor(orphan, 1.0, 2.0);
        EXPECT_EQ(calls, (std::vector<std::string>{"first key " + std::to_string(GLFW_KEY_A),
                                                   "second key " + std::to_string(GLFW_KEY_B),
                                                   "first cursor " + std::to_string(GLFW_MOD_SHIFT),
                                                   "second cursor " + std::to_string(GLFW_MOD_CONTROL)}));
    }
    // The window goes with GLFW at the end of the test.
    calls.clear();
    onKey(orphan, GLFW_KEY_C, 0, GLFW_PRESS, 0);
    onCursor(orphan, 1.0, 2.0);
    EXPECT_TRUE(calls.empty());
    glfwMakeContextCurrent(m_renderer.GetWindow());
}

TEST_F(ViewportRenderTest, BothViewsIntoTargetsAndWindowWithoutErrors) {
    auto sceneCamera =
        std::make_shared<SceneViewCamera>(m_scene.get(), "SceneViewCamera", 96, 96, 45.0f, 0.001f, 1000.0f);
    sceneCamera->SetClearColor(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    sceneCamera->SetWorldPosition(glm::vec3(0.0f, 0.0f, 2.0f));
    sceneCamera->InitRenderTarget();
    // The device camera's red meshing frustum, as the server shows it.
    std::shared_ptr<Frustum> meshing = m_deviceCamera->GetMeshingFrustum();
    meshing->SetEnabled(true);
    ASSERT_TRUE(m_scene->AddGizmo(meshing));

    RenderFlags sceneFlags;
    ASSERT_TRUE(m_renderer.Render(sceneCamera, m_scene.get(), sceneFlags, true));
    ASSERT_TRUE(m_renderer.Render(m_deviceCamera, m_scene.get(), m_flags, false));
    ASSERT_TRUE(m_renderer.Render(sceneCamera, m_scene.get(), sceneFlags, false));
    m_renderer.SwapBuffers();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // A hidden window keeps its size.
    int width = 0;
    int height = 0;
    glfwGetWindowSize(m_renderer.GetWindow(), &width, &height);
    EXPECT_EQ(width, 1);
    EXPECT_EQ(height, 1);

    // The frustum shows in the scene view, never in the device view.
    auto countRed = [](const std::vector<ViewportPixel>& pixels) {
        return std::count_if(pixels.begin(), pixels.end(),
                             [](const ViewportPixel& p) { return p.r > 100 && p.g < 50 && p.b < 50; });
    };
    EXPECT_GT(countRed(ReadTarget(*sceneCamera->GetRenderTarget())), 0);
    EXPECT_EQ(countRed(ReadTarget(*m_deviceCamera->GetRenderTarget())), 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    m_scene->RemoveGizmo(meshing->GetID());
}

TEST_F(ViewportRenderTest, PivotPointShowsThroughTheRoom) {
    // A red pivot point 2 m ahead, behind the cube (which now stands 1 m
    // ahead): drawn against the overlay depth, the room never hides it.
    const uint8_t red[4 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    Uuid textureId;
    ASSERT_TRUE(m_scene->LoadTextureFromArray("Pivot Point Texture", 2, 2, 4, red, sizeof(red), textureId));
    ASSERT_TRUE(m_scene->GetRoomSceneGraph()->AddTopLevelNode(
        std::make_shared<LightNode>(m_scene.get(), "Light", Uuid())));
    m_scene->GetRoomSceneGraph()->FindNode([](std::shared_ptr<NodeBase>& node, int) {
        if (node->GetName() == "Cube") {
            node->SetWorldPosition(glm::vec3(0.0f, 0.0f, -1.0f));
            return false;
        }
        return true;
    });
    m_scene->GetPivotPointSettings().SetInitialPivotPointOffset(2.0f);
    m_scene->GetPivotPointSettings().SetPivotPointSize(0.5f);

    auto camera = std::make_shared<Camera>(m_scene.get(), "Camera", 64, 64, 45.0f, 0.1f, 100.0f);
    camera->SetClearColor(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    camera->InitRenderTarget();
    std::shared_ptr<PivotPoint> pivot = camera->GetPivotPoint();
    pivot->SetEnabled(true);
    ASSERT_TRUE(m_scene->AddGizmo(pivot));
    m_scene->Update(16);

    RenderFlags sceneFlags;
    ASSERT_TRUE(m_renderer.Render(camera, m_scene.get(), sceneFlags, false));
    const std::vector<ViewportPixel> pixels = ReadTarget(*camera->GetRenderTarget());
    const ViewportPixel centre = pixels[32 * 64 + 32];
    EXPECT_GT(centre.r, 200);
    EXPECT_LT(centre.g, 50);
    // Beside the quad the cube is seen, white.
    const ViewportPixel beside = pixels[32 * 64 + 4];
    EXPECT_GT(beside.g, 200);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    m_scene->RemoveGizmo(pivot->GetID());
}

TEST_F(ViewportRenderTest, FailingScenePassSkipsTheResolve) {
    test::LogCapture log;
    qv::test::SensedScene withoutGraphics;
    EXPECT_FALSE(m_renderer.Render(m_deviceCamera, &withoutGraphics, m_flags, false));
    EXPECT_EQ(log.Count("Failed to render scene"), 1u);
}

}  // namespace
}  // namespace qv

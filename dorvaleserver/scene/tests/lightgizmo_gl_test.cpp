// The light gizmo drawn for real: its wireframe shows only while
// "RenderLightMesh" is on, and the polygon mode is restored after it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/lightutils.h>
#include <gltestsupport/gltestcontext.h>


namespace qv {
namespace {

// Side of the square render target in pixels. The camera, the viewport and the readback buffer all
// take it, so the three agree on how many pixels there are.
constexpr int kLightShotSize = 64;

// Fixture that owns a scene and a camera on a real GL context. A test sets the scene up, then
// calls CoveredPixels, which draws one frame offscreen and reduces it to a count, so tests compare
// coverage and not exact images.
class LightGizmoRenderTest : public test::GLTest {
protected:
    void SetUp() override {
        // A fatal failure in the base class ends SetUp here, which leaves m_scene null; TearDown
        // still runs and has to cope with that.
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        m_scene = std::make_unique<Scene>();
        ASSERT_TRUE(m_scene->GetShaderManager().InitShaders());
        ASSERT_TRUE(m_scene->InitGfx());
        m_camera = std::make_shared<Camera>(m_scene.get(), "test", kLightShotSize, kLightShotSize, 45.0f, 0.1f, 100.0f);
        m_camera->SetLocalPosition({0, 0, 4});
        m_camera->InitRenderTarget();
        ASSERT_TRUE(m_camera->GetRenderTarget());
    }
    void TearDown() override {
        // The camera was built on a raw pointer to the scene, so it goes first. GL resources are
        // cleared before the base class tears down.
        m_camera.reset();
        if (m_scene) {
            m_scene->GetShaderManager().ClearGfx();
        }
        m_scene.reset();
        test::GLTest::TearDown();
    }

    // Draws the scene into the camera's target; the pixels that are not black.
    int CoveredPixels() {
        std::shared_ptr<RenderTarget> target = m_camera->GetRenderTarget();
        EXPECT_TRUE(target->Activate());
        glViewport(0, 0, kLightShotSize, kLightShotSize);
        glEnable(GL_DEPTH_TEST);
        // Black is the background that the count below treats as empty, so the clear colour and
        // the pixel test belong together.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // Repeats the camera's own numbers from SetUp: 45 degrees, 0.1 to 100, four units back on
        // z. Aspect is 1 because the target is square.
        const glm::mat4 viewProjection = glm::perspective(glm::radians(45.0f), 1.0f, 0.1f, 100.0f) *
                                         glm::lookAt(glm::vec3(0, 0, 4), glm::vec3(0), glm::vec3(0, 1, 0));
        RenderFlags flags;
        flags.SetGizmoNodes(true);
        EXPECT_TRUE(m_scene->RenderScene(m_camera, viewProjection, 1, flags));
        // The readback uses the resolve texture, so the resolve has to come between drawing and
        // glGetTexImage.
        EXPECT_TRUE(target->Resolve());
        std::vector<unsigned char> pixels(kLightShotSize * kLightShotSize * 4);
        glBindTexture(GL_TEXTURE_2D, target->GetResolveColorTexture());
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
        int covered = 0;
        for (size_t i = 0; i < pixels.size(); i += 4) {
            // Alpha is left out: a pixel counts once if red, green or blue is non-zero, so the
            // yellow light's lines count whatever their alpha.
            covered += (pixels[i] | pixels[i + 1] | pixels[i + 2]) != 0 ? 1 : 0;
        }
        return covered;
    }

    std::unique_ptr<Scene> m_scene;
    std::shared_ptr<Camera> m_camera;
};

TEST_F(LightGizmoRenderTest, AWireframeShowsOnlyWithTheSwitch) {
    std::shared_ptr<LightNode> light = LightUtils::CreateLight("Lamp", m_scene->GetRoomSceneGraph());
    ASSERT_TRUE(light);
    light->SetLightType(LightType::Point);
    light->SetColor(glm::vec3(1.0f, 1.0f, 0.0f));
    m_scene->Update(16);

    // The switch is off first, so the zero also shows that nothing else in the scene covers pixels
    // and the later count comes from the gizmo.
    m_scene->GetLightingSettings().SetRenderLightMesh(false);
    EXPECT_EQ(CoveredPixels(), 0);

    m_scene->GetLightingSettings().SetRenderLightMesh(true);
    EXPECT_GT(CoveredPixels(), 0);
    // The fill mode is back for whatever is drawn next.
    GLint modes[2] = {0, 0};
    // Some contexts return two values here, front and back, hence the array. It starts at zero,
    // which is not GL_FILL, so a query that writes nothing fails the check.
    glGetIntegerv(GL_POLYGON_MODE, modes);
    EXPECT_EQ(modes[0], GL_FILL);
}

}  // namespace
}  // namespace qv

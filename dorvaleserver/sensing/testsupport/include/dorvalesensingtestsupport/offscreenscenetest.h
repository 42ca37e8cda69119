// A GL test fixture with a scene drawn into an off-screen target: a scene
// with its shaders and graphics, the target and a camera with its
// view-projection.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/renderers/bvcube.h>
#include <gltestsupport/gltestcontext.h>

#include <dorvalescenetestsupport/offscreentarget.h>
#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv::test {

class OffscreenSceneTest : public GLTest {
protected:
    // The camera stands at eye and looks at centre, y up, with a 45 degree
    // field of view.
    OffscreenSceneTest(const glm::vec3& eye, const glm::vec3& centre) : m_eye(eye), m_centre(centre) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GLTest::SetUp());
        m_scene = std::make_unique<qv::test::SensedScene>();
        ASSERT_TRUE(m_scene->GetShaderManager().InitShaders());
        ASSERT_TRUE(m_scene->InitEventSender(std::make_shared<RecordingEventSender>()));
        ASSERT_TRUE(m_scene->InitGfx());
        m_target = std::make_unique<OffscreenTarget>();
        ASSERT_TRUE(m_target->IsComplete());
        m_camera = std::make_shared<Camera>(m_scene.get(), "test", kOffscreenSize, kOffscreenSize, 45.0f, 0.1f, 100.0f);
        m_camera->SetLocalPosition(m_eye);
        m_viewProjection = glm::perspective(glm::radians(45.0f), 1.0f, 0.1f, 100.0f) *
                           glm::lookAt(m_eye, m_centre, glm::vec3(0, 1, 0));
    }
    void TearDown() override {
        m_target.reset();
        // The renderers', the box renderer's and the shaders' objects belong
        // to this test's context.
        if (m_scene) {
            ReleaseRendererGfx();
            m_scene->GetBoundingBoxCube().ReleaseGfx();
            m_scene->GetShaderManager().ClearGfx();
        }
        m_scene.reset();
        GLTest::TearDown();
    }
    // Releases the objects of the scene's renderers before the scene goes,
    // while the context is current; called only when the scene was made.
    virtual void ReleaseRendererGfx() {}

    // One scene pass into the target, read back; the pass must return
    // expectSuccess and leave no GL error.
    std::vector<unsigned char> RenderScene(const RenderFlags& flags = RenderFlags(), bool expectSuccess = true) {
        m_target->Begin();
        EXPECT_EQ(m_scene->RenderScene(m_camera, m_viewProjection, 1, flags), expectSuccess);
        EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
        return m_target->Read();
    }

    std::unique_ptr<qv::test::SensedScene> m_scene;
    std::unique_ptr<OffscreenTarget> m_target;
    std::shared_ptr<Camera> m_camera;
    glm::mat4 m_viewProjection{1.0f};

private:
    glm::vec3 m_eye;
    glm::vec3 m_centre;
};

}  // namespace qv::test

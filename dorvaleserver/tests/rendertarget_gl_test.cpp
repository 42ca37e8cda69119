// Render targets on a real context: sizes, resizing, activation, the overlay
// depth buffer and the resolve.
#include <gtest/gtest.h>

#include <vector>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>

#include "cameratestsupport.h"
#include "scenetestsupport.h"

#include <dorvaleserver/scene/camera/camera.h>
#include <dorvaleserver/scene/camera/rendertarget.h>
#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>

namespace qv {
namespace {

// Checks a camera's render target against a real GL context. All tests but one make a camera, call
// InitRenderTarget and take the shared target from GetRenderTarget, which also brings the target
// up to date with the camera, so tests call it again after a change. What they check is the
// target's own figures, the GL state behind them, and logged lines. Activate must come before the
// depth and resolve steps, because these work on the framebuffer then bound.
class RenderTargetTest : public test::GLTest {
protected:
    static std::shared_ptr<Camera> MakeCamera(int width, int height) {
        return std::make_shared<Camera>(nullptr, "Camera", width, height, 45.0f, 0.1f, 100.0f);
    }

    // Asks about whichever framebuffer is bound, so a target must be active first. The name stays
    // 0 when nothing is attached or the query fails.
    static GLuint DepthAttachment() {
        GLint name = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        return static_cast<GLuint>(name);
    }
};

TEST_F(RenderTargetTest, SizeFollowsTheCamera) {
    const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 50.0f);
    struct Case {
        const char* what;
        int mode;
        bool resize;          // SetSize to the camera's own size first
        bool contract;        // a contract of 1280 x 960 per eye
        int width;
        int height;
    };
    // The expected width covers both eyes: a size set on the camera is split, 512 into 2 x 256,
    // while a contract's size is per eye, 2 x 1280 = 2560. The height is shared and not doubled.
    const Case cases[] = {
        {"mono", 0, false, false, 512, 512},
        {"stereo, eyes 256 wide", 1, true, false, 512, 512},
        {"stereo under a contract", 1, false, true, 2560, 960},
    };
    for (const Case& c : cases) {
        auto camera = MakeCamera(512, 512);
        camera->SetCameraMode(c.mode);
        if (c.resize) {
            camera->SetSize(512, 512);
        }
        if (c.contract) {
            ASSERT_TRUE(camera->SetGraphicsContract(test::MakeContract(
                1, {{glm::vec3(0.0f), projection}, {glm::vec3(0.0f), projection}}, 1280.0f, 960.0f)));
        }
        // Made only after mode, size and contract are set, so the first size already reflects
        // them.
        camera->InitRenderTarget();
        std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
        ASSERT_TRUE(target) << c.what;
        EXPECT_EQ(target->GetWidth(), c.width) << c.what;
        EXPECT_EQ(target->GetHeight(), c.height) << c.what;
        EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR)) << c.what;
    }
}

TEST_F(RenderTargetTest, ResizesLazilyAndLogsOnlyRealChanges) {
    test::LogRecorder log(kLogVerbose);
    auto camera = MakeCamera(512, 512);
    camera->InitRenderTarget();
    EXPECT_EQ(log.Count("Resizing render target 512, 512"), 1u);

    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    EXPECT_TRUE(target->Update(camera.get()));
    // Only the start of the message is given, so a second resize to whatever size would be counted
    // too.
    EXPECT_EQ(log.Count("Resizing render target"), 1u);  // same size: nothing logged

    camera->SetSize(300, 200);
    EXPECT_EQ(target->GetWidth(), 512);  // not before the next use
    // Called for its effect: it resizes the same object that target already points to.
    camera->GetRenderTarget();
    EXPECT_EQ(target->GetWidth(), 300);
    EXPECT_EQ(target->GetHeight(), 200);
    EXPECT_EQ(log.Count("Resizing render target 300, 200"), 1u);
    GLint textureWidth = 0;
    glBindTexture(GL_TEXTURE_2D, target->GetResolveColorTexture());
    // Asks GL itself, which shows that the texture's storage was resized and not just the reported
    // width.
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &textureWidth);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(textureWidth, 300);
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RenderTargetTest, RenderScaleMarksTheTargetStale) {
    auto camera = MakeCamera(64, 64);
    EXPECT_FALSE(camera->SetRenderScale(2.0f));  // no target yet
    camera->InitRenderTarget();
    // The same 2.0 counts as a change here, although it was passed before the target existed;
    // repeating it once more does not.
    EXPECT_TRUE(camera->SetRenderScale(2.0f));
    EXPECT_FALSE(camera->SetRenderScale(2.0f));
    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    EXPECT_FLOAT_EQ(target->GetFramebufferScale(), 2.0f);
    EXPECT_EQ(target->GetWidth(), 64);  // camera pixels, not window pixels
}

TEST_F(RenderTargetTest, ActivateBeforeInitIsRefused) {
    test::LogCapture log;
    RenderTarget target;
    EXPECT_FALSE(target.Activate());
    EXPECT_EQ(log.Count("Failed to activate render texture " + std::to_string(target.GetID()) +
                        " framebuffer because it was not initialized"),
              1u);
}

TEST_F(RenderTargetTest, OverlayDepthBufferIsSwappedInAndBack) {
    auto camera = MakeCamera(64, 64);
    camera->InitRenderTarget();
    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    ASSERT_TRUE(target->Activate());
    const GLuint sceneDepth = DepthAttachment();
    EXPECT_EQ(target->SwitchToOverlayDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
    const GLuint overlayDepth = DepthAttachment();
    EXPECT_NE(overlayDepth, sceneDepth);
    // A detached depth buffer would read 0 and still differ from sceneDepth, so this is checked
    // separately.
    EXPECT_NE(overlayDepth, 0u);
    EXPECT_EQ(target->RestoreDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
    EXPECT_EQ(DepthAttachment(), sceneDepth);

    // With the window bound nothing can be attached; the error comes back and
    // is cleared.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The error is handed back as the result, and the next check finds none left in GL's queue.
    EXPECT_NE(target->SwitchToOverlayDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_NE(target->RestoreDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
}

TEST_F(RenderTargetTest, ResolveFillsTheColourTexture) {
    auto camera = MakeCamera(16, 8);
    camera->InitRenderTarget();
    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    ASSERT_TRUE(target->Activate());
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    glClearBufferfv(GL_COLOR, 0, red);
    EXPECT_TRUE(target->Resolve());
    // Starts at -1 so that a failed query cannot pass for the expected 0.
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);

    // 16 x 8 pixels of 4 bytes are 512 bytes. GL does not check the buffer's length, and the
    // 64-byte rows need no padding at the default pack alignment of 4.
    std::vector<uint8_t> pixels(16 * 8 * 4, 0);
    glBindTexture(GL_TEXTURE_2D, target->GetResolveColorTexture());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(pixels[0], 255);
    EXPECT_EQ(pixels[1], 0);
    // Byte 508 is the red of the last pixel, so the resolve must have reached the far corner as
    // well as the first pixel.
    EXPECT_EQ(pixels[pixels.size() - 4], 255);
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));

    target->Release();
    EXPECT_FALSE(target->IsInitialized());
    EXPECT_EQ(target->GetResolveColorTexture(), 0u);
}

}  // namespace
}  // namespace qv

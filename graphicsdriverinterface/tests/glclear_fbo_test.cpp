// The clear task on a context that reports OpenGL 4.3, which has no
// glClearTexImage: it clears through a framebuffer of its own. Mesa is told
// to report 4.3 before any context exists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <glad/gl.h>

#include <glutils/glplatformutils.h>
#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

#include "gl/gltexturecleartask.h"

namespace qv::graphics::DriverInterface {
namespace {

// Clears surfaces of one and of three layers through the framebuffer path, reads them back and
// compares every byte. The version override runs while the program's static objects are
// initialised, ahead of the fixture, which refuses to go on if it failed. A framebuffer bound by
// the test stands for the caller's state, which the clear must leave bound.
const bool kVersionOverridden = test::OverrideGLVersion("4.3");

class GLClearFramebufferTest : public test::GLVersionOverrideTest {
protected:
    GLClearFramebufferTest() : test::GLVersionOverrideTest(4, 3) {}

    void SetUp() override {
        ASSERT_TRUE(kVersionOverridden);
        test::GLVersionOverrideTest::SetUp();
    }
};

TEST_F(GLClearFramebufferTest, ClearsEveryLayerAndKeepsTheCallersFramebuffer) {
    auto context = CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    auto clear = std::dynamic_pointer_cast<GLTextureClearTask>(context->CreateTextureClearTask());
    ASSERT_TRUE(clear);
    // Proves the framebuffer path is the one under test; with glClearTexImage in use the rest
    // would show nothing about it.
    EXPECT_FALSE(clear->UsesClearTexture());
    auto download = context->CreateTextureDownloadTask();

    GLuint callers = 0;
    glGenFramebuffers(1, &callers);
    glBindFramebuffer(GL_FRAMEBUFFER, callers);
    for (int layers : {1, 3}) {
        auto surface = context->CreateSurfaceResource(5, 4, ImageFormat::RGBA8, layers);
        ASSERT_TRUE(clear->Clear(surface, 1.0f, 0.0f, 0.0f, 0.0f));
        // The 0xCD fill differs from both expected byte values, so texels left unwritten make the
        // comparison fail.
        std::vector<uint8_t> texels(static_cast<size_t>(surface->GetSize()), 0xCD);
        ASSERT_TRUE(download->Download(surface, texels.data(), ImageFormat::RGBA8));
        std::vector<uint8_t> red;
        // Three layers give 5 * 4 * 3 = 60 texels, or 240 bytes, so a layer left uncleared is
        // noticed.
        for (int i = 0; i < 5 * 4 * layers; ++i) {
            red.insert(red.end(), {255, 0, 0, 0});
        }
        EXPECT_EQ(texels, red) << layers << " layers";
        surface->Release();
    }
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), callers);
    // Unbound before deletion, so the test leaves the default framebuffer behind.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &callers);
    EXPECT_TRUE(clear->Release());
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv::graphics::DriverInterface

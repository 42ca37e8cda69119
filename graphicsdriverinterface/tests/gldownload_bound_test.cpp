// The bounded download on a context that reports OpenGL 4.3, which has no
// glGetTextureImage: the texture's own size, as the GL gives it at the copy,
// bounds it. Mesa is told to report 4.3 before any context exists.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <glad/gl.h>

#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

namespace qv::graphics::DriverInterface {
namespace {

const bool kBoundVersionOverridden = test::OverrideGLVersion("4.3");

class GLDownloadBoundTest : public test::GLVersionOverrideTest {
protected:
    GLDownloadBoundTest() : test::GLVersionOverrideTest(4, 3) {}

    void SetUp() override {
        ASSERT_TRUE(kBoundVersionOverridden);
        test::GLVersionOverrideTest::SetUp();
    }
};

// A surface made by the context keeps its own record of its size; one that
// wraps a texture asks the GL. Either way a texture specified again at a
// larger size (a render target's texture given out anew) is not copied into
// a destination sized for the old one, and one that fits is copied whole.
TEST_F(GLDownloadBoundTest, DownloadIntoNeverWritesPastItsCapacity) {
    ASSERT_FALSE(GLAD_GL_VERSION_4_5);
    auto context = CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    ASSERT_TRUE(context);
    auto download = context->CreateTextureDownloadTask();
    auto upload = context->CreateTextureUploadTask();
    constexpr uint64_t kBytes = 8 * 4 * 4;
    std::vector<uint8_t> pixels(kBytes);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i);
    }
    const std::vector<uint8_t> larger(64 * 64 * 4, 0x11);
    for (const bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "a wrapped texture" : "a surface made by the context");
        std::shared_ptr<SurfaceResource> surface;
        GLuint texture = 0;
        if (wrapped) {
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D, texture);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glBindTexture(GL_TEXTURE_2D, 0);
            const unsigned int name = texture;
            surface = context->CreateSurfaceResourceFromNative(&name, 0, 0);
        } else {
            surface = context->CreateSurfaceResource(8, 4, ImageFormat::RGBA8, 1);
            ASSERT_TRUE(surface);
            ASSERT_TRUE(upload->Upload(surface, pixels.data(), ImageFormat::RGBA8));
            texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(surface->Export()));
        }
        ASSERT_TRUE(surface);

        std::vector<uint8_t> destination(larger.size(), 0xEE);
        ASSERT_TRUE(download->DownloadInto(surface, destination.data(), kBytes, ImageFormat::RGBA8));
        EXPECT_EQ(std::vector<uint8_t>(destination.begin(), destination.begin() + kBytes), pixels);
        EXPECT_EQ(destination[kBytes], 0xEE);
        std::vector<uint8_t> untouched(larger.size(), 0xEE);
        EXPECT_FALSE(download->DownloadInto(surface, untouched.data(), kBytes - 4, ImageFormat::RGBA8));
        EXPECT_EQ(untouched, std::vector<uint8_t>(larger.size(), 0xEE));

        // Specified again through GL, behind the surface's back.
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, larger.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_FALSE(download->DownloadInto(surface, untouched.data(), kBytes, ImageFormat::RGBA8));
        EXPECT_EQ(untouched, std::vector<uint8_t>(larger.size(), 0xEE));
        surface->Release();
    }
    EXPECT_EQ(TakeGLError(), static_cast<unsigned int>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv::graphics::DriverInterface

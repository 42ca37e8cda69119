// Contexts on GLX: current context, shared contexts, binding and the hidden
// window's offscreen contexts.
#include <gtest/gtest.h>

#include <thread>

#include <X11/X.h>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <glutils/glplatformutils.h>
#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>

namespace qv::gl {
namespace {

class GLPlatformUtilsTest : public test::GLTest {
protected:
    // A texture with one known texel, made on the current context.
    static GLuint MakeTexture() {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        const unsigned char texel[4] = {1, 2, 3, 4};
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
        glBindTexture(GL_TEXTURE_2D, 0);
        glFinish();
        return texture;
    }
};

TEST_F(GLPlatformUtilsTest, CurrentContextAndDeviceContextAreTheWindows) {
    GLContextHandle current = GetCurrentContext();
    EXPECT_TRUE(current.set);
    EXPECT_NE(current.handle, nullptr);
    EXPECT_NE(current.display, nullptr);
    GLDeviceContext dc = GetCurrentDC();
    EXPECT_NE(dc.display, nullptr);
    EXPECT_NE(dc.drawable, 0u);

    int major = 0;
    int minor = 0;
    GetGLVersion(&major, &minor);
    EXPECT_TRUE(major > 4 || (major == 4 && minor >= 1)) << major << "." << minor;
}

TEST_F(GLPlatformUtilsTest, CreatedContextSharesObjectsAndBindsAndDestroys) {
    GLuint texture = MakeTexture();
    GLDeviceContext dc = GetCurrentDC();
    GLContextHandle window = GetCurrentContext();

    GLContextHandle shared = CreateContext(&dc, &window);
    ASSERT_TRUE(shared.set);
    ASSERT_NE(shared.handle, nullptr);
    ASSERT_TRUE(MakeCurrent(&dc, &shared));
    EXPECT_EQ(GetCurrentContext().handle, shared.handle);
    EXPECT_EQ(glIsTexture(texture), GL_TRUE);
    unsigned char texel[4] = {};
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    EXPECT_EQ(texel[2], 3);
    glBindTexture(GL_TEXTURE_2D, 0);

    // Destroying unbinds first.
    EXPECT_TRUE(DestroyContext(&shared));
    EXPECT_EQ(GetCurrentContext().handle, nullptr);

    glfwMakeContextCurrent(m_context.GetWindow());
    glDeleteTextures(1, &texture);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLPlatformUtilsTest, NullArgumentsGiveASetNullHandle) {
    GLDeviceContext dc = GetCurrentDC();
    GLContextHandle window = GetCurrentContext();
    for (auto [deviceContext, share] : {std::pair{static_cast<GLDeviceContext*>(nullptr), &window},
                                        std::pair{&dc, static_cast<GLContextHandle*>(nullptr)}}) {
        GLContextHandle handle = CreateContext(deviceContext, share);
        EXPECT_TRUE(handle.set);
        EXPECT_EQ(handle.handle, nullptr);
    }
    GLContextHandle unset;
    EXPECT_FALSE(unset.set);
    EXPECT_EQ(unset.handle, nullptr);
}

TEST_F(GLPlatformUtilsTest, NullBindingUnbindsAndBadBindingsFailWithoutRetrying) {
    GLDeviceContext dc = GetCurrentDC();
    GLContextHandle window = GetCurrentContext();
    EXPECT_TRUE(MakeCurrent(nullptr, nullptr));
    EXPECT_EQ(GetCurrentContext().handle, nullptr);
    // Nothing current: unbinding again is fine.
    EXPECT_TRUE(MakeCurrent(nullptr, nullptr));

    // A context without any display cannot be bound.
    test::LogRecorder log;
    GLContextHandle orphan(window.handle, nullptr);
    EXPECT_FALSE(MakeCurrent(nullptr, &orphan));
    EXPECT_EQ(log.Count("glXMakeContextCurrent failed"), 1u);
    EXPECT_EQ(log.Count("will retry"), 0u);

    ASSERT_TRUE(MakeCurrent(&dc, &window));
    EXPECT_EQ(GetCurrentContext().handle, window.handle);
}

TEST(GLPlatformUtilsRetryTest, TransientErrors) {
    struct Case {
        int error;
        bool bindsContext;
        bool transient;
    };
    const Case cases[] = {
        {BadAlloc, true, true},     {BadAlloc, false, true},   {BadDrawable, true, true},
        {BadDrawable, false, false}, {BadWindow, true, true},   {BadWindow, false, false},
        {BadMatch, true, false},    {BadAccess, true, false},  {0, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsTransientMakeCurrentError(c.error, c.bindsContext), c.transient)
            << c.error << " " << c.bindsContext;
    }
}

TEST_F(GLPlatformUtilsTest, OffscreenContextsShareWithTheHiddenWindow) {
    GLDeviceContext firstDc;
    GLContextHandle first;
    ASSERT_TRUE(CreateOffscreenContext(&firstDc, &first, -1, 5, true, true));
    EXPECT_NE(first.handle, nullptr);
    if (IsHiddenWindowContext(first)) {
        // This call made the window: it leaves no context current.
        EXPECT_EQ(glfwGetCurrentContext(), nullptr);
        EXPECT_EQ(GetCurrentContext().handle, nullptr);
    } else {
        // An earlier test of this process made it: this call bound nothing,
        // the test's own context is still current.
        EXPECT_EQ(glfwGetCurrentContext(), m_context.GetWindow());
    }

    ASSERT_TRUE(MakeCurrent(&firstDc, &first));
    GLuint texture = MakeTexture();
    ASSERT_TRUE(MakeCurrent(nullptr, nullptr));

    // While the window lives, further calls give new contexts shared with it.
    GLDeviceContext secondDc;
    GLContextHandle second;
    ASSERT_TRUE(CreateOffscreenContext(&secondDc, &second, 1, 0, false, false));
    EXPECT_NE(second.handle, first.handle);
    EXPECT_FALSE(IsHiddenWindowContext(second));
    ASSERT_TRUE(MakeCurrent(&secondDc, &second));
    EXPECT_EQ(glIsTexture(texture), GL_TRUE);
    glDeleteTextures(1, &texture);
    EXPECT_TRUE(DestroyContext(&second));
    // The first context handed out is still alive: the window was not replaced.
    ASSERT_TRUE(MakeCurrent(&firstDc, &first));
    EXPECT_EQ(GetCurrentContext().handle, first.handle);
    ASSERT_TRUE(MakeCurrent(nullptr, nullptr));

    glfwMakeContextCurrent(m_context.GetWindow());
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

// The hidden window is made on the main thread only, and leaves the default
// window hints behind (a later viewport window must not be born hidden).
TEST_F(GLPlatformUtilsTest, HiddenWindowOnTheMainThreadOnlyAndHintsReset) {
    GLDeviceContext workerDc;
    GLContextHandle workerContext;
    bool workerMade = false;
    test::LogRecorder log;
    std::thread([&] { workerMade = CreateOffscreenContext(&workerDc, &workerContext, -1, -1, true, true); }).join();
    if (workerMade) {
        GTEST_SKIP() << "the hidden window was made by an earlier test of this process";
    }
    EXPECT_EQ(log.Count("can only be made on the main thread"), 1u);

    GLDeviceContext dc;
    GLContextHandle own;
    ASSERT_TRUE(CreateOffscreenContext(&dc, &own, -1, -1, true, true));
    EXPECT_TRUE(IsHiddenWindowContext(own));
    ASSERT_TRUE(MakeCurrent(&dc, &own));
    GLuint texture = MakeTexture();

    // Once the window exists, other threads get contexts shared with it, also
    // while its own context is current elsewhere (here).
    bool sees = false;
    std::thread([&] {
        if (!CreateOffscreenContext(&workerDc, &workerContext, -1, -1, true, true)) {
            return;
        }
        if (MakeCurrent(&workerDc, &workerContext)) {
            sees = glIsTexture(texture) == GL_TRUE;
        }
        DestroyContext(&workerContext);
    }).join();
    EXPECT_TRUE(sees);
    glDeleteTextures(1, &texture);
    ASSERT_TRUE(MakeCurrent(nullptr, nullptr));

    GLFWwindow* plain = glfwCreateWindow(8, 8, "plain", nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(glfwGetWindowAttrib(plain, GLFW_VISIBLE), GLFW_TRUE);
    glfwDestroyWindow(plain);
    glfwMakeContextCurrent(m_context.GetWindow());
}

TEST(GLPlatformUtilsNullTest, OutputsMustBeGiven) {
    test::LogRecorder log;
    GLContextHandle handle;
    EXPECT_FALSE(CreateOffscreenContext(nullptr, &handle, 4, 1, true, true));
    EXPECT_FALSE(DestroyContext(nullptr));
    EXPECT_EQ(log.Texts(kLogError).size(), 2u);
}

}  // namespace
}  // namespace qv::gl

// The test context: hidden GLFW window, OpenGL 4.1 core, forward-compatible.
#include <gltestsupport/gltestcontext.h>

#include <cstdlib>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <glutils/glplatformutils.h>

namespace qv::test {

// Starting with Destroy lets one object be created repeatedly: a second call replaces the first
// window instead of losing its handle.
bool GLTestContext::Create(int width, int height, int samples) {
    Destroy();
    if (glfwInit() != GLFW_TRUE) {
        const char* description = nullptr;
        glfwGetError(&description);
        m_error = std::string("glfwInit failed (is DISPLAY set?): ") + (description != nullptr ? description : "");
        return false;
    }
    // Other code (the offscreen context) leaves hints behind.
    glfwDefaultWindowHints();
    // GLFW reads hints when the window is created, so they all have to be set before
    // glfwCreateWindow.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SAMPLES, samples);
    m_window = glfwCreateWindow(width, height, "gltest", nullptr, nullptr);
    if (m_window == nullptr) {
        const char* description = nullptr;
        glfwGetError(&description);
        m_error = std::string("glfwCreateWindow failed: ") + (description != nullptr ? description : "");
        return false;
    }
    glfwMakeContextCurrent(m_window);
    // Has to follow glfwMakeContextCurrent, because GL entry points are looked up for the current
    // context.
    if (!gl::LoadGLFunctions()) {
        m_error = "loading the GL entry points failed";
        // Leaves m_window null after the failure, which is what HasContext tests; m_error survives
        // the call.
        Destroy();
        return false;
    }
    return true;
}

void GLTestContext::Destroy() {
    if (m_window != nullptr) {
        // Detaches only its own context, so another window's context stays current.
        if (glfwGetCurrentContext() == m_window) {
            glfwMakeContextCurrent(nullptr);
        }
        glfwDestroyWindow(m_window);
        m_window = nullptr;
    }
}

void GLTest::SetUp() {
    ASSERT_TRUE(m_context.Create()) << m_context.GetError();
    // Drops errors left over from creating the context, so a later TakeGLError reports only the
    // test's own.
    TakeGLError();
}

void GLTest::TearDown() {
    m_context.Destroy();
}

unsigned int GLTest::TakeGLError() {
    GLenum first = GL_NO_ERROR;
    // The bound ends the loop even when glGetError keeps returning an error.
    for (int i = 0; i < 64; ++i) {
        GLenum error = glGetError();
        if (error == GL_NO_ERROR) {
            break;
        }
        if (first == GL_NO_ERROR) {
            first = error;
        }
    }
    return first;
}

bool OverrideGLVersion(const char* version) {
    // With overwrite 0, an existing value is kept and setenv still returns 0, so true does not
    // mean that version was taken.
    return setenv("MESA_GL_VERSION_OVERRIDE", version, 0) == 0;
}

void GLVersionOverrideTest::SetUp() {
    // Returns from here when the base set-up fails, so the version is not queried without a
    // context.
    ASSERT_NO_FATAL_FAILURE(GLTest::SetUp());
    int major = 0;
    int minor = 0;
    gl::GetGLVersion(&major, &minor);
    if (major != m_major || minor != m_minor) {
        GTEST_SKIP() << "the driver ignored the version override and reports " << major << "." << minor;
    }
}

}  // namespace qv::test

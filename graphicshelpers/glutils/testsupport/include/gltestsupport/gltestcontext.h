// An OpenGL 4.1 core context for tests: a hidden GLFW window whose context is
// current on the calling thread, with the GL entry points loaded.
//
// GL tests are registered with qv_add_test(... GL): CTest runs them on the Xvfb
// server of the "xvfb" fixture (Mesa's llvmpipe). Run by hand they need a
// DISPLAY.
#pragma once

#include <string>

#include <gtest/gtest.h>

struct GLFWwindow;

namespace qv::test {

class GLTestContext {
public:
    GLTestContext() = default;
    ~GLTestContext() { Destroy(); }
    GLTestContext(const GLTestContext&) = delete;
    GLTestContext& operator=(const GLTestContext&) = delete;

    // Makes the window (width x height, samples for multisampling, 0 for
    // none) and leaves its context current. False with GetError() telling why.
    bool Create(int width = 64, int height = 64, int samples = 0);
    // Destroys the window. GLFW stays initialised for the rest of the process
    // (other code may hold windows of its own).
    void Destroy();

    GLFWwindow* GetWindow() const { return m_window; }
    const std::string& GetError() const { return m_error; }

private:
    GLFWwindow* m_window = nullptr;
    std::string m_error;
};

// A fixture whose tests run with a fresh context current. A test fails (not
// skips) when no context comes up: in CI that is a fault to see. A fixture
// built on it calls ASSERT_NO_FATAL_FAILURE(GLTest::SetUp()) first, so that
// its own set-up never runs without a context, and its tear-down releases GL
// objects only when HasContext().
class GLTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Whether SetUp made the context (it is current until TearDown).
    bool HasContext() const { return m_context.GetWindow() != nullptr; }

    // Drains the GL error queue; the first error found, GL_NO_ERROR for none.
    static unsigned int TakeGLError();

    GLTestContext m_context;
};

// Asks Mesa to report version (such as "4.2") for contexts made from now on,
// to reach the code paths of older drivers. Call it before any context exists
// (from a static initialiser of the test file); an override already in the
// environment is kept. False when the environment could not be set.
bool OverrideGLVersion(const char* version);

// A GLTest whose context must report major.minor (see OverrideGLVersion);
// skips when the driver ignored the override.
class GLVersionOverrideTest : public GLTest {
protected:
    GLVersionOverrideTest(int major, int minor) : m_major(major), m_minor(minor) {}
    void SetUp() override;

private:
    int m_major;
    int m_minor;
};

}  // namespace qv::test

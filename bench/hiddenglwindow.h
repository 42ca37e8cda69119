// A hidden GLFW window whose OpenGL 4.1 core context is current on the calling
// thread, with the GL entry points loaded: the context of the benchmarks that
// draw.
#pragma once

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <glutils/glplatformutils.h>

namespace qv::bench {

// Null when no context came up (no display, or no OpenGL 4.1).
inline GLFWwindow* CreateHiddenGLWindow(const char* title) {
    if (glfwInit() != GLFW_TRUE) {
        return nullptr;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(64, 64, title, nullptr, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    glfwMakeContextCurrent(window);
    if (!gl::LoadGLFunctions()) {
        glfwDestroyWindow(window);
        return nullptr;
    }
    return window;
}

inline void DestroyHiddenGLWindow(GLFWwindow* window) {
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace qv::bench

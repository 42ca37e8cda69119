// ViewportRender: the window, the GL state, event dispatch and drawing one
// view.
#include <dorvaleserver/app/viewportrender.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/core/scene.h>
#include <logging/logger.h>

namespace qv {

namespace {

// What GLFW said of the calling thread's last failed call, with its code.
std::string LastGlfwError() {
    // glfwGetError also clears the stored error, so one failure can be read only once. It leaves
    // the pointer null when there is no error, hence the fallback text. The description is copied
    // into the returned string because GLFW owns it and may replace it at the next error.
    const char* description = nullptr;
    const int code = glfwGetError(&description);
    return std::string(description != nullptr ? description : "GLFW gave no reason") + " (GLFW error " +
           std::to_string(code) + ")";
}

// A viewport (x, y, width, height) scaled and truncated to pixels.
void SetViewport(const glm::vec4& viewport, float scale) {
    // The casts drop the fraction: a width of 641 at scale 1.5 is 961.5 and becomes 961 pixels.
    glViewport(static_cast<GLint>(viewport.x * scale), static_cast<GLint>(viewport.y * scale),
               static_cast<GLsizei>(viewport.z * scale), static_cast<GLsizei>(viewport.w * scale));
}

}  // namespace

// Command lists.

void ViewportRender::CommandList::AddCommand(std::function<void()> command) {
    std::lock_guard lock(m_mutex);
    m_commands.push_back(std::move(command));
}

// Runs a copy of the list with the mutex released, so a command may itself call AddCommand without
// deadlock. The list stays as it was, so its commands run again at the next call, and one added
// during the run waits until then.
void ViewportRender::CommandList::RunKept() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(m_mutex);
        commands = m_commands;
    }
    for (const std::function<void()>& command : commands) {
        command();
    }
}

// Swaps the list out under the lock, so each command runs once and in the order added. One queued
// while these run lands in the emptied list and waits for the next call.
void ViewportRender::CommandList::RunTaken() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(m_mutex);
        commands.swap(m_commands);
    }
    for (const std::function<void()>& command : commands) {
        command();
    }
}

// Life.

ViewportRender::ViewportRender() = default;

ViewportRender::~ViewportRender() {
    // A window left open (the display was lost) no longer reaches this
    // renderer's handlers.
    if (m_window != nullptr) {
        glfwSetWindowUserPointer(m_window, nullptr);
    }
}

bool ViewportRender::Init(const std::string& title, bool visible) {
    // Stored before InitGfx, which reads it to create the window.
    m_title = title;
    if (!InitGfx(visible)) {
        LOG_ERROR("Failed to initialize the graphics system");
        return false;
    }
    return true;
}

bool ViewportRender::InitGfx(bool visible) {
    LOG_INFO("Initializing viewport renderer's gfx system");
    if (glfwInit() != GLFW_TRUE) {
        LOG_ERROR("Failed to initialize GLFW, %s", LastGlfwError().c_str());
        return false;
    }
    // SetWindowSize reads this later and leaves a hidden window at its size.
    m_visible = visible;
    // Hints left behind by other windows of the process do not apply here.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, visible ? GLFW_TRUE : GLFW_FALSE);
    // Requests a forward-compatible 4.1 core context, in which the deprecated fixed-function calls
    // are not available.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SAMPLES, 4);
    // The 1 by 1 size is only a start: Render resizes a visible window to the camera's viewport,
    // unless the camera's size is overridden.
    m_window = glfwCreateWindow(1, 1, m_title.c_str(), nullptr, nullptr);
    if (m_window == nullptr) {
        LOG_ERROR("glfwCreateWindow() failed, %s", LastGlfwError().c_str());
        return false;
    }
    // The swap interval, the function loader and every gl call below act on the calling thread's
    // current context, so this has to come first.
    glfwMakeContextCurrent(m_window);
    // One makes a buffer swap wait for the next vertical retrace.
    glfwSwapInterval(1);
    if (gladLoadGL(reinterpret_cast<GLADloadfunc>(glfwGetProcAddress)) == 0) {
        LOG_ERROR("gladLoadGLLoader() failed");
        return false;
    }

    // The callbacks find this renderer's handlers through the window.
    glfwSetWindowUserPointer(m_window, this);
    glfwSetKeyCallback(m_window, &ViewportRender::OnKey);
    glfwSetCursorPosCallback(m_window, &ViewportRender::OnCursorPosition);
    glfwSetMouseButtonCallback(m_window, &ViewportRender::OnMouseButton);
    glfwSetScrollCallback(m_window, &ViewportRender::OnScroll);
    glfwSetWindowPosCallback(m_window, &ViewportRender::OnWindowPosition);
    glfwSetWindowSizeCallback(m_window, &ViewportRender::OnWindowSize);
    glfwSetWindowFocusCallback(m_window, &ViewportRender::OnWindowFocus);

    LOG_INFO("OpenGL Version: %s", reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    GLint textureSize = 0;
    GLint renderbufferSize = 0;
    GLint viewportSize[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &textureSize);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbufferSize);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewportSize);
    // A render target has to fit the texture, renderbuffer and viewport limits at once, so the
    // smallest counts: with 16384, 16384 and a viewport of 32768 by 32768 the result is 16384.
    m_maxRenderTargetSize.store(std::min({textureSize, renderbufferSize, viewportSize[0], viewportSize[1]}));

    // Writes to an sRGB framebuffer are converted from linear values, so shaders are expected to
    // put out linear color.
    glEnable(GL_FRAMEBUFFER_SRGB);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_MULTISAMPLE);
    glEnable(GL_POLYGON_OFFSET_FILL);
    // The factor of 0 ignores the slope, and 15 units push filled polygons back by a constant
    // small depth. Lines drawn on the same surface are then nearer and pass GL_LESS instead of
    // flickering.
    glPolygonOffset(0.0f, 15.0f);

    // Runs last, so these commands find a current context, loaded functions and the state set
    // above. The list is kept, so another InitGfx would run them again.
    m_postInit.RunKept();
    return true;
}

// The window goes before glfwTerminate, after which no GLFW window may be used. Clearing the
// pointer makes a later Render stop at its check and keeps the destructor from touching a
// destroyed window.
void ViewportRender::ClearGfx() {
    LOG_INFO("Shutting down viewport renderer's gfx system");
    if (m_window != nullptr) {
        glfwDestroyWindow(m_window);
        m_window = nullptr;
    }
    glfwTerminate();
}

// Drawing.

bool ViewportRender::Render(const std::shared_ptr<Camera>& camera, Scene* scene, const RenderFlags& renderFlags,
                            bool toWindow) {
    // The window's event handlers run inside this call, on this thread, so commands they queue are
    // already taken by RunTaken below in the same frame.
    glfwPollEvents();
    if (m_window == nullptr) {
        LOG_FATAL("No window was created");
        return false;
    }
    // Another window of the process may have made its own context current; the queued commands and
    // all drawing below need this one.
    glfwMakeContextCurrent(m_window);
    m_commandQueue.RunTaken();

    // Held for the whole call: a command queued on the next frame may replace
    // the camera's target. Rebuilt here, after the resizes just run, and
    // only here: the caller waited for the reads of the last frame.
    const std::shared_ptr<RenderTarget> target = camera->UpdateRenderTarget();
    if (toWindow) {
        // Framebuffer 0 is the window's own.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    } else if (!target || !target->IsCompleteFor(*camera)) {
        // An off-screen pass draws into its camera's whole target, at the
        // size it was built for, or not at all (the window's buffers are not
        // its to draw into).
        return false;
    } else {
        target->Activate();
    }
    // A camera without a target has no scale of its own; the window's pixels
    // are then taken one to one.
    const float scale = target ? target->GetFramebufferScale() : 1.0f;
    // Only a window pass scales the viewport. With a target scale of 2, a 640 by 480 viewport
    // covers 1280 by 960 window pixels, but stays 640 by 480 in an off-screen pass. RenderScene
    // gets the target's scale in both.
    const float viewportScale = toWindow ? scale : 1.0f;

    glClear(GL_DEPTH_BUFFER_BIT);
    const glm::vec4 clearColor = camera->GetClearColor();
    // Clears color buffer 0 of the bound framebuffer, reading four floats from x on, without
    // changing the context's stored clear color.
    glClearBufferfv(GL_COLOR, 0, &clearColor.x);

    // Runs after the clears, so what these commands draw is not wiped, and the scene is drawn
    // after it.
    m_preDraw.RunKept();

    const bool sizeOverridden = camera->IsSizeOverridden();
    // Any mode but 0 draws the scene twice, once for each eye, with that eye's viewport and
    // projection.
    if (camera->GetCameraMode() != 0) {
        const std::array<glm::vec4, 2> eyeViewports = camera->GetEyeViewports();
        const std::array<glm::mat4, 2> eyeViewProjections = camera->GetEyeViewProjections();
        if (toWindow && !sizeOverridden) {
            // The window takes both eyes side by side: two viewports of 960 by 1080 give 1920 by
            // 1080. With unequal heights the taller one counts.
            SetWindowSize(static_cast<int>(eyeViewports[0].z + eyeViewports[1].z),
                          static_cast<int>(std::max(eyeViewports[0].w, eyeViewports[1].w)));
        }
        for (size_t eye = 0; eye < 2; ++eye) {
            SetViewport(eyeViewports[eye], viewportScale);
            // A null scene is no failure: the view stays cleared and the commands before and after
            // drawing still run. A failed RenderScene returns at once, so the post-draw commands
            // and Resolve are skipped and the caller must not take the frame as drawn.
            if (scene != nullptr &&
                !scene->RenderScene(camera, eyeViewProjections[eye], static_cast<int32_t>(scale), renderFlags)) {
                LOG_WARNING("Failed to render scene");
                return false;
            }
        }
    } else {
        const glm::vec4 viewport = camera->GetViewport();
        if (toWindow && !sizeOverridden) {
            SetWindowSize(static_cast<int>(viewport.z), static_cast<int>(viewport.w));
        }
        SetViewport(viewport, viewportScale);
        if (scene != nullptr && !scene->RenderScene(camera, camera->GetViewProjectionMatrix(),
                                                    static_cast<int32_t>(scale), renderFlags)) {
            LOG_WARNING("Failed to render scene");
            return false;
        }
    }

    // Comes before Resolve, so what these commands draw into an off-screen target is already there
    // when it is resolved.
    m_postDraw.RunKept();
    if (!toWindow && target) {
        target->Resolve();
    }
    return true;
}

// Divides the shorter framebuffer side by the shorter window side: a window of 800 by 600 with a
// framebuffer of 1600 by 1200 gives 1200 / 600 = 2. A zero side, as a minimized window can have,
// yields 1 and avoids dividing by zero.
float ViewportRender::GetFramebufferScale(GLFWwindow* window) {
    int windowWidth = 0;
    int windowHeight = 0;
    int framebufferWidth = 0;
    int framebufferHeight = 0;
    glfwGetWindowSize(window, &windowWidth, &windowHeight);
    glfwGetFramebufferSize(window, &framebufferWidth, &framebufferHeight);
    if (windowWidth == 0 || windowHeight == 0 || framebufferWidth == 0 || framebufferHeight == 0) {
        LOG_WARNING("Window %p has zero dimensions, assuming DPI scaling of 1.0", static_cast<void*>(window));
        return 1.0f;
    }
    return static_cast<float>(std::min(framebufferWidth, framebufferHeight)) /
           static_cast<float>(std::min(windowWidth, windowHeight));
}

void ViewportRender::SetWindowSize(int width, int height) {
    if (m_window != nullptr && m_visible) {
        glfwSetWindowSize(m_window, width, height);
    }
}

void ViewportRender::SwapBuffers() {
    // Render never swaps, so a window pass becomes visible only when the caller comes here
    // afterwards.
    glfwSwapBuffers(m_window);
}

// Handler lists and their dispatch.

void ViewportRender::AddKeyCallback(KeyHandler handler) {
    // Handlers run in the order added. Unlike the command lists these have no lock, and dispatch
    // iterates over the vector itself, so a handler must not add another of its own kind while it
    // runs.
    m_handlers.key.push_back(std::move(handler));
}

void ViewportRender::AddCursorPositionCallback(CursorPositionHandler handler) {
    m_handlers.cursorPosition.push_back(std::move(handler));
}

void ViewportRender::AddMouseButtonCallback(MouseButtonHandler handler) {
    m_handlers.mouseButton.push_back(std::move(handler));
}

void ViewportRender::AddScrollCallback(ScrollHandler handler) {
    m_handlers.scroll.push_back(std::move(handler));
}

void ViewportRender::AddWindowFocusCallback(WindowFocusHandler handler) {
    m_handlers.windowFocus.push_back(std::move(handler));
}

void ViewportRender::AddWindowPositionCallback(WindowPositionHandler handler) {
    m_handlers.windowPosition.push_back(std::move(handler));
}

void ViewportRender::AddWindowSizeCallback(WindowSizeHandler handler) {
    m_handlers.windowSize.push_back(std::move(handler));
}

// GLFW's callbacks are plain functions without an object, so the renderer is recovered from the
// window's user pointer. It is null once the destructor has cleared it, and each dispatcher then
// drops the event.
ViewportRender::Handlers* ViewportRender::HandlersOf(GLFWwindow* window) {
    auto* renderer = static_cast<ViewportRender*>(glfwGetWindowUserPointer(window));
    return renderer != nullptr ? &renderer->m_handlers : nullptr;
}

void ViewportRender::OnKey(GLFWwindow* window, int key, int scancode, int action, int mods) {
    Handlers* handlers = HandlersOf(window);
    if (handlers == nullptr) {
        return;
    }
    // Saved before the handlers run, because GLFW's cursor event carries no modifiers and
    // OnCursorPosition passes on the ones kept here.
    handlers->lastModifiers = mods;
    for (const KeyHandler& handler : handlers->key) {
        handler(window, key, scancode, action, mods);
    }
}

void ViewportRender::OnCursorPosition(GLFWwindow* window, double x, double y) {
    Handlers* handlers = HandlersOf(window);
    if (handlers == nullptr) {
        return;
    }
    for (const CursorPositionHandler& handler : handlers->cursorPosition) {
        handler(window, x, y, handlers->lastModifiers);
    }
}

void ViewportRender::OnMouseButton(GLFWwindow* window, int button, int action, int mods) {
    if (Handlers* handlers = HandlersOf(window)) {
        for (const MouseButtonHandler& handler : handlers->mouseButton) {
            handler(window, button, action, mods);
        }
    }
}

void ViewportRender::OnScroll(GLFWwindow* window, double xOffset, double yOffset) {
    if (Handlers* handlers = HandlersOf(window)) {
        for (const ScrollHandler& handler : handlers->scroll) {
            handler(window, xOffset, yOffset);
        }
    }
}

void ViewportRender::OnWindowPosition(GLFWwindow* window, int x, int y) {
    Handlers* handlers = HandlersOf(window);
    if (handlers == nullptr) {
        return;
    }
    // GLFW returns a monitor only for a full-screen window, so handlers get null for an ordinary
    // one and must allow for it.
    GLFWmonitor* monitor = glfwGetWindowMonitor(window);
    for (const WindowPositionHandler& handler : handlers->windowPosition) {
        handler(window, x, y, monitor);
    }
}

void ViewportRender::OnWindowSize(GLFWwindow* window, int width, int height) {
    if (Handlers* handlers = HandlersOf(window)) {
        for (const WindowSizeHandler& handler : handlers->windowSize) {
            // These are screen coordinates, which differ from framebuffer pixels on a scaled
            // display.
            handler(window, width, height);
        }
    }
}

void ViewportRender::OnWindowFocus(GLFWwindow* window, int focused) {
    if (Handlers* handlers = HandlersOf(window)) {
        for (const WindowFocusHandler& handler : handlers->windowFocus) {
            handler(window, focused);
        }
    }
}

}  // namespace qv

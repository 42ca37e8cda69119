// ViewportRender: the server's window and GL context, and the per-call
// drawing of one camera's view into the window or the camera's target.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct GLFWmonitor;
struct GLFWwindow;

namespace qv {

class Camera;
class RenderFlags;
class Scene;

// Opens a GLFW window with an OpenGL 4.1 core, forward-compatible context of
// 4 samples; hidden unless asked to be visible, in which case it also owns
// the context. Dispatches the window's input and window events to this
// renderer's handler lists, which the callbacks find through the window's
// user pointer, and draws the scene from one camera per Render.
//
// Threads: everything but the command lists' AddCommand runs on the main
// thread, which owns the window and the context. Other threads hand work to
// the main thread through the command queue, which the next Render runs.
// The handler lists are filled at start-up on the main thread and read by the
// callbacks on the same thread, without a lock.
class ViewportRender {
public:
    // Commands, each guarded by its own mutex; commands run outside it.
    class CommandList {
    public:
        // Any thread.
        void AddCommand(std::function<void()> command);
        // Runs a copy of the list in order; the list is kept.
        void RunKept();
        // Takes the whole list out and runs it in order; commands added
        // meanwhile wait for the next call.
        void RunTaken();

    private:
        std::mutex m_mutex;
        std::vector<std::function<void()>> m_commands;
    };

    using KeyHandler = std::function<void(GLFWwindow*, int key, int scancode, int action, int mods)>;
    using CursorPositionHandler = std::function<void(GLFWwindow*, double x, double y, int mods)>;
    using MouseButtonHandler = std::function<void(GLFWwindow*, int button, int action, int mods)>;
    using ScrollHandler = std::function<void(GLFWwindow*, double xOffset, double yOffset)>;
    using WindowFocusHandler = std::function<void(GLFWwindow*, int focused)>;
    using WindowPositionHandler = std::function<void(GLFWwindow*, int x, int y, GLFWmonitor*)>;
    using WindowSizeHandler = std::function<void(GLFWwindow*, int width, int height)>;

    ViewportRender();
    // A window still open (ClearGfx not run) stays, but its events no longer
    // reach the handlers.
    ~ViewportRender();
    ViewportRender(const ViewportRender&) = delete;
    ViewportRender& operator=(const ViewportRender&) = delete;

    // Stores the title and opens the window (InitGfx).
    bool Init(const std::string& title, bool visible);
    // Opens the window (1 x 1 until it takes a camera's size), makes its
    // context current, loads GL, registers the callbacks, sets the fixed GL
    // state and runs the post-initialisation list. A window made before a
    // later failure stays until ClearGfx.
    bool InitGfx(bool visible);
    // Draws the scene from camera into the window (toWindow) or into the
    // camera's render target, which is then resolved. Runs the command queue
    // first. A visible window takes the camera's size unless the camera's
    // size was set explicitly. False, logged, when the scene pass failed;
    // false, with nothing drawn, when the pass is not to the window and the
    // camera has no complete render target.
    bool Render(const std::shared_ptr<Camera>& camera, Scene* scene, const RenderFlags& renderFlags, bool toWindow);
    // Destroys the window and ends GLFW. Every other GL object must be
    // released before.
    void ClearGfx();

    // Framebuffer pixels per window pixel; 1 with a warning for a window of
    // zero size.
    static float GetFramebufferScale(GLFWwindow* window);
    // Only a visible window is resized.
    void SetWindowSize(int width, int height);
    void SwapBuffers();
    GLFWwindow* GetWindow() const { return m_window; }
    // The largest width and height of a render target the context can draw
    // into: the least of its texture, renderbuffer and viewport limits. 0
    // before InitGfx. Any thread.
    int GetMaxRenderTargetSize() const { return m_maxRenderTargetSize.load(); }

    // This window's handler lists; handlers run in the order added, for as
    // long as the renderer lives.
    void AddKeyCallback(KeyHandler handler);
    void AddCursorPositionCallback(CursorPositionHandler handler);
    void AddMouseButtonCallback(MouseButtonHandler handler);
    void AddScrollCallback(ScrollHandler handler);
    void AddWindowFocusCallback(WindowFocusHandler handler);
    void AddWindowPositionCallback(WindowPositionHandler handler);
    void AddWindowSizeCallback(WindowSizeHandler handler);

    // Run by Render before drawing and after a successful draw; kept.
    CommandList& GetPreDrawList() { return m_preDraw; }
    CommandList& GetPostDrawList() { return m_postDraw; }
    // Run once at the end of InitGfx; kept.
    CommandList& GetPostInitList() { return m_postInit; }
    // Taken out and run at the start of every Render.
    CommandList& GetCommandQueue() { return m_commandQueue; }

private:
    struct Handlers {
        std::vector<KeyHandler> key;
        std::vector<CursorPositionHandler> cursorPosition;
        std::vector<MouseButtonHandler> mouseButton;
        std::vector<ScrollHandler> scroll;
        std::vector<WindowFocusHandler> windowFocus;
        std::vector<WindowPositionHandler> windowPosition;
        std::vector<WindowSizeHandler> windowSize;
        // The modifier bits of the last key event, handed to cursor handlers.
        int lastModifiers = 0;
    };

    // The handlers of the renderer whose window this is; null for a window
    // of no renderer (or of one that is gone).
    static Handlers* HandlersOf(GLFWwindow* window);
    // GLFW's callbacks, the same for every window.
    static void OnKey(GLFWwindow* window, int key, int scancode, int action, int mods);
    static void OnCursorPosition(GLFWwindow* window, double x, double y);
    static void OnMouseButton(GLFWwindow* window, int button, int action, int mods);
    static void OnScroll(GLFWwindow* window, double xOffset, double yOffset);
    static void OnWindowPosition(GLFWwindow* window, int x, int y);
    static void OnWindowSize(GLFWwindow* window, int width, int height);
    static void OnWindowFocus(GLFWwindow* window, int focused);

    CommandList m_preDraw;
    CommandList m_postDraw;
    CommandList m_postInit;
    CommandList m_commandQueue;
    Handlers m_handlers;
    std::string m_title;
    GLFWwindow* m_window = nullptr;
    std::atomic<int> m_maxRenderTargetSize{0};
    bool m_visible = false;
};

}  // namespace qv

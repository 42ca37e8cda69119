// GLX and GLFW implementation of the context functions: contexts that share
// objects, binding with retries, and the hidden window's offscreen context.
#include <glutils/glplatformutils.h>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <glad/gl.h>
#include <glad/glx.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <unistd.h>

#include <logging/logger.h>

namespace qv::gl {

namespace {

constexpr int kMakeCurrentAttempts = 5;
constexpr auto kMakeCurrentRetryDelay = std::chrono::milliseconds(16);

// Guards loading of the entry points.
std::mutex g_loadMutex;
bool g_glxLoaded = false;
bool g_glLoaded = false;

// The hidden window of CreateOffscreenContext and its own context.
std::mutex g_hiddenWindowMutex;
GLFWwindow* g_hiddenWindow = nullptr;
void* g_hiddenWindowContext = nullptr;
GLDeviceContext g_hiddenWindowDeviceContext;
int g_hiddenWindowMajor = 4;
int g_hiddenWindowMinor = 3;

// The process's first thread, where GLFW wants its windows made.
bool IsMainThread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// X reports failures of GLX requests as asynchronous errors whose default
// handler ends the process. A trap installs a handler that records the error
// instead, for the requests made while it lives. The handler is process-wide,
// so traps are taken one at a time.
std::mutex g_errorTrapMutex;
int g_trappedError = 0;

// Read on the thread that lost the display; set on the main thread before.
std::atomic<int (*)()> g_displayLostHandler{nullptr};

// Set by the first thread that finds the connection broken.
std::atomic<bool> g_displayLost{false};

// Xlib's handler of a broken connection; it must not return (Xlib would end
// the process with exit(), running exit handlers under live threads). Every
// thread with a context on the display may come here; the first one runs the
// handler and ends the process, later ones wait for that end.
int OnDisplayLost(Display*) {
    if (g_displayLost.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    int (*handler)() = g_displayLostHandler.load();
    _exit(handler != nullptr ? handler() : 1);
}

int RecordXError(Display*, XErrorEvent* event) {
    if (g_trappedError == 0) {
        g_trappedError = event->error_code;
    }
    return 0;
}

class XErrorTrap {
public:
    explicit XErrorTrap(Display* display) : m_lock(g_errorTrapMutex), m_display(display) {
        g_trappedError = 0;
        m_previous = XSetErrorHandler(RecordXError);
    }
    ~XErrorTrap() { Release(); }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits for the server's answer to every request made so far and returns
    // the first error code, 0 for none.
    int Release() {
        if (m_released) {
            return m_error;
        }
        if (m_display != nullptr) {
            XSync(m_display, False);
        }
        XSetErrorHandler(m_previous);
        m_error = g_trappedError;
        m_released = true;
        return m_error;
    }

private:
    std::lock_guard<std::mutex> m_lock;
    Display* m_display;
    XErrorHandler m_previous = nullptr;
    bool m_released = false;
    int m_error = 0;
};

// The display of the calling thread's current context, found without glad
// (which needs a display to load GLX): libGL is resident once any context was
// made, and without it nothing can be current.
Display* GetCurrentDisplayUnloaded() {
    // Kept once found (the reference keeps libGL resident); looked for again
    // while it was not loaded yet.
    static std::atomic<void*> library{nullptr};
    if (library.load() == nullptr) {
        library.store(dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD));
        if (library.load() == nullptr) {
            return nullptr;
        }
    }
    using GetCurrentDisplayFunction = Display* (*)();
    auto getCurrentDisplay = reinterpret_cast<GetCurrentDisplayFunction>(dlsym(library.load(), "glXGetCurrentDisplay"));
    return getCurrentDisplay != nullptr ? getCurrentDisplay() : nullptr;
}

// Loads the GLX entry points for display (or the current one). Called with
// g_loadMutex held.
bool LoadGLXLocked(Display* display) {
    if (g_glxLoaded) {
        return true;
    }
    if (display == nullptr) {
        display = GetCurrentDisplayUnloaded();
    }
    if (display == nullptr) {
        return false;
    }
    g_glxLoaded = gladLoaderLoadGLX(display, DefaultScreen(display)) != 0;
    return g_glxLoaded;
}

bool EnsureGLX(Display* display) {
    std::lock_guard lock(g_loadMutex);
    return LoadGLXLocked(display);
}

// A context of version major.minor sharing with shareContext (see
// CreateContext). Defined below.
GLContextHandle CreateContextOfVersion(const GLDeviceContext* deviceContext, const GLContextHandle* shareContext,
                                       int major, int minor);

}  // namespace

bool IsTransientMakeCurrentError(int errorCode, bool bindsContext) {
    if (errorCode == BadAlloc) {
        return true;
    }
    return bindsContext && (errorCode == BadDrawable || errorCode == BadWindow);
}

bool CheckAndInitGLFW() {
    if (glfwInit() == GLFW_TRUE) {
        return true;
    }
    const char* description = nullptr;
    glfwGetError(&description);
    LOG_WARNING("Unable to access OpenGL");
    LOG_VERBOSE("glfwInit failed: %s", description != nullptr ? description : "no reason given");
    return false;
}

bool LoadGLFunctions() {
    std::lock_guard lock(g_loadMutex);
    if (g_glLoaded) {
        return true;
    }
    if (!LoadGLXLocked(nullptr)) {
        LOG_ERROR("Failed to load the GLX entry points, no context is current");
        return false;
    }
    if (gladLoaderLoadGL() == 0) {
        LOG_ERROR("Failed to load the OpenGL entry points");
        return false;
    }
    g_glLoaded = true;
    return true;
}

GLContextHandle CreateContext(const GLDeviceContext* deviceContext, const GLContextHandle* shareContext) {
    if (deviceContext == nullptr || shareContext == nullptr || !LoadGLFunctions()) {
        return GLContextHandle(nullptr);
    }
    int major = 4;
    int minor = 1;
    GetGLVersion(&major, &minor);
    return CreateContextOfVersion(deviceContext, shareContext, major, minor);
}

namespace {

GLContextHandle CreateContextOfVersion(const GLDeviceContext* deviceContext, const GLContextHandle* shareContext,
                                       int major, int minor) {
    auto* display = static_cast<Display*>(deviceContext->display != nullptr ? deviceContext->display
                                                                            : shareContext->display);
    auto share = static_cast<GLXContext>(shareContext->handle);
    // The new context takes the frame-buffer configuration of the context it
    // shares with (or of the current one), so that it can be bound to the
    // same drawables.
    GLXContext model = share != nullptr ? share : glXGetCurrentContext();
    if (display == nullptr || model == nullptr) {
        LOG_ERROR("CreateContext failed, no display or no context to take the configuration from");
        return GLContextHandle(nullptr);
    }
    if (!GLAD_GLX_ARB_create_context) {
        LOG_ERROR("CreateContext failed, GLX_ARB_create_context is not supported");
        return GLContextHandle(nullptr);
    }

    XErrorTrap trap(display);
    int configId = 0;
    int screen = 0;
    glXQueryContext(display, model, GLX_FBCONFIG_ID, &configId);
    glXQueryContext(display, model, GLX_SCREEN, &screen);
    const int configAttributes[] = {GLX_FBCONFIG_ID, configId, None};
    int configCount = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, screen, configAttributes, &configCount);
    GLXContext context = nullptr;
    if (configs != nullptr && configCount > 0) {
        const int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, major, GLX_CONTEXT_MINOR_VERSION_ARB, minor, None};
        context = glXCreateContextAttribsARB(display, configs[0], share, True, attributes);
    }
    if (configs != nullptr) {
        XFree(configs);
    }
    int error = trap.Release();
    if (context == nullptr) {
        LOG_ERROR("Failed to call glXCreateContextAttribsARB %x", error);
        return GLContextHandle(nullptr, display);
    }
    return GLContextHandle(context, display);
}

}  // namespace

bool MakeCurrent(const GLDeviceContext* deviceContext, const GLContextHandle* context) {
    void* contextHandle = context != nullptr ? context->handle : nullptr;
    auto* display = static_cast<Display*>(deviceContext != nullptr ? deviceContext->display : nullptr);
    GLXDrawable drawable = deviceContext != nullptr ? static_cast<GLXDrawable>(deviceContext->drawable) : None;
    if (display == nullptr && context != nullptr) {
        display = static_cast<Display*>(context->display);
    }
    if (display == nullptr) {
        if (contextHandle != nullptr) {
            LOG_ERROR("glXMakeContextCurrent failed %x %lu %p", 0, static_cast<unsigned long>(drawable),
                      contextHandle);
            return false;
        }
        // Unbinding: the thread's current display, if anything is current.
        display = GetCurrentDisplayUnloaded();
        if (display == nullptr) {
            return true;
        }
        drawable = None;
    }
    if (!EnsureGLX(display)) {
        LOG_ERROR("MakeCurrent failed, the GLX entry points could not be loaded");
        return false;
    }

    const bool bindsContext = contextHandle != nullptr && drawable != None;
    for (int attempt = 1;; ++attempt) {
        Bool bound = False;
        int error = 0;
        {
            XErrorTrap trap(display);
            bound = glXMakeContextCurrent(display, drawable, drawable, static_cast<GLXContext>(contextHandle));
            error = trap.Release();
        }
        if (bound && error == 0) {
            return true;
        }
        if (!IsTransientMakeCurrentError(error, bindsContext)) {
            LOG_ERROR("glXMakeContextCurrent failed %x %lu %p", error, static_cast<unsigned long>(drawable),
                      contextHandle);
            return false;
        }
        LOG_WARNING("glXMakeContextCurrent failed %x %lu %p, will retry..", error, static_cast<unsigned long>(drawable),
                    contextHandle);
        std::this_thread::sleep_for(kMakeCurrentRetryDelay);
        if (attempt == kMakeCurrentAttempts) {
            return false;
        }
    }
}

bool DestroyContext(const GLContextHandle* context) {
    if (context == nullptr || context->handle == nullptr) {
        LOG_ERROR("DestroyContext failed, no context given");
        return false;
    }
    if (!MakeCurrent(nullptr, nullptr)) {
        return false;
    }
    auto* display = static_cast<Display*>(context->display);
    if (display == nullptr || !EnsureGLX(display)) {
        LOG_ERROR("DestroyContext failed, the context %p has no display", context->handle);
        return false;
    }
    XErrorTrap trap(display);
    glXDestroyContext(display, static_cast<GLXContext>(context->handle));
    int error = trap.Release();
    if (error != 0) {
        LOG_ERROR("glXDestroyContext failed %x %p", error, context->handle);
        return false;
    }
    return true;
}

GLDeviceContext GetCurrentDC() {
    if (!EnsureGLX(nullptr)) {
        return {};
    }
    GLDeviceContext deviceContext;
    deviceContext.display = glXGetCurrentDisplay();
    deviceContext.drawable = glXGetCurrentDrawable();
    return deviceContext;
}

GLContextHandle GetCurrentContext() {
    if (!EnsureGLX(nullptr)) {
        return GLContextHandle(nullptr);
    }
    return GLContextHandle(glXGetCurrentContext(), glXGetCurrentDisplay());
}

void GetGLVersion(int* major, int* minor) {
    // Without loaded entry points no context of ours can be current.
    if (glad_glGetIntegerv == nullptr) {
        return;
    }
    GLint value = 0;
    if (major != nullptr) {
        value = *major;
        glGetIntegerv(GL_MAJOR_VERSION, &value);
        *major = value;
    }
    if (minor != nullptr) {
        value = *minor;
        glGetIntegerv(GL_MINOR_VERSION, &value);
        *minor = value;
    }
}

bool CreateOffscreenContext(GLDeviceContext* deviceContextOut, GLContextHandle* contextOut, int major, int minor,
                            bool coreProfile, bool forwardCompatible) {
    if (deviceContextOut == nullptr || contextOut == nullptr) {
        LOG_ERROR("CreateOffscreenContext failed, an output is null");
        return false;
    }
    if (major == -1 || minor == -1) {
        major = 4;
        minor = 3;
    }
    std::lock_guard lock(g_hiddenWindowMutex);

    if (g_hiddenWindow != nullptr) {
        // A context shared with the window's own, made without binding the
        // window's context: that context may have been handed out and be
        // current on another thread. The window is never replaced, since an
        // earlier caller may still use its context.
        *deviceContextOut = g_hiddenWindowDeviceContext;
        GLContextHandle windowContext(g_hiddenWindowContext, g_hiddenWindowDeviceContext.display);
        *contextOut = CreateContextOfVersion(deviceContextOut, &windowContext, g_hiddenWindowMajor,
                                             g_hiddenWindowMinor);
        return contextOut->handle != nullptr;
    }

    // GLFW makes windows on the main thread only.
    if (!IsMainThread()) {
        LOG_ERROR("CreateOffscreenContext failed, the hidden window can only be made on the main thread");
        return false;
    }
    if (!CheckAndInitGLFW()) {
        return false;
    }
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, major);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, minor);
    // Both set either way: hints stay in force, and a core-profile hint left
    // by an earlier window makes a request below 3.2 fail.
    glfwWindowHint(GLFW_OPENGL_PROFILE, coreProfile ? GLFW_OPENGL_CORE_PROFILE : GLFW_OPENGL_ANY_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, forwardCompatible ? GLFW_TRUE : GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(1, 1, "", nullptr, nullptr);
    if (window == nullptr) {
        const char* description = nullptr;
        glfwGetError(&description);
        LOG_ERROR("CreateOffscreenContext failed, glfwCreateWindow %d.%d: %s", major, minor,
                  description != nullptr ? description : "no reason given");
        glfwDefaultWindowHints();
        return false;
    }
    // The hints stay in force for later windows of the process (the viewport):
    // they must not be born hidden or with this version.
    glfwDefaultWindowHints();
    g_hiddenWindow = window;
    glfwHideWindow(window);
    glfwMakeContextCurrent(window);
    // On the new context, not on whatever was current before.
    glfwSwapInterval(0);
    if (!LoadGLFunctions()) {
        return false;
    }
    *deviceContextOut = GetCurrentDC();
    *contextOut = GetCurrentContext();
    g_hiddenWindowContext = contextOut->handle;
    g_hiddenWindowDeviceContext = *deviceContextOut;
    GetGLVersion(&g_hiddenWindowMajor, &g_hiddenWindowMinor);
    glfwMakeContextCurrent(nullptr);
    return true;
}

bool IsHiddenWindowContext(const GLContextHandle& context) {
    std::lock_guard lock(g_hiddenWindowMutex);
    return context.handle != nullptr && context.handle == g_hiddenWindowContext;
}

void SetDisplayLostHandler(int (*handler)()) {
    g_displayLostHandler = handler;
    // Process-wide: covers every connection GLFW and GL open.
    XSetIOErrorHandler(OnDisplayLost);
}

}  // namespace qv::gl

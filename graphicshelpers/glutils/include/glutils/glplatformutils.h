// OpenGL contexts on the window system: contexts that share objects, binding
// them to threads, and an offscreen context on a hidden GLFW window.
//
// On Linux the window system is X11 with GLX. A device context names where a
// context is bound: the X display and a drawable of it. No X or GLX header is
// exposed here; the handles are opaque.
#pragma once

#include <cstdint>

namespace qv::gl {

// The X display (Display*) and drawable (GLXDrawable) a context is made
// current on. Both empty means "no binding".
struct GLDeviceContext {
    void* display = nullptr;
    uint64_t drawable = 0;
};

// A GLX context (GLXContext). set is true once a handle was assigned, also a
// null one; a default-made handle is {null, false}. display is the X display
// the context belongs to (GLX needs it to query and destroy the context).
struct GLContextHandle {
    GLContextHandle() = default;
    explicit GLContextHandle(void* context, void* contextDisplay = nullptr)
        : handle(context), set(true), display(contextDisplay) {}

    void* handle = nullptr;
    bool set = false;
    void* display = nullptr;
};

// Initialises GLFW. False, with a warning, when it cannot (no display).
bool CheckAndInitGLFW();

// Loads the GLX and OpenGL entry points for the context current on the calling
// thread. Runs once per process under a lock: after a success every call
// returns true at once; a failure is tried again on the next call.
bool LoadGLFunctions();

// A new context that shares objects with shareContext (its own version as the
// current context's, or 4.1 when that cannot be read), made for the display
// and configuration of shareContext (or of the current context when
// shareContext holds null). Returns {null, set} when an argument is null or
// the creation fails; the failure is logged.
GLContextHandle CreateContext(const GLDeviceContext* deviceContext, const GLContextHandle* shareContext);

// Binds context to the calling thread on deviceContext's drawable. Null device
// context and null handle unbind the thread's current context. Transient
// failures are tried again up to five times, 16 ms apart (sleeping on the
// calling thread).
bool MakeCurrent(const GLDeviceContext* deviceContext, const GLContextHandle* context);

// Unbinds the calling thread's current context, then destroys context. False
// (logged) when either step fails. Only for contexts made by CreateContext:
// GLFW destroys its windows' contexts itself.
bool DestroyContext(const GLContextHandle* context);

// The calling thread's current display and drawable, and its current context
// (flag set, handle null when none is current).
GLDeviceContext GetCurrentDC();
GLContextHandle GetCurrentContext();

// The version of the context current on the calling thread; major and minor
// keep their values when no context is current.
void GetGLVersion(int* major, int* minor);

// A context that needs no visible window, left not current on the calling
// thread. The first call makes a hidden 1 x 1 GLFW window with the requested
// version (-1 for either number means 4.3) and profile, hands out that
// window's own context and leaves no context current on the calling thread;
// it must come from the process's main thread (GLFW's rule), elsewhere it
// fails with a log. The window is never replaced: later calls, from any
// thread, hand out new contexts shared with its context (with its version,
// whatever is requested) without binding anything. The window hints are put
// back to GLFW's defaults afterwards. Callers are serialised by a lock.
bool CreateOffscreenContext(GLDeviceContext* deviceContextOut, GLContextHandle* contextOut, int major, int minor,
                            bool coreProfile, bool forwardCompatible);

// True when context is the hidden window's own context (which GLFW destroys,
// never DestroyContext).
bool IsHiddenWindowContext(const GLContextHandle& context);

// What happens when the connection to the X server of GLFW's windows breaks
// (the X server ended): handler runs on the first thread whose X request
// found the connection gone (the main thread, or a thread with a context of
// its own on the display); such threads coming after it never return from
// their request. Nothing can be drawn or destroyed through the connection any
// more, so the process ends right after, with the handler's result as its
// exit code, instead of the X library's own exit. Process-wide; replaces an
// earlier handler.
void SetDisplayLostHandler(int (*handler)());

// Whether a failed bind is worth retrying: the X server ran out of resources,
// or a drawable went away under a bind of a real context to a real drawable
// (a window being recreated). errorCode is the X error code the bind raised.
bool IsTransientMakeCurrentError(int errorCode, bool bindsContext);

}  // namespace qv::gl

// A GPU device of one graphics API, the maker of render contexts.
#pragma once

#include <memory>

#include <graphicsdriverinterface/adapterinfo.h>

namespace qv::graphics::DriverInterface {

class RenderDeviceContext;

class RenderDevice {
public:
    virtual ~RenderDevice() = default;
    // A context with a native context of its own; empty on failure (logged).
    virtual std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext() = 0;
    // A context around an existing native context, which stays the caller's
    // until the context's Release. What nativeContext points to is the
    // back-end's (OpenGL: a qv::gl::GLContextHandle; null means the calling
    // thread's current context).
    virtual std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext(const void* nativeContext) = 0;
    // OpenGL reads it from the context current on the calling thread.
    virtual AdapterInfo GetAdapterInfo() = 0;
    // Points to the device's native handle (OpenGL: the qv::gl::GLDeviceContext
    // its contexts are made current on).
    virtual const void* GetNativeHandle() = 0;
};

}  // namespace qv::graphics::DriverInterface

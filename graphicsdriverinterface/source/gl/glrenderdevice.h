// GLRenderDevice: the OpenGL device, the window-system binding (display and
// drawable) its contexts are made current on.
#pragma once

#include <memory>

#include <glutils/glplatformutils.h>

#include <graphicsdriverinterface/renderdevice.h>

namespace qv::graphics::DriverInterface {

class GLRenderDevice : public RenderDevice {
public:
    // Each makes a new GLRenderDevice for the new context: the device a
    // context reports is that one, not the one the factory was called on.
    //
    // The first makes an offscreen context of its own (on the hidden window of
    // gl::CreateOffscreenContext), not current; empty on failure. The first
    // such context of the process must be made on the main thread.
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext() override;
    // nativeContext points to a gl::GLContextHandle, or is null for the calling
    // thread's current context; the binding is the calling thread's current
    // one. Never fails (the handle is empty when nothing is current).
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext(const void* nativeContext) override;
    // Reads GL_VENDOR and GL_RENDERER of the context current on the calling
    // thread; empty strings when none is.
    AdapterInfo GetAdapterInfo() override;
    // Points to the gl::GLDeviceContext.
    const void* GetNativeHandle() override { return &m_deviceContext; }

    const gl::GLDeviceContext& GetDeviceContext() const { return m_deviceContext; }
    void SetDeviceContext(const gl::GLDeviceContext& deviceContext) { m_deviceContext = deviceContext; }

private:
    // Set once, before the device is handed to a context.
    gl::GLDeviceContext m_deviceContext;
};

}  // namespace qv::graphics::DriverInterface

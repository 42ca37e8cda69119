// The window-system side of the OpenGL back-end (GLX through the GL
// utilities): making, binding, sharing and destroying native contexts.
#include <glutils/glplatformutils.h>
#include <logging/logger.h>

#include "glrenderdevice.h"
#include "glrenderdevicecontext.h"

namespace qv::graphics::DriverInterface {

std::shared_ptr<RenderDeviceContext> GLRenderDevice::CreateRenderDeviceContext() {
    auto device = std::make_shared<GLRenderDevice>();
    auto context = std::make_shared<GLRenderDeviceContext>();
    gl::GLDeviceContext deviceContext;
    gl::GLContextHandle handle;
    // -1: the default version (4.3), core and forward-compatible.
    if (!gl::CreateOffscreenContext(&deviceContext, &handle, -1, -1, true, true)) {
        return {};
    }
    device->SetDeviceContext(deviceContext);
    context->Init(device, handle);
    return context;
}

std::shared_ptr<RenderDeviceContext> GLRenderDevice::CreateRenderDeviceContext(const void* nativeContext) {
    auto device = std::make_shared<GLRenderDevice>();
    auto context = std::make_shared<GLRenderDeviceContext>();
    gl::GLContextHandle handle = nativeContext != nullptr ? *static_cast<const gl::GLContextHandle*>(nativeContext)
                                                          : gl::GetCurrentContext();
    device->SetDeviceContext(gl::GetCurrentDC());
    context->Init(device, handle);
    return context;
}

bool GLRenderDeviceContext::MakeCurrent() {
    const gl::GLDeviceContext* deviceContext = m_device ? &m_device->GetDeviceContext() : nullptr;
    if (m_nativeContext.handle == nullptr || !gl::MakeCurrent(deviceContext, &m_nativeContext)) {
        if (m_nativeContext.handle == nullptr) {
            LOG_ERROR("MakeCurrent failed, the context has no native context");
        }
        return false;
    }
    // Loads the entry points once per process, under the utilities' lock.
    if (!gl::LoadGLFunctions()) {
        LOG_ERROR("gladLoadGLLoader() failed");
        return false;
    }
    return true;
}

bool GLRenderDeviceContext::Release() {
    std::shared_ptr<RenderDeviceContext> companion;
    {
        std::lock_guard lock(m_companionMutex);
        companion = std::move(m_vulkanCompanion);
    }
    if (companion) {
        companion->Release();
    }
    if (m_nativeContext.handle == nullptr) {
        return true;
    }
    bool released = false;
    if (gl::IsHiddenWindowContext(m_nativeContext)) {
        // GLFW destroys its window's context; destroying it here would leave
        // the window with a freed context.
        released = gl::MakeCurrent(nullptr, nullptr);
    } else {
        released = gl::DestroyContext(&m_nativeContext);
    }
    if (released) {
        m_nativeContext = gl::GLContextHandle(nullptr, m_nativeContext.display);
    }
    return released;
}

std::shared_ptr<RenderDeviceContext> GLRenderDeviceContext::CreateSharedContext() {
    auto context = std::make_shared<GLRenderDeviceContext>();
    if (m_nativeContext.handle == nullptr) {
        // Without a context to share with, the new one would share nothing.
        LOG_ERROR("CreateSharedContext failed, the context has no native context");
        context->Init(m_device, gl::GLContextHandle(nullptr));
        return context;
    }
    const gl::GLDeviceContext* deviceContext = m_device ? &m_device->GetDeviceContext() : nullptr;
    context->Init(m_device, gl::CreateContext(deviceContext, &m_nativeContext));
    return context;
}

}  // namespace qv::graphics::DriverInterface

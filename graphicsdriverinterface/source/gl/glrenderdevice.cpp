// GLRenderDevice: the device factory and the adapter of the current context.
// Making contexts is window-system work (glrenderdevicecontext_glx.cpp).
#include "glrenderdevice.h"

#include <glad/gl.h>

#include <graphicsdriverinterface/renderdevicefactory.h>

namespace qv::graphics::DriverInterface {

std::shared_ptr<RenderDevice> CreateGLRenderDevice() {
    return std::make_shared<GLRenderDevice>();
}

AdapterInfo GLRenderDevice::GetAdapterInfo() {
    // Without loaded entry points no context of ours is current.
    if (glad_glGetString == nullptr) {
        return AdapterInfo(std::string(), std::string());
    }
    auto text = [](GLenum name) {
        const GLubyte* value = glGetString(name);
        return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    return AdapterInfo(text(GL_VENDOR), text(GL_RENDERER));
}

}  // namespace qv::graphics::DriverInterface

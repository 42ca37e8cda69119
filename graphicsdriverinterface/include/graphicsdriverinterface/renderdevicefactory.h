// The factories of the back-ends' render devices.
#pragma once

#include <memory>

#include <graphicsdriverinterface/renderdevice.h>
#include <graphicsdriverinterface/renderdevicecontext.h>

namespace qv::graphics::DriverInterface {

// The OpenGL device. Never fails; its contexts need the OpenGL of the window
// system the viewport uses (GLX through GLFW).
std::shared_ptr<RenderDevice> CreateGLRenderDevice();

}  // namespace qv::graphics::DriverInterface

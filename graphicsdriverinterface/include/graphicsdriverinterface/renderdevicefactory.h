// The factories of the back-ends' render devices.
#pragma once

#include <memory>

#include <graphicsdriverinterface/renderdevice.h>
#include <graphicsdriverinterface/renderdevicecontext.h>

namespace qv::graphics::DriverInterface {

// The OpenGL device. Never fails; its contexts need the OpenGL of the window
// system the viewport uses (GLX through GLFW).
std::shared_ptr<RenderDevice> CreateGLRenderDevice();

// The Vulkan device: around *instance (a VkInstance, adopted, never destroyed
// here) when given, else the process-wide default device; on *physicalDevice
// (a VkPhysicalDevice) when given, else the first one the runtime lists.
// Empty (logged) without a usable Vulkan runtime.
std::shared_ptr<RenderDevice> CreateVulkanRenderDevice(const void* instance = nullptr,
                                                       const void* physicalDevice = nullptr);

}  // namespace qv::graphics::DriverInterface

// VulkanRenderDevice: a Vulkan instance (made or adopted), its first physical
// device and graphics queue family; the maker of Vulkan contexts, each in a
// context group of its own.
//
// Threads: set up by the thread that makes it; afterwards its fields are only
// read, except by SetPhysicalDevice, which callers must not race with users.
// GetDefault is guarded by a process-wide mutex. The enumerations keep no
// state and run on any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vkruntimeloader/vkruntimeloader.h>

#include <graphicsdriverinterface/renderdevice.h>

namespace qv::graphics::DriverInterface {

class VulkanRenderDevice : public RenderDevice, public std::enable_shared_from_this<VulkanRenderDevice> {
public:
    // What every instance made here enables, in this order.
    static const std::vector<const char*>& RequiredInstanceExtensions();

    // Destroys the instance when this device made it.
    ~VulkanRenderDevice() override;

    // A context with a device of its own, in a new group; empty on failure.
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext() override;
    // nativeContext points to a VkDevice to adopt (never destroyed here).
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext(const void* nativeContext) override;
    AdapterInfo GetAdapterInfo() override { return m_adapterInfo; }
    // Points to the VkPhysicalDevice field: the same pointer for the device's
    // whole life.
    const void* GetNativeHandle() override { return &m_physicalDevice; }

    // The process-wide device, made on first use and kept while someone holds
    // it; empty when it cannot be made (tried again at the next call).
    static std::shared_ptr<VulkanRenderDevice> GetDefault();

    // Creates (instance null) or adopts the instance, loads the instance
    // table and takes the first physical device.
    bool InitializeVk(VkInstance instance);
    bool InitializeVkInstance(const std::vector<const char*>& names);
    bool InitPhysicalDevice();
    void SetPhysicalDevice(VkPhysicalDevice physicalDevice);
    uint32_t SearchGraphicsQueueFamilyIndex();
    std::vector<VkPhysicalDevice> EnumerateVkPhysicalDevices();

    // The instance extensions the runtime offers (of layerName, or of none),
    // in the runtime's order; with wanted names, only those among them.
    // Empty without the runtime or when the call fails (logged).
    static std::vector<VkExtensionProperties> EnumerateVkExtensions(const char* layerName,
                                                                    const std::vector<std::string>& wanted);
    static std::vector<VkLayerProperties> EnumerateVkLayers();
    // Whether the physical device offers every name.
    bool OffersDeviceExtensions(const std::vector<std::string>& names);

    VkInstance GetVkInstance() const { return m_instance; }
    VkPhysicalDevice GetVkPhysicalDevice() const { return m_physicalDevice; }
    uint32_t GetGraphicsQueueFamilyIndex() const { return m_graphicsQueueFamilyIndex; }

private:
    std::shared_ptr<RenderDeviceContext> MakeContext(VkDevice* adopted);

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    uint32_t m_graphicsQueueFamilyIndex = 0;
    bool m_ownsInstance = false;
    AdapterInfo m_adapterInfo;
};

// The device of instance (adopted) or the default device, on physicalDevice
// when one is given. Empty when no device could be made.
std::shared_ptr<VulkanRenderDevice> CreateVulkanRenderDeviceOn(const VkInstance* instance,
                                                               const VkPhysicalDevice* physicalDevice);

}  // namespace qv::graphics::DriverInterface

// VulkanRenderDevice: instance, physical device, default device, enumerations.
#include "vulkanrenderdevice.h"

#include <mutex>

#include <logging/logger.h>
#include <vkutils/vkutils.h>

#include <graphicsdriverinterface/renderdevicefactory.h>

#include "vulkanformats.h"
#include "vulkanrenderdevicecontext.h"
#include "vulkanrenderdevicecontextgroup.h"

namespace qv::graphics::DriverInterface {

using VulkanUtils::VkCheck;
using VulkanUtils::VkResultDigits;

namespace {

// Sets up a Vulkan instance with one physical device and hands out contexts on them. InitializeVk
// makes or adopts the instance, loads the instance functions and only then picks the physical
// device, because the device queries need those functions. GetDefault shares one such object
// across the process through a weak pointer, and CreateVulkanRenderDeviceOn chooses between that
// object and an adopted instance. Contexts read the physical device and the queue family while
// they are being set up.
constexpr const char* kApplicationName = "Tarnwell Virtual Device";

// A function-local static is made on first use, so GetDefault also works when it is called during
// the static initialisation of another source file.
std::mutex& DefaultDeviceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::weak_ptr<VulkanRenderDevice>& DefaultDevice() {
    static std::weak_ptr<VulkanRenderDevice> device;
    return device;
}

}  // namespace

const std::vector<const char*>& VulkanRenderDevice::RequiredInstanceExtensions() {
    static const std::vector<const char*> names = {
        "VK_KHR_external_memory_capabilities", "VK_KHR_external_semaphore_capabilities",
        "VK_KHR_external_fence_capabilities", "VK_KHR_get_physical_device_properties2"};
    return names;
}

VulkanRenderDevice::~VulkanRenderDevice() {
    // Both tests are needed: an adopted instance stays with its owner, and a failed
    // vkCreateInstance leaves m_ownsInstance true with a null handle.
    if (m_ownsInstance && m_instance != VK_NULL_HANDLE) {
        vkDestroyInstance(m_instance, nullptr);
    }
}

std::shared_ptr<RenderDeviceContext> VulkanRenderDevice::CreateRenderDeviceContext() {
    return MakeContext(nullptr);
}

std::shared_ptr<RenderDeviceContext> VulkanRenderDevice::CreateRenderDeviceContext(const void* nativeContext) {
    // The handle is read through the pointer. A null pointer and a pointer to a null handle both
    // lead to a context that creates its own device.
    VkDevice adopted = nativeContext != nullptr ? *static_cast<const VkDevice*>(nativeContext) : VK_NULL_HANDLE;
    return MakeContext(adopted != VK_NULL_HANDLE ? &adopted : nullptr);
}

std::shared_ptr<RenderDeviceContext> VulkanRenderDevice::MakeContext(VkDevice* adopted) {
    auto context = std::make_shared<VulkanRenderDeviceContext>();
    auto group = std::make_shared<VulkanRenderDeviceContextGroup>();
    // shared_from_this needs this device to be held by a shared_ptr already. A context whose Init
    // fails has cleaned up after itself, so it can simply be dropped.
    if (!context->Init(shared_from_this(), adopted, group)) {
        return {};
    }
    return context;
}

std::shared_ptr<VulkanRenderDevice> VulkanRenderDevice::GetDefault() {
    // Held across the whole setup, so two threads that ask first at the same time cannot make two
    // default devices.
    std::lock_guard lock(DefaultDeviceMutex());
    std::shared_ptr<VulkanRenderDevice> device = DefaultDevice().lock();
    if (!device) {
        device = std::make_shared<VulkanRenderDevice>();
        if (!device->InitializeVk(VK_NULL_HANDLE)) {
            device.reset();
        }
        DefaultDevice() = device;
    }
    return device;
}

bool VulkanRenderDevice::InitializeVk(VkInstance instance) {
    if (instance == VK_NULL_HANDLE) {
        // Set before the instance exists, so that the destructor also frees an instance whose
        // later setup steps fail.
        m_ownsInstance = true;
        LOG_VERBOSE("=== Global Instance Extensions ===");
        std::vector<std::string> wanted(RequiredInstanceExtensions().begin(), RequiredInstanceExtensions().end());
        std::vector<VkExtensionProperties> found = EnumerateVkExtensions(nullptr, wanted);
        // Comparing counts is enough, since the wanted names differ and each offered extension is
        // added at most once. With four names wanted and three offered, 3 != 4 ends the setup; a
        // runtime that is not loaded gives 0 and ends it too.
        if (found.size() != wanted.size()) {
            LOG_ERROR("Missing required extensions");
            return false;
        }
        LOG_VERBOSE(" == Supported extensions ===");
        for (const VkExtensionProperties& extension : found) {
            LOG_VERBOSE("Extension Name: %s", extension.extensionName);
        }
        if (!InitializeVkInstance(RequiredInstanceExtensions())) {
            return false;
        }
    } else {
        m_instance = instance;
    }
    if (!LoadInstanceFn(m_instance)) {
        LOG_ERROR("Failed to load vk instance functions");
        return false;
    }
    return InitPhysicalDevice();
}

bool VulkanRenderDevice::InitializeVkInstance(const std::vector<const char*>& names) {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = kApplicationName;
    application.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    application.pEngineName = kApplicationName;
    application.engineVersion = 1;
    // Vulkan reads 0 as version 1.0, so abilities that became core later have to be enabled by
    // name as extensions.
    application.apiVersion = 0;

    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = static_cast<uint32_t>(names.size());
    info.ppEnabledExtensionNames = names.data();
    const VkResult result = vkCreateInstance(&info, nullptr, &m_instance);
    if (!VkCheck(result, "vkCreateInstance")) {
        // The output of a failed create call is not a usable handle; null keeps the destructor
        // from destroying it.
        m_instance = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

std::vector<VkPhysicalDevice> VulkanRenderDevice::EnumerateVkPhysicalDevices() {
    std::vector<VkPhysicalDevice> devices;
    const VkResult result = Enumerate(&devices, [this](uint32_t* count, VkPhysicalDevice* data) {
        return vkEnumeratePhysicalDevices(m_instance, count, data);
    });
    if (!VkCheck(result, "vkEnumeratePhysicalDevices")) {
        return {};
    }
    LOG_VERBOSE("=== Vulkan Physical Devices(%u) ===", static_cast<unsigned>(devices.size()));
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(device, &properties);
        LOG_VERBOSE("Physical Device Name: %s", properties.deviceName);
    }
    return devices;
}

bool VulkanRenderDevice::InitPhysicalDevice() {
    std::vector<VkPhysicalDevice> devices = EnumerateVkPhysicalDevices();
    // An enumeration that failed and one that found nothing both arrive here as an empty list.
    if (devices.empty()) {
        LOG_ERROR("Failed to find any physical device");
        return false;
    }
    // Takes the runtime's first device without ranking them; SetPhysicalDevice can replace the
    // choice afterwards.
    SetPhysicalDevice(devices.front());
    return true;
}

// Adapter info and queue family are derived from the physical device and are renewed together with
// it. Existing contexts do not follow a change, so choose the device before making contexts.
void VulkanRenderDevice::SetPhysicalDevice(VkPhysicalDevice physicalDevice) {
    m_physicalDevice = physicalDevice;
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    m_adapterInfo = AdapterInfo(properties.vendorID, std::string(properties.deviceName));
    // The search reads m_physicalDevice, so it must come after the assignment above.
    m_graphicsQueueFamilyIndex = SearchGraphicsQueueFamilyIndex();
}

uint32_t VulkanRenderDevice::SearchGraphicsQueueFamilyIndex() {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(m_physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(m_physicalDevice, &count, families.data());
    LOG_VERBOSE("===Queue Family(%d)===", static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i) {
        // The first family with the graphics bit wins, whatever else it offers: with flags 4 and 3
        // in families 0 and 1, the result is 1.
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            return i;
        }
        LOG_VERBOSE("Queue flag %x", static_cast<unsigned>(families[i].queueFlags));
    }
    return 0;
}

std::vector<VkExtensionProperties> VulkanRenderDevice::EnumerateVkExtensions(const char* layerName,
                                                                             const std::vector<std::string>& wanted) {
    // This runs before there is an instance, so the loader has to be tested here first.
    if (!StaticLoader::IsLoaded()) {
        return {};
    }
    std::vector<VkExtensionProperties> extensions;
    const VkResult result = Enumerate(&extensions, [layerName](uint32_t* count, VkExtensionProperties* data) {
        return vkEnumerateInstanceExtensionProperties(layerName, count, data);
    });
    if (!VkCheck(result, "vkEnumerateInstanceExtensionProperties")) {
        return {};
    }
    if (wanted.empty()) {
        return extensions;
    }
    std::vector<VkExtensionProperties> found;
    for (const VkExtensionProperties& extension : extensions) {
        LOG_VERBOSE("Extension Name: %s", extension.extensionName);
        for (const std::string& name : wanted) {
            if (name == extension.extensionName) {
                found.push_back(extension);
                // Stops after one match, so an extension is added once even if wanted repeats its
                // name; InitializeVk relies on this when it compares counts.
                break;
            }
        }
    }
    return found;
}

std::vector<VkLayerProperties> VulkanRenderDevice::EnumerateVkLayers() {
    if (!StaticLoader::IsLoaded()) {
        return {};
    }
    std::vector<VkLayerProperties> layers;
    const VkResult result = Enumerate(&layers, [](uint32_t* count, VkLayerProperties* data) {
        return vkEnumerateInstanceLayerProperties(count, data);
    });
    if (!VkCheck(result, "vkEnumerateInstanceLayerProperties")) {
        return {};
    }
    return layers;
}

bool VulkanRenderDevice::OffersDeviceExtensions(const std::vector<std::string>& names) {
    if (m_physicalDevice == VK_NULL_HANDLE) {
        return false;
    }
    std::vector<VkExtensionProperties> offered;
    if (Enumerate(&offered, [this](uint32_t* count, VkExtensionProperties* data) {
            return vkEnumerateDeviceExtensionProperties(m_physicalDevice, nullptr, count, data);
        }) != VK_SUCCESS) {
        return false;
    }
    for (const std::string& name : names) {
        bool found = false;
        for (size_t i = 0; i < offered.size() && !found; ++i) {
            found = name == offered[i].extensionName;
        }
        // One missing name settles the answer, while an empty list of names gives true.
        if (!found) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<VulkanRenderDevice> CreateVulkanRenderDeviceOn(const VkInstance* instance,
                                                               const VkPhysicalDevice* physicalDevice) {
    std::shared_ptr<VulkanRenderDevice> device;
    if (instance != nullptr) {
        device = std::make_shared<VulkanRenderDevice>();
        // An adopted instance the runtime cannot use gives no device.
        if (!device->InitializeVk(*instance)) {
            return {};
        }
    } else {
        device = VulkanRenderDevice::GetDefault();
    }
    if (device && physicalDevice != nullptr) {
        // When no instance was given this changes the shared default device, so its other holders
        // see the new physical device as well.
        device->SetPhysicalDevice(*physicalDevice);
    }
    return device;
}

// The arguments are pointers to handles, not the handles themselves. A null instance selects the
// default device, and a null physicalDevice keeps the device already chosen.
std::shared_ptr<RenderDevice> CreateVulkanRenderDevice(const void* instance, const void* physicalDevice) {
    return CreateVulkanRenderDeviceOn(static_cast<const VkInstance*>(instance),
                                      static_cast<const VkPhysicalDevice*>(physicalDevice));
}

}  // namespace qv::graphics::DriverInterface

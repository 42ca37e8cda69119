// The Vulkan functions the system calls, as X-macro lists, one list per table
// in load order. Each entry names the function; the instance table's entries
// also say where the function comes from and whether it is required.
#pragma once

// The global table: vkGetInstanceProcAddr is the library's export, the others
// come from it with a null instance. All required.
#define QV_VK_GLOBAL_FUNCTIONS(X)           \
    X(vkCreateInstance)                     \
    X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceLayerProperties)

// The instance table: E(name) exports of the library, required; O(name) from
// vkGetInstanceProcAddr with the instance, optional; R(name) the same,
// required. Semaphore and fence descriptors are optional: drivers without
// them share those objects only inside their own context.
#define QV_VK_INSTANCE_FUNCTIONS(E, O, R)            \
    E(vkGetDeviceProcAddr)                           \
    E(vkDestroyInstance)                             \
    E(vkCreateDevice)                                \
    E(vkGetPhysicalDeviceMemoryProperties)           \
    E(vkGetPhysicalDeviceQueueFamilyProperties)      \
    E(vkGetPhysicalDeviceProperties)                 \
    E(vkEnumeratePhysicalDevices)                    \
    E(vkEnumerateDeviceExtensionProperties)          \
    O(vkGetPhysicalDeviceSurfaceSupportKHR)          \
    O(vkGetPhysicalDeviceSurfaceFormatsKHR)          \
    O(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)     \
    O(vkDestroySurfaceKHR)                           \
    O(vkGetImageMemoryRequirements2KHR)              \
    O(vkGetPhysicalDeviceImageFormatProperties2KHR)  \
    R(vkGetMemoryFdKHR)                              \
    O(vkGetSemaphoreFdKHR)                           \
    O(vkImportSemaphoreFdKHR)                        \
    O(vkGetFenceFdKHR)                               \
    O(vkImportFenceFdKHR)

// The device table: exports of the library, all required.
#define QV_VK_DEVICE_FUNCTIONS(X)   \
    X(vkDestroyDevice)              \
    X(vkCreateSemaphore)            \
    X(vkDestroySemaphore)           \
    X(vkCreateFence)                \
    X(vkDestroyFence)               \
    X(vkWaitForFences)              \
    X(vkResetFences)                \
    X(vkCreateCommandPool)          \
    X(vkDestroyCommandPool)         \
    X(vkAllocateCommandBuffers)     \
    X(vkFreeCommandBuffers)         \
    X(vkCreateImage)                \
    X(vkDestroyImage)               \
    X(vkGetImageMemoryRequirements) \
    X(vkAllocateMemory)             \
    X(vkFreeMemory)                 \
    X(vkBindImageMemory)            \
    X(vkQueueSubmit)                \
    X(vkGetDeviceQueue)             \
    X(vkCmdCopyImage)               \
    X(vkEndCommandBuffer)           \
    X(vkBeginCommandBuffer)         \
    X(vkCmdCopyImageToBuffer)       \
    X(vkCmdCopyBufferToImage)       \
    X(vkMapMemory)                  \
    X(vkUnmapMemory)                \
    X(vkCreateBuffer)               \
    X(vkGetBufferMemoryRequirements) \
    X(vkBindBufferMemory)           \
    X(vkCmdBlitImage)               \
    X(vkCmdPipelineBarrier)         \
    X(vkCmdBeginRenderPass)         \
    X(vkCmdEndRenderPass)           \
    X(vkCreateImageView)            \
    X(vkCreateRenderPass)           \
    X(vkCreateFramebuffer)          \
    X(vkDestroyFramebuffer)         \
    X(vkDestroyRenderPass)          \
    X(vkDestroyImageView)           \
    X(vkCmdClearColorImage)         \
    X(vkResetCommandBuffer)         \
    X(vkDestroyBuffer)              \
    X(vkCreateSwapchainKHR)         \
    X(vkDestroySwapchainKHR)        \
    X(vkGetSwapchainImagesKHR)      \
    X(vkCreateShaderModule)         \
    X(vkCreateDescriptorPool)       \
    X(vkAllocateDescriptorSets)     \
    X(vkCreateDescriptorSetLayout)  \
    X(vkCreatePipelineLayout)       \
    X(vkCreatePipelineCache)        \
    X(vkCreateGraphicsPipelines)    \
    X(vkUpdateDescriptorSets)       \
    X(vkAcquireNextImageKHR)        \
    X(vkCmdBindPipeline)            \
    X(vkCmdBindDescriptorSets)      \
    X(vkCmdBindVertexBuffers)       \
    X(vkCmdDraw)                    \
    X(vkCmdSetScissor)              \
    X(vkCmdSetViewport)             \
    X(vkQueuePresentKHR)            \
    X(vkCreateSampler)              \
    X(vkFlushMappedMemoryRanges)    \
    X(vkDestroyShaderModule)        \
    X(vkFreeDescriptorSets)         \
    X(vkDestroyDescriptorSetLayout) \
    X(vkDestroyPipelineLayout)      \
    X(vkDestroyPipelineCache)       \
    X(vkDestroyPipeline)            \
    X(vkDestroyDescriptorPool)      \
    X(vkDestroySampler)             \
    X(vkCmdPushConstants)           \
    X(vkDeviceWaitIdle)

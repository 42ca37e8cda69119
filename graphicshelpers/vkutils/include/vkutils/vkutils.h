// qv::VulkanUtils: makes common Vulkan objects with fixed parameters, so that
// a caller states only what varies. Every call goes through the runtime
// loader's function pointers.
//
// A function returning a handle returns null when the Vulkan call failed; one
// returning bool writes its handles through its pointers; one returning a list
// returns it empty on failure. Failures are logged with the call and its
// result; nothing made before the failing call is destroyed. No state is kept:
// any thread may call, with objects it may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <vkruntimeloader/vkruntimeloader.h>

namespace qv::VulkanUtils {

// How a failed call's result code is written in its log line.
enum class VkResultDigits { Hex, Decimal };

// True for VK_SUCCESS; otherwise logs "Failed to call <call> <result>" at
// error level (the result in hexadecimal, or decimal where a call's message
// has it so) and returns false. call names the Vulkan function.
bool VkCheck(VkResult result, const char* call, VkResultDigits digits = VkResultDigits::Hex);

// Binding 0: a uniform buffer (vertex and fragment stages); bindings 1 to
// imageCount: combined image samplers (fragment stage).
bool CreateDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout* layout, uint32_t imageCount);
// A pool for one set (one uniform buffer, imageCount samplers) and the set;
// writes binding 0 when uniformBuffer is given and binding 1 when imageInfo
// is given.
bool CreateDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, VkDescriptorSet* set,
                         VkDescriptorPool* pool, const VkBuffer* uniformBuffer,
                         const VkDescriptorImageInfo* imageInfo, uint32_t imageCount);
bool CreatePipelineLayout(VkDevice device, VkDescriptorSetLayout setLayout, VkPipelineLayout* layout,
                          const VkPushConstantRange* pushConstants);
// One colour attachment ending in the transfer-source layout; its content is
// cleared on load when clear, else kept.
VkRenderPass CreateRenderPass(VkDevice device, VkFormat format, bool clear);
VkFramebuffer CreateFramebuffer(VkDevice device, VkImageView view, VkRenderPass renderPass, uint32_t width,
                                uint32_t height);
// One layer from baseLayer, mip 0; depth aspect for VK_FORMAT_D32_SFLOAT.
VkImageView CreateImageView(VkDevice device, VkImage image, VkFormat format, uint32_t baseLayer,
                            VkImageViewType viewType);
// Linear filtering, clamp to edge.
VkSampler CreateSampler(VkDevice device);
VkShaderModule CreateShader(VkDevice device, const char* code, size_t size);
// Viewport and scissor are dynamic when width or height is 0, else fixed to
// the size.
VkPipeline CreateSimpleRenderPipeline(VkDevice device, const std::vector<VkVertexInputAttributeDescription>& attributes,
                                      uint32_t stride, uint32_t width, uint32_t height, VkRenderPass renderPass,
                                      VkPipelineLayout layout, VkShaderModule vertexShader,
                                      VkShaderModule fragmentShader, VkPrimitiveTopology topology);
// Host-visible, coherent memory holding size bytes of data.
bool CreateVertexBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer* buffer, VkDeviceMemory* memory,
                        const void* data, VkDeviceSize size);

VkInstance CreateVkInstance(const std::vector<const char*>& extensions);
// Families of 0xFFFFFFFF are not asked for; the two must differ.
VkDevice CreateVkDevice(VkPhysicalDevice physicalDevice, uint32_t graphicsFamily, uint32_t presentFamily,
                        const std::vector<const char*>& extensions);
std::vector<VkPhysicalDevice> GetPhysicalDevices(VkInstance instance);
std::vector<VkQueueFamilyProperties> GetQueueFamilyProperties(VkPhysicalDevice physicalDevice);
VkCommandPool CreateVkCommandPool(VkDevice device, uint32_t queueFamilyIndex);
VkCommandBuffer CreateVkCommandBuffer(VkDevice device, VkCommandPool pool);
VkSemaphore CreateVkSemaphore(VkDevice device);
VkFence CreateVkFence(VkDevice device);
bool CreateUniformBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer* buffer, VkDeviceMemory* memory,
                         VkDeviceSize size);
VkShaderModule CreateShaderFromFile(VkDevice device, const char* path);
// The surface's first format; B8G8R8A8_UNORM when it reports only undefined.
VkFormat GetFormat(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface);
// FIFO, minimum image count; the extent is the surface's own, or the asked
// size clamped to its limits when the surface lets the swap chain choose.
VkSwapchainKHR CreateSwapChain(VkPhysicalDevice physicalDevice, VkDevice device, VkSurfaceKHR surface,
                               uint32_t width, uint32_t height);
std::vector<VkImage> GetImagesFromSwapChain(VkDevice device, VkSwapchainKHR swapChain);
std::vector<VkImageView> CreateImageViewFromSwapChain(VkDevice device, VkFormat format, VkSwapchainKHR swapChain);
std::vector<VkFramebuffer> CreateFramebuffers(VkDevice device, const std::vector<VkImageView>& views,
                                              VkRenderPass renderPass, uint32_t width, uint32_t height);
// The lowest memory type allowed by typeBits whose flags include required;
// false when there is none.
bool FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t typeBits, VkMemoryPropertyFlags required,
                    uint32_t* index);
// The access masks a layout transition derives from its old and new layouts.
VkAccessFlags SourceAccessOf(VkImageLayout layout);
VkAccessFlags DestinationAccessOf(VkImageLayout layout);

// One image barrier (mip 0, layer 0) with access masks taken from the layouts.
void SetImageLayout(VkCommandBuffer commandBuffer, VkImage image, VkImageAspectFlags aspect,
                    VkImageLayout oldLayout, VkImageLayout newLayout, VkPipelineStageFlags srcStage,
                    VkPipelineStageFlags dstStage);

}  // namespace qv::VulkanUtils

/*
 * Fills Vulkan create-info structures with fixed settings and hands them to the loader's function
 * pointers, so the matching function table must be loaded before a helper is called. Control
 * usually runs from instance to physical device to device, and then to the objects made from that
 * device. VkCheck turns a result code into a bool and a log line, Enumerate serves the list
 * queries, and the two buffer makers share CreateHostBuffer, which chooses memory through
 * FindMemoryType. The caller owns the handles it receives; the pipeline cache is the one object
 * destroyed here.
 */
#include <vkutils/vkutils.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <logging/logger.h>

namespace qv::VulkanUtils {

using namespace qv::graphics;

namespace {

// Maps each channel to itself by name, with the same effect as the identity swizzle.
constexpr VkComponentMapping kIdentityByName = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,
                                                VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A};

// A buffer of size bytes with its host-visible, coherent memory (not bound).
bool CreateHostBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer* buffer, VkDeviceMemory* memory,
                      VkDeviceSize size, VkBufferUsageFlags usage, const char* noMemoryTypeMessage,
                      VkMemoryRequirements* requirements) {
    // Shared by the vertex and uniform buffer makers. It stops before binding, so the vertex path
    // can fill the memory first; both callers bind at offset 0.
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(device, &info, nullptr, buffer);
    if (!VkCheck(result, "vkCreateBuffer")) {
        return false;
    }
    // Can only be asked once the buffer exists. The result goes back to the caller because the
    // vertex path maps by this size.
    vkGetBufferMemoryRequirements(device, *buffer, requirements);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // Uses the size the driver reports, which may be larger than the size asked for because of
    // alignment.
    allocate.allocationSize = requirements->size;
    // Host-visible memory can be mapped, and coherent memory makes the written bytes reach the
    // device without a flush.
    if (!FindMemoryType(physicalDevice, requirements->memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                        &allocate.memoryTypeIndex)) {
        // The text comes from the caller, so the log line differs between vertex and uniform
        // buffers.
        LOG_ERROR("%s", noMemoryTypeMessage);
        return false;
    }
    result = vkAllocateMemory(device, &allocate, nullptr, memory);
    if (!VkCheck(result, "vkAllocateMemory")) {
        return false;
    }
    return true;
}

// The runtime's two-call enumeration; out keeps what was filled.
template <typename T, typename Call>
VkResult Enumerate(std::vector<T>* out, Call call) {
    // The first call passes no array and only learns the count; the second fills storage of that
    // size. The call argument wraps the actual Vulkan function and its fixed handles.
    uint32_t count = 0;
    VkResult result = call(&count, nullptr);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        out->clear();
        return result;
    }
    out->resize(count);
    // With nothing to list the second call is skipped, and the result of the first one stands.
    if (count > 0) {
        result = call(&count, out->data());
        // The second call may write fewer entries than announced: 3 counted and 2 written shrinks
        // the list to 2, so no blank handles remain at the end.
        out->resize(count);
    }
    // VK_INCOMPLETE means the list grew between the calls. The entries that fitted are accepted,
    // and the code becomes success because VkCheck would treat it as a failure.
    return result == VK_INCOMPLETE ? VK_SUCCESS : result;
}

}  // namespace

bool VkCheck(VkResult result, const char* call, VkResultDigits digits) {
    // Only VK_SUCCESS passes. Positive status codes such as VK_INCOMPLETE are logged and refused
    // like errors.
    if (result == VK_SUCCESS) {
        return true;
    }
    if (digits == VkResultDigits::Decimal) {
        LOG_ERROR("Failed to call %s %d", call, static_cast<int>(result));
    } else {
        // The cast prints a negative code as its two's complement: VK_ERROR_DEVICE_LOST, which is
        // -4, appears as fffffffc here and as -4 in the decimal form.
        LOG_ERROR("Failed to call %s %x", call, static_cast<unsigned>(result));
    }
    return false;
}

bool FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t typeBits, VkMemoryPropertyFlags required,
                    uint32_t* index) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        // Bit i of typeBits admits memory type i, so typeBits 10 (binary 1010) admits types 1 and
        // 3. All required flags must be present: with required 6, a type with flags 2 fails
        // because 2 & 6 is 2, while flags 7 pass.
        if ((typeBits & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & required) == required) {
            *index = i;
            return true;
        }
    }
    // The index is left untouched here, so callers must not read it after false.
    return false;
}

// Names the earlier writes that must be finished and made visible before an image leaves this
// layout. SetImageLayout uses it for the old layout.
VkAccessFlags SourceAccessOf(VkImageLayout layout) {
    switch (layout) {
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return VK_ACCESS_TRANSFER_WRITE_BIT;
        // A preinitialized image holds data written by the host, so the host write is what the
        // transition waits for.
        case VK_IMAGE_LAYOUT_PREINITIALIZED:
            return VK_ACCESS_HOST_WRITE_BIT;
        // VK_IMAGE_LAYOUT_UNDEFINED ends here: its old content may be discarded, so there is no
        // write to wait for.
        default:
            return 0;
    }
}

// Names the accesses that follow the transition and must see its result. Unlike the source side it
// lists reads as well, for sampling and for copying out.
VkAccessFlags DestinationAccessOf(VkImageLayout layout) {
    switch (layout) {
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            return VK_ACCESS_SHADER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
            return VK_ACCESS_TRANSFER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return VK_ACCESS_TRANSFER_WRITE_BIT;
        default:
            return 0;
    }
}

bool CreateDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout* layout, uint32_t imageCount) {
    // One uniform buffer plus the images: an imageCount of 3 gives 4 bindings, numbered 0 to 3,
    // and an imageCount of 0 leaves just the uniform buffer.
    std::vector<VkDescriptorSetLayoutBinding> bindings(1 + imageCount);
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                   nullptr};
    for (uint32_t i = 1; i <= imageCount; ++i) {
        // The binding number equals the position in the vector, so image n, counted from 1, is
        // binding n in the shader.
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    VkResult result = vkCreateDescriptorSetLayout(device, &info, nullptr, layout);
    if (!VkCheck(result, "vkCreateDescriptorSetLayout")) {
        return false;
    }
    return true;
}

bool CreateDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, VkDescriptorSet* set,
                         VkDescriptorPool* pool, const VkBuffer* uniformBuffer,
                         const VkDescriptorImageInfo* imageInfo, uint32_t imageCount) {
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, imageCount}};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // This flag is what permits returning the set with vkFreeDescriptorSets; without it the set
    // goes only when the pool is reset or destroyed.
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    // Each call makes a pool of its own for a single set, so the caller keeps both handles and
    // must not destroy the pool while the set is in use.
    poolInfo.maxSets = 1;
    // A pool size of 0 descriptors is not allowed: without images only the
    // uniform buffer is counted.
    poolInfo.poolSizeCount = imageCount > 0 ? 2 : 1;
    poolInfo.pPoolSizes = sizes;
    VkResult result = vkCreateDescriptorPool(device, &poolInfo, nullptr, pool);
    if (!VkCheck(result, "vkCreateDescriptorPool")) {
        return false;
    }
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = *pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    result = vkAllocateDescriptorSets(device, &allocate, set);
    if (!VkCheck(result, "vkAllocateDescriptorSets")) {
        return false;
    }
    // Declared outside the branch because the write entry points at it until
    // vkUpdateDescriptorSets has run.
    VkDescriptorBufferInfo bufferInfo{};
    VkWriteDescriptorSet writes[2]{};
    uint32_t count = 0;
    if (uniformBuffer != nullptr) {
        // Offset 0 with VK_WHOLE_SIZE exposes the entire buffer to the shader.
        bufferInfo = {*uniformBuffer, 0, VK_WHOLE_SIZE};
        // Taking the next free entry keeps the writes packed: with only imageInfo given, writes[0]
        // holds binding 1 and count is 1.
        VkWriteDescriptorSet& write = writes[count++];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = *set;
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        write.pBufferInfo = &bufferInfo;
    }
    if (imageInfo != nullptr) {
        VkWriteDescriptorSet& write = writes[count++];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = *set;
        write.dstBinding = 1;
        // Writes a single image. With an imageCount above 1, bindings 2 and up stay unwritten, and
        // the caller has to fill them before a shader uses them.
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = imageInfo;
    }
    // With neither pointer given the set is returned allocated but unwritten, for the caller to
    // update later.
    if (count > 0) {
        vkUpdateDescriptorSets(device, count, writes, 0, nullptr);
    }
    return true;
}

bool CreatePipelineLayout(VkDevice device, VkDescriptorSetLayout setLayout, VkPipelineLayout* layout,
                          const VkPushConstantRange* pushConstants) {
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &setLayout;
    // Null means no push constants; otherwise the pointer is read as exactly one range.
    info.pushConstantRangeCount = pushConstants != nullptr ? 1 : 0;
    info.pPushConstantRanges = pushConstants;
    VkResult result = vkCreatePipelineLayout(device, &info, nullptr, layout);
    if (!VkCheck(result, "vkCreatePipelineLayout")) {
        return false;
    }
    return true;
}

VkRenderPass CreateRenderPass(VkDevice device, VkFormat format, bool clear) {
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Stencil is not used by this pass, so its content need be neither loaded nor kept.
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The pass itself makes this transition at its end, so the image can be a copy source
    // afterwards without a separate layout change.
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Index 0 refers to the single entry of pAttachments. While the subpass runs, the image is in
    // the colour attachment layout.
    const VkAttachmentReference reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkResult result = vkCreateRenderPass(device, &info, nullptr, &renderPass);
    if (!VkCheck(result, "vkCreateRenderPass")) {
        return VK_NULL_HANDLE;
    }
    return renderPass;
}

VkFramebuffer CreateFramebuffer(VkDevice device, VkImageView view, VkRenderPass renderPass, uint32_t width,
                                uint32_t height) {
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = renderPass;
    // One view, matching the single attachment of CreateRenderPass; a render pass with a different
    // attachment count does not fit this helper.
    info.attachmentCount = 1;
    info.pAttachments = &view;
    // The view's image must be at least this large in both directions.
    info.width = width;
    info.height = height;
    info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkResult result = vkCreateFramebuffer(device, &info, nullptr, &framebuffer);
    if (!VkCheck(result, "vkCreateFramebuffer")) {
        return VK_NULL_HANDLE;
    }
    return framebuffer;
}

VkImageView CreateImageView(VkDevice device, VkImage image, VkFormat format, uint32_t baseLayer,
                            VkImageViewType viewType) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = viewType;
    info.format = format;
    info.components = kIdentityByName;
    // The range reads as aspect, first mip, mip count, first layer, layer count. A baseLayer of 2
    // therefore shows only the third layer of an array image.
    info.subresourceRange = {static_cast<VkImageAspectFlags>(format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                                             : VK_IMAGE_ASPECT_COLOR_BIT),
                             0, 1, baseLayer, 1};
    VkImageView view = VK_NULL_HANDLE;
    VkResult result = vkCreateImageView(device, &info, nullptr, &view);
    if (!VkCheck(result, "vkCreateImageView")) {
        return VK_NULL_HANDLE;
    }
    return view;
}

VkSampler CreateSampler(VkDevice device) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    // No blending between mip levels. The level-of-detail limits stay zero, so sampling uses the
    // base level of the view.
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Has no effect while anisotropyEnable is left false; the same holds for compareOp with
    // compareEnable.
    info.maxAnisotropy = 1.0f;
    info.compareOp = VK_COMPARE_OP_NEVER;
    // Clamping to the edge never reads the border, so this colour does not show.
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkResult result = vkCreateSampler(device, &info, nullptr, &sampler);
    if (!VkCheck(result, "vkCreateSampler")) {
        return VK_NULL_HANDLE;
    }
    return sampler;
}

VkShaderModule CreateShader(VkDevice device, const char* code, size_t size) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // The size is in bytes, although the code itself is read as 32-bit words.
    info.codeSize = size;
    // The cast does not align anything: code must already be aligned for uint32_t.
    // CreateShaderFromFile copies into words for this reason.
    info.pCode = reinterpret_cast<const uint32_t*>(code);
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult result = vkCreateShaderModule(device, &info, nullptr, &module);
    if (!VkCheck(result, "vkCreateShaderModule")) {
        return VK_NULL_HANDLE;
    }
    return module;
}

VkPipeline CreateSimpleRenderPipeline(VkDevice device, const std::vector<VkVertexInputAttributeDescription>& attributes,
                                      uint32_t stride, uint32_t width, uint32_t height, VkRenderPass renderPass,
                                      VkPipelineLayout layout, VkShaderModule vertexShader,
                                      VkShaderModule fragmentShader, VkPrimitiveTopology topology) {
    // With no initial data given, the cache starts empty.
    VkPipelineCacheCreateInfo cacheInfo{};
    cacheInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkResult result = vkCreatePipelineCache(device, &cacheInfo, nullptr, &cache);
    if (!VkCheck(result, "vkCreatePipelineCache")) {
        return VK_NULL_HANDLE;
    }

    // All vertex data comes from one buffer at binding 0, advancing by stride bytes per vertex, so
    // each attribute must name binding 0.
    const VkVertexInputBindingDescription binding = {0, stride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    // An empty attribute list is passed as a count of 0, for shaders that compute their vertices
    // themselves.
    vertexInput.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vertexInput.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    inputAssembly.topology = topology;

    // These values count only in the fixed case. When width or height is 0 the pipeline takes both
    // from the command buffer instead.
    const VkViewport viewport = {0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    const VkRect2D scissor = {{0, 0}, {width, height}};
    VkPipelineViewportStateCreateInfo viewportState{};
    viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts stay 1 in both cases, because dynamic state replaces the values and not their
    // number.
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &scissor;

    VkPipelineRasterizationStateCreateInfo rasterization{};
    rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    // Both sides of a triangle are drawn, so the winding order of the vertices does not matter and
    // frontFace decides nothing visible.
    rasterization.cullMode = VK_CULL_MODE_NONE;
    rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
    rasterization.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Must agree with the sample count of the attachment, which CreateRenderPass sets to 1.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineColorBlendAttachmentState blendAttachment{};
    // 0xf is the red, green, blue and alpha bits together (1 + 2 + 4 + 8). Blending stays
    // disabled, so the shader's output replaces the pixel.
    blendAttachment.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.logicOp = VK_LOGIC_OP_NO_OP;
    // Has to equal the number of colour attachments in the subpass, which is 1 in
    // CreateRenderPass.
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    // Without effect while blending is disabled.
    blend.blendConstants[0] = blend.blendConstants[1] = blend.blendConstants[2] = blend.blendConstants[3] = 1.0f;

    const VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamicStates;
    // One zero is enough: a size of 1080 x 0 also makes both states dynamic. Such a pipeline needs
    // vkCmdSetViewport and vkCmdSetScissor recorded before it draws.
    const bool dynamicViewport = width == 0 || height == 0;

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertexShader;
    // Both shader modules must have an entry point of this name.
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragmentShader;
    stages[1].pName = "main";

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &inputAssembly;
    info.pViewportState = &viewportState;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    // Null makes the viewport and scissor above part of the pipeline. No depth-stencil state is
    // set at all, which suits a render pass without a depth attachment.
    info.pDynamicState = dynamicViewport ? &dynamic : nullptr;
    info.layout = layout;
    info.renderPass = renderPass;
    info.subpass = 0;
    // No base pipeline is used: the base handle stays null and the index is -1.
    info.basePipelineIndex = -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    result = vkCreateGraphicsPipelines(device, cache, 1, &info, nullptr, &pipeline);
    // The cache served this creation only.
    vkDestroyPipelineCache(device, cache, nullptr);
    // The result is checked only after the cache is destroyed, so the cache is released on failure
    // as well.
    if (!VkCheck(result, "vkCreateGraphicsPipelines")) {
        return VK_NULL_HANDLE;
    }
    return pipeline;
}

bool CreateVertexBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer* buffer, VkDeviceMemory* memory,
                        const void* data, VkDeviceSize size) {
    // Filled by CreateHostBuffer and needed again below as the length to map.
    VkMemoryRequirements requirements{};
    if (!CreateHostBuffer(physicalDevice, device, buffer, memory, size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                          "Failed to find memory type", &requirements)) {
        return false;
    }
    void* mapped = nullptr;
    // Maps the whole allocation, which can be longer than the data.
    VkResult result = vkMapMemory(device, *memory, 0, requirements.size, 0, &mapped);
    if (result != VK_SUCCESS) {
        LOG_ERROR("Failed to map vulkan memory %d", result);
        return false;
    }
    // Copies just size bytes, so data must hold at least that many; the padding behind them stays
    // unset.
    std::memcpy(mapped, data, static_cast<size_t>(size));
    // No flush is needed before unmapping, because the memory type was chosen to be coherent.
    vkUnmapMemory(device, *memory);
    // Memory can be filled before it is bound, but the binding must exist before a draw uses the
    // buffer. Offset 0 satisfies any alignment.
    vkBindBufferMemory(device, *buffer, *memory, 0);
    return true;
}

// Only creates the instance. The instance table is not loaded here, so LoadInstanceFn has to run
// before functions of that table are used.
VkInstance CreateVkInstance(const std::vector<const char*>& extensions) {
    // Without a loaded global table vkCreateInstance may be a null pointer, so this test has to
    // come before the call.
    if (!StaticLoader::IsLoaded()) {
        LOG_ERROR("No Vulkan drivers found");
        return VK_NULL_HANDLE;
    }
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "rendering_test";
    application.applicationVersion = 0x400000;
    application.pEngineName = "rendering_test";
    application.engineVersion = 1;
    // Vulkan treats an apiVersion of 0 as a request for version 1.0.
    application.apiVersion = 0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkInstance instance = VK_NULL_HANDLE;
    VkResult result = vkCreateInstance(&info, nullptr, &instance);
    if (!VkCheck(result, "vkCreateInstance", VkResultDigits::Decimal)) {
        return VK_NULL_HANDLE;
    }
    return instance;
}

VkDevice CreateVkDevice(VkPhysicalDevice physicalDevice, uint32_t graphicsFamily, uint32_t presentFamily,
                        const std::vector<const char*>& extensions) {
    constexpr uint32_t kNoFamily = 0xFFFFFFFF;
    // Declared outside the loop because each queue entry keeps a pointer to it until
    // vkCreateDevice has read it.
    const float priority = 0.0f;
    std::vector<VkDeviceQueueCreateInfo> queues;
    // Adds one queue for each family given: graphics 0 with present 0xFFFFFFFF gives one entry,
    // graphics 0 with present 2 gives two. Vulkan does not accept two plain entries for the same
    // family.
    for (uint32_t family : {graphicsFamily, presentFamily}) {
        if (family == kNoFamily) {
            continue;
        }
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = family;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        queues.push_back(queue);
    }
    // pEnabledFeatures stays null, so the device has no optional core features switched on.
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = static_cast<uint32_t>(queues.size());
    info.pQueueCreateInfos = queues.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkDevice device = VK_NULL_HANDLE;
    VkResult result = vkCreateDevice(physicalDevice, &info, nullptr, &device);
    if (!VkCheck(result, "vkCreateDevice")) {
        return VK_NULL_HANDLE;
    }
    return device;
}

std::vector<VkPhysicalDevice> GetPhysicalDevices(VkInstance instance) {
    std::vector<VkPhysicalDevice> devices;
    // The lambda supplies the instance, leaving Enumerate only the count and data arguments it
    // varies between its two calls.
    VkResult result = Enumerate(&devices, [instance](uint32_t* count, VkPhysicalDevice* data) {
        return vkEnumeratePhysicalDevices(instance, count, data);
    });
    if (!VkCheck(result, "vkEnumeratePhysicalDevices")) {
        return devices;
    }
    LOG_VERBOSE("=== Vulkan Physical Devices(%u) ===", static_cast<unsigned>(devices.size()));
    for (VkPhysicalDevice device : devices) {
        // The properties are read for the log only and do not filter or reorder the list.
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(device, &properties);
        LOG_VERBOSE("Physical Device Name: %s", properties.deviceName);
    }
    return devices;
}

// This Vulkan query returns no result code, so there is no failure to check and Enumerate does not
// fit. A position in the returned list is the family index that CreateVkDevice and
// CreateVkCommandPool take.
std::vector<VkQueueFamilyProperties> GetQueueFamilyProperties(VkPhysicalDevice physicalDevice) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, families.data());
    // Keeps only the entries the second call wrote.
    families.resize(count);
    return families;
}

VkCommandPool CreateVkCommandPool(VkDevice device, uint32_t queueFamilyIndex) {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets each command buffer be reset and recorded again alone; without it only the whole pool
    // could be reset.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    // Command buffers from this pool can be submitted only to queues of this family.
    info.queueFamilyIndex = queueFamilyIndex;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkResult result = vkCreateCommandPool(device, &info, nullptr, &pool);
    if (!VkCheck(result, "vkCreateCommandPool")) {
        return VK_NULL_HANDLE;
    }
    return pool;
}

VkCommandBuffer CreateVkCommandBuffer(VkDevice device, VkCommandPool pool) {
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool;
    // A primary buffer can be submitted to a queue directly. It belongs to the pool and is freed
    // with it.
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    VkResult result = vkAllocateCommandBuffers(device, &info, &buffer);
    if (!VkCheck(result, "vkAllocateCommandBuffers")) {
        return VK_NULL_HANDLE;
    }
    return buffer;
}

VkSemaphore CreateVkSemaphore(VkDevice device) {
    // With no extension structure chained in, this is a plain binary semaphore that starts
    // unsignalled.
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    VkResult result = vkCreateSemaphore(device, &info, nullptr, &semaphore);
    if (!VkCheck(result, "vkCreateSemaphore")) {
        return VK_NULL_HANDLE;
    }
    return semaphore;
}

VkFence CreateVkFence(VkDevice device) {
    // The flags stay 0, so the fence starts unsignalled, and a wait on it lasts until submitted
    // work signals it or the timeout ends.
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (vkCreateFence(device, &info, nullptr, &fence) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return fence;
}

bool CreateUniformBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer* buffer, VkDeviceMemory* memory,
                         VkDeviceSize size) {
    VkMemoryRequirements requirements{};
    if (!CreateHostBuffer(physicalDevice, device, buffer, memory, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                          "Failed to find the required memory type", &requirements)) {
        return false;
    }
    // The memory is bound but neither mapped nor filled; the caller writes the uniform values
    // through its own mapping.
    vkBindBufferMemory(device, *buffer, *memory, 0);
    return true;
}

VkShaderModule CreateShaderFromFile(VkDevice device, const char* path) {
    // Binary mode keeps the bytes as they are stored.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        LOG_ERROR("Failed to load %s", path);
        return VK_NULL_HANDLE;
    }
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // SPIR-V is read as 32-bit words: copy into word-aligned storage.
    std::vector<uint32_t> words((bytes.size() + 3) / 4);
    // The word count rounds up so that all bytes fit: 10 bytes give (10 + 3) / 4 = 3 words, and
    // the 2 bytes left over stay zero.
    std::memcpy(words.data(), bytes.data(), bytes.size());
    // Passes the file's own length, not the rounded one.
    return CreateShader(device, reinterpret_cast<const char*>(words.data()), bytes.size());
}

VkFormat GetFormat(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface) {
    // This function is optional in the instance table, so its pointer can be null even after a
    // successful load.
    if (vkGetPhysicalDeviceSurfaceFormatsKHR == nullptr) {
        LOG_ERROR("Failed to call vkGetPhysicalDeviceSurfaceFormatsKHR %x", VK_ERROR_EXTENSION_NOT_PRESENT);
        return VK_FORMAT_UNDEFINED;
    }
    std::vector<VkSurfaceFormatKHR> formats;
    VkResult result = Enumerate(&formats, [physicalDevice, surface](uint32_t* count, VkSurfaceFormatKHR* data) {
        return vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, count, data);
    });
    if (!VkCheck(result, "vkGetPhysicalDeviceSurfaceFormatsKHR")) {
        return VK_FORMAT_UNDEFINED;
    }
    if (formats.empty()) {
        return VK_FORMAT_UNDEFINED;
    }
    // A single undefined entry is how a surface says that it has no preferred format, so a common
    // one is chosen.
    if (formats.size() == 1 && formats[0].format == VK_FORMAT_UNDEFINED) {
        return VK_FORMAT_B8G8R8A8_UNORM;
    }
    return formats[0].format;
}

VkSwapchainKHR CreateSwapChain(VkPhysicalDevice physicalDevice, VkDevice device, VkSurfaceKHR surface,
                               uint32_t width, uint32_t height) {
    const VkFormat format = GetFormat(physicalDevice, surface);
    VkSurfaceCapabilitiesKHR capabilities{};
    // The capabilities function is optional too. A null pointer is turned into an error code, so
    // both kinds of failure take the same logged path below.
    VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR != nullptr
                          ? vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities)
                          : VK_ERROR_EXTENSION_NOT_PRESENT;
    if (!VkCheck(result, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR")) {
        return VK_NULL_HANDLE;
    }
    VkExtent2D extent = capabilities.currentExtent;
    // A width of 0xFFFFFFFF is Vulkan's mark for a surface whose size follows the swap chain.
    // Asking for 5000 x 300 with limits from 1 x 1 to 4096 x 4096 then gives 4096 x 300; with any
    // other width the asked size is ignored.
    if (capabilities.currentExtent.width == 0xFFFFFFFF) {
        extent.width = std::clamp(width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width);
        extent.height = std::clamp(height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height);
    }
    // Prefers no rotation or mirroring; otherwise it passes the surface's current transform, which
    // leaves presentation without a further change.
    const VkSurfaceTransformFlagBitsKHR transform =
        (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0
            ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
            : capabilities.currentTransform;
    VkCompositeAlphaFlagBitsKHR compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Takes the first supported mode in this order, opaque being preferred. A surface offering
    // only pre-multiplied and inherit gets pre-multiplied.
    for (VkCompositeAlphaFlagBitsKHR candidate :
         {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
          VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR}) {
        if ((capabilities.supportedCompositeAlpha & candidate) != 0) {
            compositeAlpha = candidate;
            break;
        }
    }
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    // The presentation engine may still create more images than this, so callers take the count
    // from GetImagesFromSwapChain.
    info.minImageCount = capabilities.minImageCount;
    info.imageFormat = format;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // Allows the images to be filled by copies, blits and clears as well as drawn to through a
    // render pass.
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = transform;
    info.compositeAlpha = compositeAlpha;
    // FIFO is the one mode every Vulkan surface must support, so no query of the present modes is
    // needed.
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    // Lets the system skip pixels that are covered by other windows, so the content of such pixels
    // cannot be relied on.
    info.clipped = VK_TRUE;
    VkSwapchainKHR swapChain = VK_NULL_HANDLE;
    result = vkCreateSwapchainKHR(device, &info, nullptr, &swapChain);
    if (!VkCheck(result, "vkCreateSwapchainKHR")) {
        return VK_NULL_HANDLE;
    }
    return swapChain;
}

// The images belong to the swap chain: the caller does not destroy them, and they are gone once
// the swap chain is.
std::vector<VkImage> GetImagesFromSwapChain(VkDevice device, VkSwapchainKHR swapChain) {
    std::vector<VkImage> images;
    VkResult result = Enumerate(&images, [device, swapChain](uint32_t* count, VkImage* data) {
        return vkGetSwapchainImagesKHR(device, swapChain, count, data);
    });
    if (!VkCheck(result, "vkGetSwapchainImagesKHR")) {
    }
    return images;
}

// The format should be the one the swap chain was made with, which GetFormat reports for the
// surface.
std::vector<VkImageView> CreateImageViewFromSwapChain(VkDevice device, VkFormat format, VkSwapchainKHR swapChain) {
    std::vector<VkImage> images;
    VkResult result = Enumerate(&images, [device, swapChain](uint32_t* count, VkImage* data) {
        return vkGetSwapchainImagesKHR(device, swapChain, count, data);
    });
    if (!VkCheck(result, "vkGetSwapchainImagesKHR")) {
        return {};
    }
    std::vector<VkImageView> views;
    // Views keep the order of the images, so an index from vkAcquireNextImageKHR selects the right
    // view.
    for (VkImage image : images) {
        VkImageView view = CreateImageView(device, image, format, 0, VK_IMAGE_VIEW_TYPE_2D);
        // One failed view makes the whole result empty, so a caller never gets a list shorter than
        // the number of images.
        if (view == VK_NULL_HANDLE) {
            return {};
        }
        views.push_back(view);
    }
    return views;
}

std::vector<VkFramebuffer> CreateFramebuffers(VkDevice device, const std::vector<VkImageView>& views,
                                              VkRenderPass renderPass, uint32_t width, uint32_t height) {
    std::vector<VkFramebuffer> framebuffers;
    // Entry i is built on views[i], so the image index selects the framebuffer too. All views
    // share one size and one render pass.
    for (VkImageView view : views) {
        VkFramebuffer framebuffer = CreateFramebuffer(device, view, renderPass, width, height);
        if (framebuffer == VK_NULL_HANDLE) {
            return {};
        }
        framebuffers.push_back(framebuffer);
    }
    return framebuffers;
}

// Only records the barrier; the change happens when the command buffer executes, outside a render
// pass of this kind. The old layout must be the image's actual layout at that point, or undefined
// when its content may be lost.
void SetImageLayout(VkCommandBuffer commandBuffer, VkImage image, VkImageAspectFlags aspect,
                    VkImageLayout oldLayout, VkImageLayout newLayout, VkPipelineStageFlags srcStage,
                    VkPipelineStageFlags dstStage) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // For a move from undefined to transfer destination the source mask is 0 and the destination
    // mask is the transfer write bit. The stages passed in must support the accesses chosen here.
    barrier.srcAccessMask = SourceAccessOf(oldLayout);
    barrier.dstAccessMask = DestinationAccessOf(newLayout);
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    // Both families ignored means that the image stays with its queue family and only the layout
    // changes.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, 1};
    // The three count and pointer pairs are memory, buffer and image barriers; only the last one
    // is used.
    vkCmdPipelineBarrier(commandBuffer, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

}  // namespace qv::VulkanUtils

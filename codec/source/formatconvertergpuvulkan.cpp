/*
 * Records image format conversions into the current Vulkan command buffer, drawing a quad once per
 * destination plane while sampling the source planes. RunConversion drives it: it checks the
 * planes, has InitGfx build the lasting objects on first use, binds the inputs, and then sets
 * viewport, output and push constant before each RunPass. Image views and framebuffers are cached
 * by image handle with weak references to their surfaces, so entries of dead surfaces can be
 * recognised and dropped. Shader and sampler count must be set before InitGfx, and the viewport
 * before SetOutput, which sizes the framebuffer from it.
 */
#include "formatconvertergpuvulkan.h"

#include <algorithm>

#include <vkutils/vkutils.h>

#include <logging/logger.h>

#include "vulkan/vulkanrenderdevice.h"
#include "vulkan/vulkanrenderdevicecontext.h"
#include "vulkan/vulkansurfaceresource.h"

namespace qv::codec {

using graphics::DriverInterface::ImageFormat;
using graphics::DriverInterface::RenderContextType;
using graphics::DriverInterface::RenderDeviceContext;
using graphics::DriverInterface::VulkanRenderDeviceContext;
using graphics::DriverInterface::VulkanSurfaceResource;
using namespace qv::graphics;

namespace {

// The formats a destination plane may have: the passes made at start.
constexpr VkFormat kPassFormats[] = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8_UNORM,
                                     VK_FORMAT_R8G8_UNORM};

VkImage ImageOf(const std::shared_ptr<graphics::DriverInterface::SurfaceResource>& plane) {
    return static_cast<VkImage>(plane->Export());
}

}  // namespace

// On a context of another type m_context stays null. Device then returns a null handle, and
// InitGfx fails on that instead of dereferencing the context.
FormatConverterGPUVulkan::FormatConverterGPUVulkan(std::shared_ptr<RenderDeviceContext> context)
    : m_vertexModule(kPassthroughVertSpirv.words), m_vertexModuleSize(kPassthroughVertSpirv.size) {
    if (!context || context->GetType() != RenderContextType::Vulkan) {
        LOG_FATAL("Miss used context type!");
        return;
    }
    // A context that only claims the type has no device: InitGfx says so.
    m_context = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(context);
}

FormatConverterGPUVulkan::~FormatConverterGPUVulkan() {
    ReleaseGfx();
}

// Keeps only the pointer, and InitGfx reads the words when it creates the shader module. Once
// initialized, a new shader has no effect until ReleaseGfx has run.
void FormatConverterGPUVulkan::SetFragmentShader(const uint32_t* words, size_t size) {
    m_fragmentModule = words;
    m_fragmentModuleSize = size;
}

// Clamped to 1 to 3, so 0 becomes 1 and 5 becomes 3. InitGfx builds the descriptor set layout with
// this count and SetInputTexture checks bindings against it, so it must not change while the
// objects exist.
void FormatConverterGPUVulkan::SetSamplerCount(uint32_t count) {
    m_samplerCount = std::clamp(count, 1u, 3u);
}

void FormatConverterGPUVulkan::SetViewport(uint32_t width, uint32_t height) {
    m_viewportWidth = width;
    m_viewportHeight = height;
}

void FormatConverterGPUVulkan::SetPushConstant(int32_t value) {
    m_pushConstant = value;
}

VkDevice FormatConverterGPUVulkan::Device() const {
    return m_context ? m_context->GetDevice() : VK_NULL_HANDLE;
}

// Builds in order of dependency: set layout, pipeline layout, descriptor set, sampler and shaders,
// then the passes that need the layout and shaders. A failed step just returns; what was made so
// far stays in the members until the next attempt or the destructor calls ReleaseGfx.
bool FormatConverterGPUVulkan::InitGfx() {
    if (m_initialized) {
        return true;
    }
    if (m_fragmentModule == nullptr || m_fragmentModuleSize == 0) {
        LOG_ERROR("Fragment shader is not set");
        return false;
    }
    const VkDevice device = Device();
    // The null device test comes first because it also covers a null m_context, which the second
    // half would dereference.
    if (device == VK_NULL_HANDLE || !m_context->GetVulkanRenderDevice()) {
        LOG_ERROR("The converter's context has no Vulkan device");
        return false;
    }
    // What an earlier, failed attempt made is freed before trying again.
    ReleaseGfx();
    const VkPhysicalDevice physicalDevice =
        *static_cast<const VkPhysicalDevice*>(m_context->GetVulkanRenderDevice()->GetNativeHandle());
    if (!VulkanUtils::CreateVertexBuffer(physicalDevice, device, &m_vertexBuffer, &m_vertexMemory, kVulkanQuad,
                                         sizeof(kVulkanQuad)) ||
        !VulkanUtils::CreateDescriptorSetLayout(device, &m_setLayout, m_samplerCount)) {
        return false;
    }
    // Four bytes at offset 0 for the fragment stage. RunPass pushes with the same stage, offset
    // and size, and the two have to stay in step.
    const VkPushConstantRange pushConstant = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(int32_t)};
    if (!VulkanUtils::CreatePipelineLayout(device, m_setLayout, &m_pipelineLayout, &pushConstant) ||
        !VulkanUtils::CreateUniformBuffer(physicalDevice, device, &m_uniformBuffer, &m_uniformMemory,
                                          sizeof(int32_t)) ||
        !VulkanUtils::CreateDescriptorSet(device, m_setLayout, &m_set, &m_pool, &m_uniformBuffer, nullptr, m_samplerCount)) {
        return false;
    }
    m_sampler = VulkanUtils::CreateSampler(device);
    if (m_sampler == VK_NULL_HANDLE) {
        return false;
    }
    m_fragmentShader =
        VulkanUtils::CreateShader(device, reinterpret_cast<const char*>(m_fragmentModule), m_fragmentModuleSize);
    if (m_fragmentShader == VK_NULL_HANDLE) {
        return false;
    }
    m_vertexShader =
        VulkanUtils::CreateShader(device, reinterpret_cast<const char*>(m_vertexModule), m_vertexModuleSize);
    if (m_vertexShader == VK_NULL_HANDLE) {
        return false;
    }
    // Every pass is made up front, so SetOutput only has to look one up and a format missing from
    // the list is refused there.
    for (VkFormat format : kPassFormats) {
        if (!CreatePass(format)) {
            return false;
        }
    }
    // Set only after the last step, so a partly built converter is never taken as ready.
    m_initialized = true;
    return true;
}

// Serves views of inputs as well as outputs, so it knows more formats than there are passes.
// Depth, for instance, gets a view format, but as a destination it is turned down by SetOutput
// because kPassFormats has no D32 entry.
VkFormat FormatConverterGPUVulkan::GetVkFormat(ImageFormat format) {
    switch (format) {
        case ImageFormat::RGBA8:
        case ImageFormat::BGRA8:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case ImageFormat::R8:
            return VK_FORMAT_R8_UNORM;
        case ImageFormat::RG8:
            return VK_FORMAT_R8G8_UNORM;
        case ImageFormat::DEPTH:
            return VK_FORMAT_D32_SFLOAT;
        case ImageFormat::SRGB8_ALPHA8:
            return VK_FORMAT_R8G8B8A8_SRGB;
        default:
            LOG_ERROR("Unknow format for converter %d", static_cast<int>(format));
            return VK_FORMAT_UNDEFINED;
    }
}

// Makes the render pass and pipeline for one destination format. The vertex layout is two vectors
// of three floats, at bytes 0 and 12 of a 24-byte stride, and must match kVulkanQuad.
bool FormatConverterGPUVulkan::CreatePass(VkFormat format) {
    const std::vector<VkVertexInputAttributeDescription> attributes = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12}};
    const VkDevice device = Device();
    const VkRenderPass renderPass = VulkanUtils::CreateRenderPass(device, format, true);
    if (renderPass == VK_NULL_HANDLE) {
        return false;
    }
    const VkPipeline pipeline =
        VulkanUtils::CreateSimpleRenderPipeline(device, attributes, 24, 0, 0, renderPass, m_pipelineLayout,
                                                m_vertexShader, m_fragmentShader, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // Stored before the pipeline is checked: if the pipeline failed, ReleaseGfx still finds the
    // render pass here and destroys it.
    m_passes[format] = {renderPass, pipeline};
    return pipeline != VK_NULL_HANDLE;
}

void FormatConverterGPUVulkan::DestroyView(VkImageView view) {
    // A binding still pointing at the view is written again at its next use,
    // even when a new view gets the same handle.
    for (Input& input : m_inputs) {
        if (input.info.imageView == view) {
            input.info.imageView = VK_NULL_HANDLE;
        }
    }
    vkDestroyImageView(Device(), view, nullptr);
}

// Frees the framebuffer and its view but not the cache entry, which the caller erases afterwards.
// If the current output is the same image, it is reset too, so RunPass sees a null framebuffer and
// refuses to draw with destroyed handles.
void FormatConverterGPUVulkan::DestroyOutput(const Output& output) {
    vkDestroyFramebuffer(Device(), output.framebuffer, nullptr);
    vkDestroyImageView(Device(), output.view, nullptr);
    if (m_output.image == output.image) {
        m_output = Output{};
    }
}

// Drops cached objects whose surface no longer exists. The caches hold weak references, so they do
// not keep surfaces alive themselves. Handles are destroyed before the erase, since they are read
// from the entry, and erase returns the next position, so the iterator advances only in the other
// branch.
void FormatConverterGPUVulkan::EvictReleased() {
    for (auto it = m_viewCache.begin(); it != m_viewCache.end();) {
        if (it->second.owner.expired()) {
            DestroyView(it->second.view);
            it = m_viewCache.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_outputCache.begin(); it != m_outputCache.end();) {
        if (it->second.owner.expired()) {
            DestroyOutput(it->second);
            it = m_outputCache.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns a view owned by the cache; callers must not destroy it. An entry counts only if image,
// owner and format all agree. For a dead owner lock() gives null, which differs from the given
// plane, so the entry is replaced. A failed creation is returned as a null handle and not cached.
VkImageView FormatConverterGPUVulkan::GetImageView(const SurfacePtr& plane, VkImage image, VkFormat format) {
    auto found = m_viewCache.find(image);
    if (found != m_viewCache.end()) {
        if (found->second.owner.lock() == plane && found->second.format == format) {
            return found->second.view;
        }
        // Another surface now has this handle: its view is stale.
        DestroyView(found->second.view);
        m_viewCache.erase(found);
    }
    const VkImageView view = VulkanUtils::CreateImageView(Device(), image, format, 0, VK_IMAGE_VIEW_TYPE_2D);
    if (view != VK_NULL_HANDLE) {
        m_viewCache[image] = {plane, format, view};
    }
    return view;
}

// Sampler bindings start at 1, while m_inputs starts at 0. With two samplers, bindings 1 and 2 use
// slots 0 and 1, and bindings 0 and 3 are refused. The descriptor write is only queued here;
// RunPass carries it out.
bool FormatConverterGPUVulkan::SetInputTexture(uint32_t binding, const SurfacePtr& plane) {
    if (binding < 1 || binding > m_samplerCount) {
        LOG_ERROR("No sampler binding %u", binding);
        return false;
    }
    const VkImage image = ImageOf(plane);
    if (image == VK_NULL_HANDLE) {
        LOG_ERROR("The source plane has no image on the current context");
        return false;
    }
    const ImageFormat format = plane->GetFormat();
    const VkImageView view = GetImageView(plane, image, GetVkFormat(format));
    if (view == VK_NULL_HANDLE) {
        return false;
    }
    Input& input = m_inputs[binding - 1];
    // Stored even when the view is unchanged, because RunConversion clears the surfaces at its end
    // and RunPass needs them for the layout transitions.
    input.surface = plane;
    if (input.info.imageView == view) {
        return true;
    }
    // The layout named here has to be the one RunPass moves the input to before drawing.
    input.info = {m_sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = m_set;
    write.dstBinding = binding;
    write.dstArrayElement = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    // The write points into m_inputs rather than at a copy, so the slot has to stay in place until
    // RunPass has flushed the queue.
    write.pImageInfo = &input.info;
    // A second write to the same binding replaces the queued one, so the queue never holds more
    // than one entry per sampler.
    for (uint32_t i = 0; i < m_pendingWriteCount; ++i) {
        if (m_pendingWrites[i].dstBinding == binding) {
            m_pendingWrites[i] = write;
            return true;
        }
    }
    m_pendingWrites[m_pendingWriteCount++] = write;
    return true;
}

// Selects the framebuffer for the next RunPass, reusing a cached one if owner, format and size
// still match. On failure m_output may still name an earlier plane, so the caller must not go on
// to RunPass.
bool FormatConverterGPUVulkan::SetOutput(const SurfacePtr& plane) {
    const VkImage image = ImageOf(plane);
    if (image == VK_NULL_HANDLE) {
        LOG_ERROR("The destination plane has no image on the current context");
        return false;
    }
    const VkFormat format = GetVkFormat(plane->GetFormat());
    auto passFound = m_passes.find(format);
    if (passFound == m_passes.end()) {
        LOG_ERROR("No pass writes format %d", static_cast<int>(format));
        return false;
    }
    auto found = m_outputCache.find(image);
    if (found != m_outputCache.end()) {
        Output& cached = found->second;
        if (cached.owner.lock() == plane && cached.format == format && cached.width == m_viewportWidth &&
            cached.height == m_viewportHeight) {
            m_output = cached;
            return true;
        }
        // A new surface on a reused handle, or a new size: made again.
        DestroyOutput(cached);
        m_outputCache.erase(found);
    }
    Output output;
    output.owner = plane;
    output.image = image;
    output.format = format;
    output.width = m_viewportWidth;
    output.height = m_viewportHeight;
    // This view belongs to the output entry and is separate from those in m_viewCache;
    // DestroyOutput frees it along with the framebuffer.
    output.view = VulkanUtils::CreateImageView(Device(), image, format, 0, VK_IMAGE_VIEW_TYPE_2D);
    if (output.view == VK_NULL_HANDLE) {
        return false;
    }
    output.framebuffer = VulkanUtils::CreateFramebuffer(Device(), output.view, passFound->second.first,
                                                        m_viewportWidth, m_viewportHeight);
    if (output.framebuffer == VK_NULL_HANDLE) {
        // The output is not in the cache yet, so nothing else would free its view.
        vkDestroyImageView(Device(), output.view, nullptr);
        return false;
    }
    m_outputCache[image] = output;
    m_output = output;
    return true;
}

// Only records commands; nothing is submitted here. It needs a successful SetOutput and a current
// command buffer on the context.
bool FormatConverterGPUVulkan::RunPass() {
    if (m_output.framebuffer == VK_NULL_HANDLE) {
        return false;
    }
    // Queued descriptor writes are applied before the set is bound below. In a conversion with
    // several passes the first one empties the queue and the others skip this.
    if (m_pendingWriteCount > 0) {
        vkUpdateDescriptorSets(Device(), m_pendingWriteCount, m_pendingWrites.data(), 0, nullptr);
        m_pendingWriteCount = 0;
    }
    const VkCommandBuffer commandBuffer = m_context->GetCurrentCommandBuffer();
    // Inputs go from the layout their surface is in to the shader-read one
    // and back to the transfer-destination one, where copies leave them.
    for (Input& input : m_inputs) {
        // Transitions stay outside the render pass, where image layouts can be changed freely.
        // Empty slots hold a null surface, for which the cast gives null, so they are skipped.
        if (auto surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(input.surface)) {
            surface->TransitionTo(m_context, ImageOf(surface), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        }
    }
    // The lookup cannot miss: SetOutput accepts only formats found in m_passes, and ReleaseGfx,
    // which clears the map, resets m_output as well.
    const auto& [renderPass, pipeline] = m_passes.at(m_output.format);
    VkClearValue clear{};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = renderPass;
    begin.framebuffer = m_output.framebuffer;
    begin.renderArea = {{0, 0}, {m_viewportWidth, m_viewportHeight}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(commandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipelineLayout, 0, 1, &m_set, 0,
                            nullptr);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commandBuffer, 0, 1, &m_vertexBuffer, &offset);
    const VkRect2D scissor = {{0, 0}, {m_viewportWidth, m_viewportHeight}};
    // Scissor and viewport are recorded per pass from the plane's size, so one pipeline per format
    // serves planes of different sizes.
    vkCmdSetScissor(commandBuffer, 0, 1, &scissor);
    const VkViewport viewport = {0, 0, static_cast<float>(m_viewportWidth), static_cast<float>(m_viewportHeight),
                                 0, 1};
    vkCmdSetViewport(commandBuffer, 0, 1, &viewport);
    vkCmdPushConstants(commandBuffer, m_pipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(m_pushConstant),
                       &m_pushConstant);
    vkCmdDraw(commandBuffer, 6, 1, 0, 0);
    vkCmdEndRenderPass(commandBuffer);
    for (Input& input : m_inputs) {
        if (auto surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(input.surface)) {
            // Done after every pass, so a conversion with two passes moves each input four times:
            // to shader-read and back, twice.
            surface->TransitionTo(m_context, ImageOf(surface), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        }
    }
    return true;
}

bool FormatConverterGPUVulkan::RunConversion(const GPUConversion& conversion, const SpirvModule& module,
                                             const ImageBuffer& source, const ImageBuffer& destination,
                                             const char* converterName) {
    if (!HasConversionPlanes(conversion, source, destination)) {
        LOG_ERROR("%s::Convert failed, a plane of the source or the destination is missing", converterName);
        return false;
    }
    SetFragmentShader(module.words, module.size);
    // Shader and sampler count count only for the call that really builds the objects; later calls
    // return early from InitGfx. One converter therefore has to stay with one module and one
    // number of inputs.
    SetSamplerCount(static_cast<uint32_t>(conversion.inputCount));
    if (!InitGfx()) {
        LOG_ERROR("%s::Convert failed, no Vulkan objects", converterName);
        return false;
    }
    // Runs before any lookup, so the caches are rid of dead surfaces once per conversion and do
    // not grow with every surface ever converted.
    EvictReleased();
    // The surfaces stay alive for the call whatever the caller does.
    const ImageBuffer heldSource = source;
    const ImageBuffer heldDestination = destination;
    // Drops the surface references on every return from here on, so the converter does not keep
    // source planes alive between calls. The image info stays, which lets SetInputTexture skip the
    // descriptor write when the same view comes again.
    struct ClearInputs {
        std::array<Input, 4>& inputs;
        ~ClearInputs() {
            for (Input& input : inputs) {
                input.surface.reset();
            }
        }
    } clearInputs{m_inputs};
    for (int i = 0; i < conversion.inputCount; ++i) {
        const auto& plane = heldSource.planes[conversion.inputs[i].sourcePlane];
        if (!SetInputTexture(static_cast<uint32_t>(i + 1), plane)) {
            LOG_ERROR("%s::Convert failed, source plane %d cannot be sampled", converterName,
                      conversion.inputs[i].sourcePlane);
            return false;
        }
    }
    bool result = true;
    for (int i = 0; i < conversion.passCount; ++i) {
        const GPUConversion::Pass& pass = conversion.passes[i];
        if (conversion.selectorName != nullptr) {
            SetPushConstant(pass.selector);
        }
        const auto& plane = heldDestination.planes[pass.destinationPlane];
        // The size has to be set before SetOutput, which compares it with the cached framebuffer
        // and builds a new one from it.
        SetViewport(static_cast<uint32_t>(plane->GetWidth()), static_cast<uint32_t>(plane->GetHeight()));
        // RunPass is skipped when SetOutput fails; otherwise it could draw into the plane of the
        // previous pass.
        result = SetOutput(plane) && RunPass();
        if (!result) {
            LOG_ERROR("%s", pass.failure != nullptr ? pass.failure : "Failed to record the conversion pass");
            // Passes recorded before the failing one remain in the command buffer.
            return false;
        }
        // The render pass leaves the plane ready for the download copy.
        if (auto surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(plane)) {
            surface->SetLayout(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        }
    }
    return result;
}

// Works on a partly built set too, since Vulkan's destroy and free calls ignore null handles.
// Without a device nothing can have been made, so it returns at once.
void FormatConverterGPUVulkan::ReleaseGfx() {
    const VkDevice device = Device();
    if (device == VK_NULL_HANDLE) {
        return;
    }
    vkDestroyShaderModule(device, m_fragmentShader, nullptr);
    vkDestroyShaderModule(device, m_vertexShader, nullptr);
    vkDestroyBuffer(device, m_vertexBuffer, nullptr);
    vkFreeMemory(device, m_vertexMemory, nullptr);
    vkDestroyBuffer(device, m_uniformBuffer, nullptr);
    vkFreeMemory(device, m_uniformMemory, nullptr);
    // Freeing a descriptor set needs a valid pool, so this call is guarded while the others are
    // not. It also has to come before the pool is destroyed.
    if (m_set != VK_NULL_HANDLE) {
        vkFreeDescriptorSets(device, m_pool, 1, &m_set);
    }
    vkDestroyDescriptorSetLayout(device, m_setLayout, nullptr);
    vkDestroyPipelineLayout(device, m_pipelineLayout, nullptr);
    for (const auto& [format, pass] : m_passes) {
        vkDestroyRenderPass(device, pass.first, nullptr);
        vkDestroyPipeline(device, pass.second, nullptr);
    }
    vkDestroyDescriptorPool(device, m_pool, nullptr);
    vkDestroySampler(device, m_sampler, nullptr);
    // Framebuffers go before the views they were made from.
    for (const auto& [image, output] : m_outputCache) {
        vkDestroyFramebuffer(device, output.framebuffer, nullptr);
        vkDestroyImageView(device, output.view, nullptr);
    }
    for (const auto& [image, cached] : m_viewCache) {
        vkDestroyImageView(device, cached.view, nullptr);
    }
    // All handles are nulled because this runs again, from the next InitGfx or from the
    // destructor, and must not destroy anything twice.
    m_fragmentShader = m_vertexShader = VK_NULL_HANDLE;
    m_vertexBuffer = VK_NULL_HANDLE;
    m_vertexMemory = VK_NULL_HANDLE;
    m_uniformBuffer = VK_NULL_HANDLE;
    m_uniformMemory = VK_NULL_HANDLE;
    m_set = VK_NULL_HANDLE;
    m_setLayout = VK_NULL_HANDLE;
    m_pipelineLayout = VK_NULL_HANDLE;
    m_pool = VK_NULL_HANDLE;
    m_sampler = VK_NULL_HANDLE;
    m_passes.clear();
    m_outputCache.clear();
    m_viewCache.clear();
    // Clearing the image info makes SetInputTexture write every binding anew, as a newly made
    // descriptor set starts empty. Queued writes are dropped because they name the freed set.
    m_inputs = {};
    m_pendingWriteCount = 0;
    m_output = Output{};
    m_initialized = false;
}

}  // namespace qv::codec

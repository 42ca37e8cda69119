// FormatConverterGPUVulkan: the Vulkan objects, caches and recording of the
// Vulkan converters. A conversion records one render pass of the full-screen
// quad per destination plane into the context's current command buffer and
// submits nothing: the work runs when the context is flushed.
//
// Threads: used by the thread that drives its context, with that context
// current (the planes' images are the current context's); takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include <vkruntimeloader/vkruntimeloader.h>

#include <graphicsdriverinterface/renderdevicecontext.h>

#include <codec/imagebuffer.h>

#include "codecshaders.h"
#include "formatconvertergpu.h"

namespace qv::graphics::DriverInterface {
class VulkanRenderDeviceContext;
}

namespace qv::codec {

class FormatConverterGPUVulkan {
public:
    // Ends the process (fatal record) for a context whose type is not Vulkan.
    explicit FormatConverterGPUVulkan(std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context);
    ~FormatConverterGPUVulkan();
    FormatConverterGPUVulkan(const FormatConverterGPUVulkan&) = delete;
    FormatConverterGPUVulkan& operator=(const FormatConverterGPUVulkan&) = delete;

    void SetFragmentShader(const uint32_t* words, size_t size);
    // How many sampler bindings (from 1) the set layout has: the ones the
    // fragment program reads (3 unless said). Some drivers read every
    // descriptor of a bound set, so none is left without an image. Taken at
    // the next initialisation.
    void SetSamplerCount(uint32_t count);
    void SetViewport(uint32_t width, uint32_t height);
    void SetPushConstant(int32_t value);

    // Makes the Vulkan objects once. False (logged) when one cannot be made:
    // the converter then records nothing and tries again at the next call.
    bool InitGfx();
    static VkFormat GetVkFormat(graphics::DriverInterface::ImageFormat format);
    bool CreatePass(VkFormat format);
    // Binds the plane's image to a sampler binding (1 to 3); a descriptor
    // write is queued only when the binding's view changes.
    bool SetInputTexture(uint32_t binding, const std::shared_ptr<graphics::DriverInterface::SurfaceResource>& plane);
    // Makes the plane the output of the next pass, with a framebuffer of the
    // current viewport's size.
    bool SetOutput(const std::shared_ptr<graphics::DriverInterface::SurfaceResource>& plane);
    // Records one pass.
    bool RunPass();
    void ReleaseGfx();

    bool IsInitialized() const { return m_initialized; }

protected:
    // Runs conversion from source into destination's planes with module as
    // the fragment program; false (logged) when a plane is missing, the
    // objects cannot be made or a pass fails.
    bool RunConversion(const GPUConversion& conversion, const SpirvModule& module, const ImageBuffer& source,
                       const ImageBuffer& destination, const char* converterName);

private:
    using SurfacePtr = std::shared_ptr<graphics::DriverInterface::SurfaceResource>;
    using WeakSurface = std::weak_ptr<graphics::DriverInterface::SurfaceResource>;

    struct Input {
        VkDescriptorImageInfo info{};
        SurfacePtr surface;  // for the current call only
    };
    struct CachedView {
        WeakSurface owner;  // the surface the image belonged to when the view was made
        VkFormat format = VK_FORMAT_UNDEFINED;
        VkImageView view = VK_NULL_HANDLE;
    };
    struct Output {
        WeakSurface owner;
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        VkFormat format = VK_FORMAT_UNDEFINED;
        uint32_t width = 0;
        uint32_t height = 0;
    };

    VkDevice Device() const;
    // Drops the cache entries of surfaces that are gone, so that a later
    // image with a reused handle never meets their views.
    void EvictReleased();
    void DestroyView(VkImageView view);
    void DestroyOutput(const Output& output);
    // The view of plane's image, from the cache when it is the same surface.
    VkImageView GetImageView(const SurfacePtr& plane, VkImage image, VkFormat format);

    const uint32_t* m_vertexModule;
    size_t m_vertexModuleSize;
    const uint32_t* m_fragmentModule = nullptr;
    size_t m_fragmentModuleSize = 0;
    uint32_t m_viewportWidth = 0;
    uint32_t m_viewportHeight = 0;
    int32_t m_pushConstant = 0;
    uint32_t m_samplerCount = 3;
    bool m_initialized = false;
    std::shared_ptr<graphics::DriverInterface::VulkanRenderDeviceContext> m_context;
    VkShaderModule m_fragmentShader = VK_NULL_HANDLE;
    VkShaderModule m_vertexShader = VK_NULL_HANDLE;
    VkBuffer m_vertexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory m_vertexMemory = VK_NULL_HANDLE;
    // Binding 0 holds a buffer although no program reads it: some drivers
    // read every bound descriptor when the set is bound.
    VkBuffer m_uniformBuffer = VK_NULL_HANDLE;
    VkDeviceMemory m_uniformMemory = VK_NULL_HANDLE;
    VkPipelineLayout m_pipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_setLayout = VK_NULL_HANDLE;
    VkDescriptorSet m_set = VK_NULL_HANDLE;
    VkDescriptorPool m_pool = VK_NULL_HANDLE;
    VkSampler m_sampler = VK_NULL_HANDLE;
    // Bindings 1 to 4 at 0 to 3.
    std::array<Input, 4> m_inputs{};
    std::array<VkWriteDescriptorSet, 4> m_pendingWrites{};
    uint32_t m_pendingWriteCount = 0;
    Output m_output;
    std::unordered_map<VkFormat, std::pair<VkRenderPass, VkPipeline>> m_passes;
    std::unordered_map<VkImage, Output> m_outputCache;
    std::unordered_map<VkImage, CachedView> m_viewCache;
};

}  // namespace qv::codec

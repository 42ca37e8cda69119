// VulkanRenderDeviceContext: a Vulkan device (made or adopted) with its
// graphics queue, and a ring of ten command buffers with a fence each. Objects
// record into the current command buffer; Flush submits it with the pending
// semaphore waits and signals and begins the next one.
//
// Threads: driven by one thread at a time, the one for which it is its
// group's current context (MakeCurrent); it takes no lock itself (its group
// and deleter lock themselves). The CPU waits for the GPU only when the ring
// comes back to a slot still pending, in Release, and on fence waits.
#pragma once

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <vkruntimeloader/vkruntimeloader.h>

#include <graphicsdriverinterface/baserenderdevicecontext.h>

#include "vulkanmemorydeferreddeletor.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDevice;
class VulkanRenderDeviceContextGroup;
class VulkanSemaphoreResource;

class VulkanRenderDeviceContext : public BaseRenderDeviceContext,
                                  public std::enable_shared_from_this<VulkanRenderDeviceContext> {
public:
    static constexpr uint32_t kRingSize = 10;
    // How long a submission is tried again while the device reports it lost.
    static constexpr int64_t kDeviceLostRetryNs = 1000000000;

    // Device extensions: all required ones must be offered; the optional
    // ones are enabled when they are. Without the semaphore and fence
    // descriptors those objects are shared only inside their own context.
    static const std::vector<std::string>& RequiredDeviceExtensions();
    static const std::vector<std::string>& OptionalDeviceExtensions();

    VulkanRenderDeviceContext() = default;
    // Releases.
    ~VulkanRenderDeviceContext() override;

    // Creates (nativeDevice null) or adopts the device, joins group and makes
    // the ring. On failure whatever was made is freed and the context has
    // left the group again.
    bool Init(std::shared_ptr<VulkanRenderDevice> renderDevice, const VkDevice* nativeDevice,
              std::shared_ptr<VulkanRenderDeviceContextGroup> group);

    RenderContextType GetType() override { return RenderContextType::Vulkan; }
    // Leaves the group, waits for the deferred frees and the pending slots,
    // frees the ring, the pool and an owned device. A second call does
    // nothing. Resources of the context are to be released before.
    bool Release() override;
    // Same render device and group, a device of its own.
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override;
    // Points to the VkDevice field.
    const void* GetNativeHandle() override { return &m_device; }
    std::shared_ptr<RenderDevice> GetRenderDevice() override;
    bool MakeCurrent() override;
    // Submits the current command buffer; see the header comment.
    // signalSemaphores are signalled when the work completes.
    bool Flush(std::shared_ptr<FenceResource> fence,
               const std::set<std::shared_ptr<SemaphoreResource>>& signalSemaphores) override;

    // Empty (logged) when the surface cannot be made.
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(int width, int height, ImageFormat format,
                                                           int layers) override;
    // Not for this back-end: empty (logged).
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(const void* nativeSurface, int width,
                                                                     int height) override;
    // Always new exportable memory of this context; the handle and size
    // arguments are not used.
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(int width, int height,
                                                                             ImageFormat format, int layers,
                                                                             void* memoryHandle,
                                                                             void* semaphoreHandle,
                                                                             uint64_t size) override;
    // Direct3D textures do not exist here: empty (logged).
    std::shared_ptr<Adapter> CreateAdapter(void* sharedHandle, int width, int height, ImageFormat format) override;

    std::shared_ptr<FenceResource> CreateFenceResource(
        const std::set<std::shared_ptr<SemaphoreResource>>& waitSemaphores) override;
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override;
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override;
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override;
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override;
    glm::mat4 ConvertMatrix(const glm::mat4& matrix) override { return matrix; }
    // Tested once: the device shares memory, semaphores and fences as
    // descriptors, the runtime has the instance capabilities, and an OpenGL
    // context of this process can import memory.
    bool IsExternalMemorySupported() override;

    bool InitializeVkExtensions(const char* layerName, std::vector<std::string>* names);
    bool InitializeVkDevice(const std::vector<std::string>& names);
    bool InitializeVkCommandBuffer();
    // Advances the ring, waiting for the new slot's submission when pending.
    bool BeginNextCommandBuffer();
    bool EndCommandBuffer();
    // One image barrier in the current command buffer, over layers 0 to
    // layerCount - 1; kDeriveAccess derives an access mask from its layout.
    static constexpr VkAccessFlags kDeriveAccess = 0x7FFFFFFF;
    void TransitionImageLayout(VkImage image, VkImageAspectFlags aspectMask, VkImageLayout oldLayout,
                               VkImageLayout newLayout, VkPipelineStageFlags srcStages,
                               VkPipelineStageFlags dstStages, uint32_t layerCount,
                               VkAccessFlags srcAccess = kDeriveAccess, VkAccessFlags dstAccess = kDeriveAccess);
    void AddWaitSemaphore(std::shared_ptr<SemaphoreResource> semaphore);
    void AddSignalSemaphore(std::shared_ptr<SemaphoreResource> semaphore);
    // Frees memory of this context's device half a second from now.
    void DeferFreeMemory(VkDeviceMemory memory);
    std::shared_ptr<VulkanSemaphoreResource> CreateVulkanSemaphoreResource();

    const std::shared_ptr<VulkanRenderDeviceContextGroup>& GetSharedGroup() const { return m_group; }
    // The calling thread's current context of the group, else this one.
    std::shared_ptr<VulkanRenderDeviceContext> GetThreadContext();
    std::shared_ptr<VulkanRenderDevice> GetVulkanRenderDevice() const { return m_renderDevice; }
    VkDevice GetDevice() const { return m_device; }
    VkQueue GetQueue() const { return m_queue; }
    VkCommandBuffer GetCurrentCommandBuffer() const { return m_ring[m_currentSlot].commandBuffer; }
    uint32_t GetCurrentSlot() const { return m_currentSlot; }
    bool IsSlotPending(uint32_t slot) const { return m_ring[slot % kRingSize].pending; }
    VkFence GetSlotFence(uint32_t slot) const { return m_ring[slot % kRingSize].fence; }
    // Whether fences and semaphores can be exported as descriptors (and so
    // shared with the group's other contexts and other APIs).
    bool CanExportFences() const { return m_fenceDescriptors; }
    bool CanExportSemaphores() const { return m_semaphoreDescriptors; }
    VulkanMemoryDeferredDeletor& GetDeferredDeletor() { return m_deletor; }

private:
    struct Slot {
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        // The fence went with a successful submission not yet waited for.
        bool pending = false;
    };

    bool InitSteps(const VkDevice* nativeDevice);
    // Releases, then registers resource in the group; false (released) when
    // that fails.
    template <typename T>
    bool Register(const std::shared_ptr<T>& resource);

    std::shared_ptr<VulkanRenderDevice> m_renderDevice;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    VkCommandPool m_commandPool = VK_NULL_HANDLE;
    std::array<Slot, kRingSize> m_ring{};
    uint32_t m_currentSlot = 0;
    std::shared_ptr<VulkanRenderDeviceContextGroup> m_group;
    bool m_inGroup = false;
    VulkanMemoryDeferredDeletor m_deletor;
    std::set<std::shared_ptr<SemaphoreResource>> m_pendingWaitSemaphores;
    std::set<std::shared_ptr<SemaphoreResource>> m_pendingSignalSemaphores;
    bool m_ownsDevice = false;
    bool m_fenceDescriptors = false;
    bool m_semaphoreDescriptors = false;
    bool m_externalMemoryTested = false;
    bool m_externalMemorySupported = false;
};

}  // namespace qv::graphics::DriverInterface

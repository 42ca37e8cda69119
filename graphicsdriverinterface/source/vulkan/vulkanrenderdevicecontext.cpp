// VulkanRenderDeviceContext: device, ring, flush, barriers and factories.
#include "vulkanrenderdevicecontext.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <glutils/glinfo.h>
#include <logging/logger.h>
#include <vkutils/vkutils.h>

#include "vulkanexternalmemory.h"
#include "vulkanformats.h"
#include "vulkanfenceresource.h"
#include "vulkanrenderdevice.h"
#include "vulkanrenderdevicecontextgroup.h"
#include "vulkansemaphoreresource.h"
#include "vulkansurfaceresource.h"
#include "vulkantexturecleartask.h"
#include "vulkantexturedownloadtask.h"
#include "vulkantextureuploadtask.h"

namespace qv::graphics::DriverInterface {

using VulkanUtils::VkCheck;
using VulkanUtils::VkResultDigits;

namespace {

// Records commands into a ring of command buffers and submits them to one graphics queue. Init
// adopts or creates the device, joins the group and opens the first buffer, so that recording can
// start at once. Flush ends the open buffer, submits it with the semaphores collected since the
// last Flush, and opens the next slot, waiting first if that slot is pending. The factories create
// resources bound to this context and register the shareable ones with the group. Release leaves
// the group, waits for outstanding work and then destroys what was made here.
constexpr const char* kSemaphoreDescriptors = "VK_KHR_external_semaphore_fd";
constexpr const char* kFenceDescriptors = "VK_KHR_external_fence_fd";

// The steady clock does not jump when the system time is set, so the retry deadline in Flush stays
// correct.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


// The semaphores of set that are this back-end's, as seen from the calling
// thread's context; others are skipped.
void AppendSemaphores(const std::set<std::shared_ptr<SemaphoreResource>>& set, std::vector<VkSemaphore>* out) {
    for (const auto& semaphore : set) {
        // The handle of another back-end's semaphore would mean nothing as a VkSemaphore, so the
        // type is tested before the cast below. A null pointer in the set is skipped here too.
        if (!std::dynamic_pointer_cast<VulkanSemaphoreResource>(semaphore)) {
            continue;
        }
        auto handle = static_cast<VkSemaphore>(semaphore->Export());
        // A null handle is not allowed in the arrays of a submission.
        if (handle != VK_NULL_HANDLE) {
            out->push_back(handle);
        }
    }
}

}  // namespace

const std::vector<std::string>& VulkanRenderDeviceContext::RequiredDeviceExtensions() {
    static const std::vector<std::string> names = {"VK_KHR_external_memory", "VK_KHR_external_semaphore",
                                                   "VK_KHR_external_fence", "VK_KHR_external_memory_fd"};
    return names;
}

// A device without these still works: Init does not fail, but IsExternalMemorySupported then
// answers false.
const std::vector<std::string>& VulkanRenderDeviceContext::OptionalDeviceExtensions() {
    static const std::vector<std::string> names = {kSemaphoreDescriptors, kFenceDescriptors};
    return names;
}

VulkanRenderDeviceContext::~VulkanRenderDeviceContext() {
    Release();
}

// The context must already be held by a shared_ptr, because InitSteps passes shared_from_this to
// the group.
bool VulkanRenderDeviceContext::Init(std::shared_ptr<VulkanRenderDevice> renderDevice, const VkDevice* nativeDevice,
                                     std::shared_ptr<VulkanRenderDeviceContextGroup> group) {
    if (!renderDevice) {
        LOG_ERROR("Invalid render device");
        return false;
    }
    if (!group) {
        LOG_ERROR("Invalid shared group");
        return false;
    }
    m_renderDevice = std::move(renderDevice);
    m_group = std::move(group);
    if (!InitSteps(nativeDevice)) {
        // Frees what was made and leaves the group: a context that failed
        // must not stay a member (the group would keep it alive for good).
        Release();
        return false;
    }
    return true;
}

bool VulkanRenderDeviceContext::InitSteps(const VkDevice* nativeDevice) {
    if (nativeDevice != nullptr) {
        // Vulkan has no query for the extensions enabled on an existing device, so this path
        // leaves the two descriptor flags as they are.
        m_device = *nativeDevice;
        m_ownsDevice = false;
    } else {
        m_ownsDevice = true;
        std::vector<std::string> names;
        if (!InitializeVkExtensions(nullptr, &names)) {
            return false;
        }
        LOG_VERBOSE(" == Supported extensions ===");
        for (const std::string& name : names) {
            LOG_VERBOSE("Extension Name: %s", name.c_str());
        }
        // Tested before the device is created, so a device that falls short is named in the log
        // and nothing has to be undone.
        for (const std::string& required : RequiredDeviceExtensions()) {
            if (std::find(names.begin(), names.end(), required) == names.end()) {
                LOG_ERROR("Missing required extensions %s", required.c_str());
                return false;
            }
        }
        if (!InitializeVkDevice(names)) {
            return false;
        }
        for (const std::string& name : names) {
            m_semaphoreDescriptors = m_semaphoreDescriptors || name == kSemaphoreDescriptors;
            m_fenceDescriptors = m_fenceDescriptors || name == kFenceDescriptors;
        }
        // The optional entry points are tested too: enabled is not enough
        // when the runtime did not give them.
        m_semaphoreDescriptors = m_semaphoreDescriptors && vkGetSemaphoreFdKHR && vkImportSemaphoreFdKHR;
        m_fenceDescriptors = m_fenceDescriptors && vkGetFenceFdKHR && vkImportFenceFdKHR;
    }
    if (!LoadDeviceFn(m_device)) {
        LOG_ERROR("Failed to load vk device functions");
        return false;
    }
    if (!m_group->AddContext(shared_from_this())) {
        return false;
    }
    // Set only after AddContext succeeded, so Release removes the context from the group only if
    // it is a member.
    m_inGroup = true;
    // Queue 0 is the single queue that InitializeVkDevice asks for. An adopted device must have
    // been created with a queue of this family as well.
    vkGetDeviceQueue(m_device, m_renderDevice->GetGraphicsQueueFamilyIndex(), 0, &m_queue);
    return InitializeVkCommandBuffer();
}

bool VulkanRenderDeviceContext::InitializeVkExtensions(const char* layerName, std::vector<std::string>* names) {
    VkPhysicalDevice physicalDevice = m_renderDevice->GetVkPhysicalDevice();
    std::vector<VkExtensionProperties> offered;
    const VkResult result =
        Enumerate(&offered, [physicalDevice, layerName](uint32_t* count, VkExtensionProperties* data) {
            return vkEnumerateDeviceExtensionProperties(physicalDevice, layerName, count, data);
        });
    if (!VkCheck(result, "vkEnumerateDeviceExtensionProperties")) {
        return false;
    }
    for (const VkExtensionProperties& extension : offered) {
        LOG_VERBOSE("Extension Name: %s", extension.extensionName);
        // The two lists share no name, so an extension is added once at most. The names keep the
        // driver's order.
        for (const auto* list : {&RequiredDeviceExtensions(), &OptionalDeviceExtensions()}) {
            if (std::find(list->begin(), list->end(), extension.extensionName) != list->end()) {
                names->push_back(extension.extensionName);
            }
        }
    }
    return true;
}

bool VulkanRenderDeviceContext::InitializeVkDevice(const std::vector<std::string>& names) {
    std::vector<const char*> pointers;
    for (const std::string& name : names) {
        // These pointers refer to the strings in names, which must stay unchanged until
        // vkCreateDevice has returned.
        pointers.push_back(name.c_str());
    }
    const float priority = 0.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = m_renderDevice->GetGraphicsQueueFamilyIndex();
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<uint32_t>(pointers.size());
    info.ppEnabledExtensionNames = pointers.data();
    const VkResult result = vkCreateDevice(m_renderDevice->GetVkPhysicalDevice(), &info, nullptr, &m_device);
    if (!VkCheck(result, "vkCreateDevice")) {
        // With a null device Release takes its short path and does not try to destroy anything on
        // it.
        m_device = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

bool VulkanRenderDeviceContext::InitializeVkCommandBuffer() {
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Allows a single buffer to be reset. Without this flag a recorded buffer could not be begun
    // again when the ring comes round, nor reset after a failed submit.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = m_renderDevice->GetGraphicsQueueFamilyIndex();
    VkResult result = vkCreateCommandPool(m_device, &pool, nullptr, &m_commandPool);
    if (!VkCheck(result, "vkCreateCommandPool")) {
        m_commandPool = VK_NULL_HANDLE;
        return false;
    }
    // The fences start unsignalled and no slot is pending yet, so the first round through the ring
    // does not wait. If a step fails, Release frees the slots that were completed.
    for (Slot& slot : m_ring) {
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        result = vkCreateFence(m_device, &fence, nullptr, &slot.fence);
        if (!VkCheck(result, "vkCreateFence")) {
            slot.fence = VK_NULL_HANDLE;
            return false;
        }
        VkCommandBufferAllocateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        buffer.commandPool = m_commandPool;
        buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        buffer.commandBufferCount = 1;
        result = vkAllocateCommandBuffers(m_device, &buffer, &slot.commandBuffer);
        if (!VkCheck(result, "vkAllocateCommandBuffers")) {
            slot.commandBuffer = VK_NULL_HANDLE;
            return false;
        }
    }
    return BeginNextCommandBuffer();
}

bool VulkanRenderDeviceContext::BeginNextCommandBuffer() {
    // Steps to the next slot and wraps at the end: in a ring of four, slot 3 would be followed by
    // slot 0.
    m_currentSlot = (m_currentSlot + 1) % kRingSize;
    Slot& slot = m_ring[m_currentSlot];
    // A pending slot was submitted with its own fence. Its buffer must not be begun again until
    // that fence signals, so a full ring makes the recording thread wait here.
    if (slot.pending) {
        vkWaitForFences(m_device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
        // A fence has to be unsignalled when it goes into a submission, so it is reset before the
        // slot is used again.
        vkResetFences(m_device, 1, &slot.fence);
        slot.pending = false;
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    const VkResult result = vkBeginCommandBuffer(slot.commandBuffer, &begin);
    if (!VkCheck(result, "vkBeginCommandBuffer")) {
        return false;
    }
    return true;
}

// Only ends the open buffer; it neither submits it nor moves to the next slot. Flush ends the
// buffer itself and does not need this call first.
bool VulkanRenderDeviceContext::EndCommandBuffer() {
    const VkResult result = vkEndCommandBuffer(GetCurrentCommandBuffer());
    if (!VkCheck(result, "vkEndCommandBuffer")) {
        return false;
    }
    return true;
}

// Submits everything recorded since the last Flush. With no fence, or with one of another
// back-end, the slot's own fence marks completion. A caller's fence also brings the wait
// semaphores it was created with.
bool VulkanRenderDeviceContext::Flush(std::shared_ptr<FenceResource> fence,
                                      const std::set<std::shared_ptr<SemaphoreResource>>& signalSemaphores) {
    if (m_device == VK_NULL_HANDLE) {
        LOG_ERROR("Flush failed, the context is released");
        return false;
    }
    Slot& slot = m_ring[m_currentSlot];
    auto vulkanFence = std::dynamic_pointer_cast<VulkanFenceResource>(fence);

    std::vector<VkSemaphore> signals;
    AppendSemaphores(m_pendingSignalSemaphores, &signals);
    AppendSemaphores(signalSemaphores, &signals);
    // The collected semaphores serve one submission. They are dropped here even if the submit
    // fails, so a later Flush does not signal them.
    m_pendingSignalSemaphores.clear();

    std::vector<VkSemaphore> waits;
    if (vulkanFence) {
        AppendSemaphores(vulkanFence->GetWaitSemaphores(), &waits);
    }
    AppendSemaphores(m_pendingWaitSemaphores, &waits);
    m_pendingWaitSemaphores.clear();
    // Vulkan reads one stage mask for each wait semaphore, so both arrays have the same length:
    // three waits need three entries.
    const std::vector<VkPipelineStageFlags> stages(waits.size(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);

    VkFence submitFence = VK_NULL_HANDLE;
    if (vulkanFence) {
        submitFence = static_cast<VkFence>(vulkanFence->Export());
        if (submitFence == VK_NULL_HANDLE) {
            LOG_ERROR("Flush: the fence has no handle in the calling thread's context");
        }
    }
    // Remembers whose fence is used, because a slot may be marked pending only when its own fence
    // was submitted.
    const bool slotFence = submitFence == VK_NULL_HANDLE;
    if (slotFence) {
        submitFence = slot.fence;
    }

    // Called directly and not through EndCommandBuffer, so that a failure here reaches the same
    // clean-up as a failed submit.
    VkResult result = vkEndCommandBuffer(slot.commandBuffer);
    if (result == VK_SUCCESS) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
        submit.pWaitSemaphores = waits.data();
        submit.pWaitDstStageMask = stages.data();
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &slot.commandBuffer;
        submit.signalSemaphoreCount = static_cast<uint32_t>(signals.size());
        submit.pSignalSemaphores = signals.data();
        const int64_t deadlineNs = SteadyNowNs() + kDeviceLostRetryNs;
        // Submits at least once and repeats only while the device is reported lost and the
        // deadline has not passed. Success or another error ends the loop at once.
        do {
            result = vkQueueSubmit(m_queue, 1, &submit, submitFence);
        } while (result == VK_ERROR_DEVICE_LOST && SteadyNowNs() < deadlineNs);
    }
    if (!VkCheck(result, "vkQueueSubmit", VkResultDigits::Decimal)) {
        // Drops the commands recorded in this slot and gives their memory back to the pool; they
        // are not submitted later.
        vkResetCommandBuffer(slot.commandBuffer, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
        // The slot's fence went with no submission: never waited for.
        BeginNextCommandBuffer();
        return false;
    }
    // Marked only now that a submission carries the fence.
    slot.pending = slotFence;
    // Leaves a buffer open for recording after Flush. It moves m_currentSlot, so the slot had to
    // be marked through the reference taken at the start.
    BeginNextCommandBuffer();
    return true;
}

// Records a barrier into the open buffer; nothing happens on the device until the next Flush.
// oldLayout must be the layout the image has when the command runs, or the undefined layout if its
// contents may be lost.
void VulkanRenderDeviceContext::TransitionImageLayout(VkImage image, VkImageAspectFlags aspectMask,
                                                      VkImageLayout oldLayout, VkImageLayout newLayout,
                                                      VkPipelineStageFlags srcStages, VkPipelineStageFlags dstStages,
                                                      uint32_t layerCount, VkAccessFlags srcAccess,
                                                      VkAccessFlags dstAccess) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // kDeriveAccess asks for the access mask that fits the layout; another value is used as given.
    barrier.srcAccessMask = srcAccess == kDeriveAccess ? VulkanUtils::SourceAccessOf(oldLayout) : srcAccess;
    barrier.dstAccessMask = dstAccess == kDeriveAccess ? VulkanUtils::DestinationAccessOf(newLayout) : dstAccess;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    // Ignoring both families means the barrier changes the layout without handing the image to
    // another queue family.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers mip level 0 only and the layers from 0 on: a layerCount of 6 means layers 0 to 5.
    barrier.subresourceRange = {aspectMask, 0, 1, 0, layerCount};
    vkCmdPipelineBarrier(GetCurrentCommandBuffer(), srcStages, dstStages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void VulkanRenderDeviceContext::AddWaitSemaphore(std::shared_ptr<SemaphoreResource> semaphore) {
    // The set keeps one entry for a semaphore added twice. Waiting twice for one binary semaphore
    // in a submission could not be satisfied by a single signal.
    m_pendingWaitSemaphores.insert(std::move(semaphore));
}

void VulkanRenderDeviceContext::AddSignalSemaphore(std::shared_ptr<SemaphoreResource> semaphore) {
    m_pendingSignalSemaphores.insert(std::move(semaphore));
}

void VulkanRenderDeviceContext::DeferFreeMemory(VkDeviceMemory memory) {
    // The task frees the memory on m_device later, which is why Release waits for the deletor
    // before it destroys the device.
    m_deletor.RegisterDeferredDeletion(m_device, memory);
}

bool VulkanRenderDeviceContext::Release() {
    // A member is held by its group, so the destructor never finds one here;
    // the lock only guards that.
    if (m_inGroup) {
        if (auto self = weak_from_this().lock()) {
            m_group->RemoveContext(self);
        }
        m_inGroup = false;
    }
    // A second call, or a context that never got a device, ends here with success.
    if (m_device == VK_NULL_HANDLE) {
        m_renderDevice.reset();
        return true;
    }
    // The tasks still use m_device. The deletor accepts no more memory after this, which is final
    // for this context.
    m_deletor.WaitForPendingDeletions();
    for (Slot& slot : m_ring) {
        if (slot.pending) {
            // A fence or command buffer must not be destroyed while a submission still uses it.
            vkWaitForFences(m_device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
            vkResetFences(m_device, 1, &slot.fence);
            slot.pending = false;
        }
        if (slot.fence != VK_NULL_HANDLE) {
            vkDestroyFence(m_device, slot.fence, nullptr);
            slot.fence = VK_NULL_HANDLE;
        }
        if (slot.commandBuffer != VK_NULL_HANDLE) {
            vkFreeCommandBuffers(m_device, m_commandPool, 1, &slot.commandBuffer);
            slot.commandBuffer = VK_NULL_HANDLE;
        }
    }
    if (m_commandPool != VK_NULL_HANDLE) {
        vkDestroyCommandPool(m_device, m_commandPool, nullptr);
        m_commandPool = VK_NULL_HANDLE;
    }
    // An adopted device stays with its owner; only the objects made on it here are destroyed.
    if (m_ownsDevice) {
        vkDestroyDevice(m_device, nullptr);
    }
    // The null device marks the released state that Flush and a further Release test for.
    m_device = VK_NULL_HANDLE;
    m_queue = VK_NULL_HANDLE;
    // This may be the last reference to the render device, whose destructor destroys an instance
    // it made. The device has to be gone before that, so this comes last.
    m_renderDevice.reset();
    return true;
}

std::shared_ptr<RenderDeviceContext> VulkanRenderDeviceContext::CreateSharedContext() {
    auto context = std::make_shared<VulkanRenderDeviceContext>();
    // The new context gets a VkDevice of its own even if this one adopted its device; the two
    // share the render device and the group. After Release m_renderDevice is empty, so Init
    // refuses.
    if (!context->Init(m_renderDevice, nullptr, m_group)) {
        return {};
    }
    return context;
}

std::shared_ptr<RenderDevice> VulkanRenderDeviceContext::GetRenderDevice() {
    return m_renderDevice;
}

bool VulkanRenderDeviceContext::MakeCurrent() {
    // Release keeps m_group, so m_inGroup is what tells a released context from a usable one.
    if (!m_group || !m_inGroup) {
        LOG_ERROR("MakeCurrent failed, the context is released");
        return false;
    }
    return m_group->MakeContextCurrent(shared_from_this());
}

std::shared_ptr<VulkanRenderDeviceContext> VulkanRenderDeviceContext::GetThreadContext() {
    std::shared_ptr<VulkanRenderDeviceContext> current = m_group ? m_group->GetCurrentContext() : nullptr;
    // Falls back to this context when the thread has no current one, so resources looking up a
    // handle always have a context to ask for.
    return current ? current : shared_from_this();
}

template <typename T>
bool VulkanRenderDeviceContext::Register(const std::shared_ptr<T>& resource) {
    // The resource must be fully initialised by now, since the group's other contexts can reach it
    // once it is added. On failure it is released here, so the factories just return empty.
    if (!m_group->AddShareable(resource)) {
        resource->Release();
        return false;
    }
    resource->SetRegistered();
    return true;
}

std::shared_ptr<SurfaceResource> VulkanRenderDeviceContext::CreateSurfaceResource(int width, int height,
                                                                                  ImageFormat format, int layers) {
    auto surface = std::make_shared<VulkanSurfaceResource>(shared_from_this());
    if (!surface->Init(width, height, format, layers)) {
        // What Init made is freed; a surface without an image serves nobody.
        surface->Release();
        return {};
    }
    if (!Register(surface)) {
        return {};
    }
    return surface;
}

std::shared_ptr<SurfaceResource> VulkanRenderDeviceContext::CreateSurfaceResourceFromNative(const void*, int, int) {
    LOG_ERROR("No implementation");
    return {};
}

std::shared_ptr<SurfaceResource> VulkanRenderDeviceContext::CreateSurfaceResourceFromExternalMemory(
    int width, int height, ImageFormat format, int layers, void*, void*, uint64_t) {
    // The two handles and the size passed in are not used. An ordinary surface is created and
    // registered, and its own memory handle and allocation size go into the external memory
    // object.
    auto surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(CreateSurfaceResource(width, height, format, layers));
    if (!surface) {
        return {};
    }
    auto memory = std::make_shared<VulkanExternalMemory>(shared_from_this());
    if (!memory->Init(surface->GetMemoryHandle(), surface->GetAllocationSize())) {
        LOG_ERROR("CreateSurfaceResourceFromExternalMemory failed, no semaphore for the memory");
        // The surface is already registered with the group, so dropping the pointer would not be
        // enough to undo its creation.
        surface->Release();
        return {};
    }
    surface->SetExternalMemory(memory);
    // The handle is logged as a descriptor number in hexadecimal: descriptor 42 appears as 0x2a.
    LOG_INFO("External surface memory in use!  Handle: 0x%x, width: %d, height: %d, layers: %d",
             static_cast<unsigned>(FdFromHandle(memory->GetHandle())), width, height, surface->GetLayers());
    return surface;
}

std::shared_ptr<Adapter> VulkanRenderDeviceContext::CreateAdapter(void*, int, int, ImageFormat) {
    LOG_ERROR("Falied to init adapter: Direct3D textures are not available on this platform");
    return {};
}

std::shared_ptr<FenceResource> VulkanRenderDeviceContext::CreateFenceResource(
    const std::set<std::shared_ptr<SemaphoreResource>>& waitSemaphores) {
    auto fence = std::make_shared<VulkanFenceResource>(shared_from_this());
    // The fence keeps waitSemaphores, and Flush adds them to its waits when this fence is passed
    // to it.
    if (!fence->Init(waitSemaphores)) {
        fence->Release();
        return {};
    }
    if (!Register(fence)) {
        return {};
    }
    return fence;
}

// Returns the concrete type for callers inside this back-end; CreateSemaphoreResource gives out
// the same object through the neutral interface.
std::shared_ptr<VulkanSemaphoreResource> VulkanRenderDeviceContext::CreateVulkanSemaphoreResource() {
    auto semaphore = std::make_shared<VulkanSemaphoreResource>(shared_from_this());
    if (!semaphore->Init()) {
        semaphore->Release();
        return {};
    }
    if (!Register(semaphore)) {
        return {};
    }
    return semaphore;
}

std::shared_ptr<SemaphoreResource> VulkanRenderDeviceContext::CreateSemaphoreResource() {
    return CreateVulkanSemaphoreResource();
}

std::shared_ptr<TextureDownloadTask> VulkanRenderDeviceContext::CreateTextureDownloadTask() {
    // Unlike surfaces, fences and semaphores, the tasks are not registered with the group.
    return std::make_shared<VulkanTextureDownloadTask>(shared_from_this());
}

std::shared_ptr<TextureUploadTask> VulkanRenderDeviceContext::CreateTextureUploadTask() {
    return std::make_shared<VulkanTextureUploadTask>(shared_from_this());
}

std::shared_ptr<TextureClearTask> VulkanRenderDeviceContext::CreateTextureClearTask() {
    return std::make_shared<VulkanTextureClearTask>(shared_from_this());
}

bool VulkanRenderDeviceContext::IsExternalMemorySupported() {
    if (m_externalMemoryTested) {
        return m_externalMemorySupported;
    }
    // Set before the tests, so a negative answer is kept as well and the OpenGL probe runs at most
    // once for each context.
    m_externalMemoryTested = true;
    // Without descriptors of semaphores and fences nothing can order access
    // to shared memory across APIs: no need to ask OpenGL.
    if (!m_semaphoreDescriptors || !m_fenceDescriptors) {
        LOG_INFO("External memory is not supported: the device lacks semaphore or fence descriptors");
        m_externalMemorySupported = false;
        return false;
    }
    bool glSupported = false;
    // An OpenGL context is current per thread, so probing on a separate thread leaves the caller's
    // current context alone. The join below ends the thread before glSupported is read or goes out
    // of scope.
    std::thread probe([&glSupported] {
        gl::GLInfo info;
        if (info.Init(nullptr)) {
            glSupported = info.IsExternalMemorySupported();
        }
        info.Release();
    });
    probe.join();
    const std::vector<std::string> wanted = {"VK_KHR_external_memory_capabilities",
                                             "VK_KHR_external_semaphore_capabilities"};
    // Both names must be offered: with only one of them found, 1 != 2 gives false.
    const bool vulkanSupported = VulkanRenderDevice::EnumerateVkExtensions(nullptr, wanted).size() == wanted.size();
    m_externalMemorySupported = glSupported && vulkanSupported;
    return m_externalMemorySupported;
}

}  // namespace qv::graphics::DriverInterface

// The Vulkan utilities' fixed parameters, seen through fakes put in place of
// the loader's function pointers (no device needed).
#include <gtest/gtest.h>

#include <vector>

#include <vkutils/vkutils.h>

namespace qv::VulkanUtils {
namespace {

using namespace qv::graphics;

// Puts fake in place of a loader pointer until the end of the scope.
template <typename Pfn>
class ScopedFake {
public:
    // Pfn is deduced from both arguments and must come out the same, so a fake whose signature
    // differs from the loader's pointer fails to compile. The old value is saved in the
    // initializer list, before the body overwrites the slot.
    ScopedFake(Pfn& slot, Pfn fake) : m_slot(slot), m_real(slot) { m_slot = fake; }
    // Runs on an early return too, so a failed ASSERT in a test still puts the loader's pointer
    // back for the tests that follow.
    ~ScopedFake() { m_slot = m_real; }
    // A copy would write the saved pointer back a second time, at the end of its own scope, and
    // could undo a fake installed in between.
    ScopedFake(const ScopedFake&) = delete;
    ScopedFake& operator=(const ScopedFake&) = delete;

private:
    // A reference to the global pointer itself: writing through it is what redirects the calls
    // made by the utilities.
    Pfn& m_slot;
    Pfn m_real;
};

// What the fakes saw.
struct Seen {
    // Copied out of the create info, whose arrays belong to the caller and need not outlive the
    // call.
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // The dstBinding of each write, in order. It grows from call to call until a test clears it.
    std::vector<uint32_t> writtenBindings;
    int updateCalls = 0;
    bool dynamicState = false;
    std::vector<VkDynamicState> dynamicStates;
    int cachesMade = 0;
    int cachesDestroyed = 0;
    VkImageAspectFlags aspect = 0;
    // This and finalLayout start at a value no real render pass uses, so a check fails if the fake
    // was never reached.
    VkAttachmentLoadOp loadOp = VK_ATTACHMENT_LOAD_OP_MAX_ENUM;
    VkImageLayout finalLayout = VK_IMAGE_LAYOUT_MAX_ENUM;
    // The capabilities and formats run the other way from the other fields: a test fills them in
    // first and the surface fakes hand them out.
    VkSurfaceCapabilitiesKHR capabilities{};
    std::vector<VkSurfaceFormatKHR> formats;
    // A shallow copy, so only its plain values may be read after the call; its pointers may no
    // longer be valid by then.
    VkSwapchainCreateInfoKHR swapChain{};
};
// Global because the Vulkan entry points are plain function pointers with no argument through
// which a test could pass its own state.
Seen g_seen;

template <typename T>
T FakeHandle() {
    // Every handle gets the same nonzero number, so a test can tell a handle from VK_NULL_HANDLE
    // but not one handle from another. It points at no real object and must reach only functions
    // that are faked or ignore it.
    return reinterpret_cast<T>(uintptr_t{0x1000});
}

VKAPI_ATTR VkResult VKAPI_CALL FakeCreateSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo* info,
                                                   const VkAllocationCallbacks*, VkDescriptorSetLayout* layout) {
    g_seen.bindings.assign(info->pBindings, info->pBindings + info->bindingCount);
    *layout = FakeHandle<VkDescriptorSetLayout>();
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCreatePool(VkDevice, const VkDescriptorPoolCreateInfo*,
                                              const VkAllocationCallbacks*, VkDescriptorPool* pool) {
    *pool = FakeHandle<VkDescriptorPool>();
    return VK_SUCCESS;
}
// Fills in a single handle whatever count the info asks for, so it suits only callers that
// allocate one set at a time.
VKAPI_ATTR VkResult VKAPI_CALL FakeAllocateSets(VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet* set) {
    *set = FakeHandle<VkDescriptorSet>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL FakeUpdateSets(VkDevice, uint32_t count, const VkWriteDescriptorSet* writes, uint32_t,
                                          const VkCopyDescriptorSet*) {
    ++g_seen.updateCalls;
    // Collects the bindings the same way whether they come in one call or several; a call with a
    // count of zero adds nothing.
    for (uint32_t i = 0; i < count; ++i) {
        g_seen.writtenBindings.push_back(writes[i].dstBinding);
    }
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCreateCache(VkDevice, const VkPipelineCacheCreateInfo*,
                                               const VkAllocationCallbacks*, VkPipelineCache* cache) {
    ++g_seen.cachesMade;
    *cache = FakeHandle<VkPipelineCache>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL FakeDestroyCache(VkDevice, VkPipelineCache, const VkAllocationCallbacks*) {
    ++g_seen.cachesDestroyed;
}
// Looks at the first create info only and returns one pipeline; the count is ignored.
VKAPI_ATTR VkResult VKAPI_CALL FakeCreatePipelines(VkDevice, VkPipelineCache, uint32_t,
                                                   const VkGraphicsPipelineCreateInfo* info,
                                                   const VkAllocationCallbacks*, VkPipeline* pipeline) {
    g_seen.dynamicState = info->pDynamicState != nullptr;
    // Emptied first so that a pipeline without dynamic state does not appear to have the list of
    // the one before it.
    g_seen.dynamicStates.clear();
    if (info->pDynamicState != nullptr) {
        g_seen.dynamicStates.assign(info->pDynamicState->pDynamicStates,
                                    info->pDynamicState->pDynamicStates + info->pDynamicState->dynamicStateCount);
    }
    *pipeline = FakeHandle<VkPipeline>();
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCreateView(VkDevice, const VkImageViewCreateInfo* info,
                                              const VkAllocationCallbacks*, VkImageView* view) {
    g_seen.aspect = info->subresourceRange.aspectMask;
    *view = FakeHandle<VkImageView>();
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCreateRenderPass(VkDevice, const VkRenderPassCreateInfo* info,
                                                    const VkAllocationCallbacks*, VkRenderPass* pass) {
    // Reads the first attachment without looking at the count, so the pass must have at least one.
    g_seen.loadOp = info->pAttachments[0].loadOp;
    g_seen.finalLayout = info->pAttachments[0].finalLayout;
    *pass = FakeHandle<VkRenderPass>();
    return VK_SUCCESS;
}
// Follows Vulkan's two-call pattern: with a null array it reports how many formats there are, and
// with an array it fills at most *count entries. With one format set, the first call gives 1 and
// the second writes formats[0].
VKAPI_ATTR VkResult VKAPI_CALL FakeSurfaceFormats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                                  VkSurfaceFormatKHR* formats) {
    if (formats == nullptr) {
        *count = static_cast<uint32_t>(g_seen.formats.size());
        return VK_SUCCESS;
    }
    for (uint32_t i = 0; i < *count && i < g_seen.formats.size(); ++i) {
        formats[i] = g_seen.formats[i];
    }
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeSurfaceCapabilities(VkPhysicalDevice, VkSurfaceKHR,
                                                       VkSurfaceCapabilitiesKHR* capabilities) {
    *capabilities = g_seen.capabilities;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCreateSwapChain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                                   const VkAllocationCallbacks*, VkSwapchainKHR* swapChain) {
    g_seen.swapChain = *info;
    *swapChain = FakeHandle<VkSwapchainKHR>();
    return VK_SUCCESS;
}

class VulkanUtilsTest : public testing::Test {
protected:
    // The fixture is new for each test but g_seen is not, so it is reset here. Within one test,
    // values carry over between loop rounds.
    void SetUp() override { g_seen = Seen{}; }
    VkDevice m_device = FakeHandle<VkDevice>();
    VkPhysicalDevice m_physicalDevice = FakeHandle<VkPhysicalDevice>();
};

TEST_F(VulkanUtilsTest, ALayoutHasAUniformBufferAndOneSamplerPerImage) {
    ScopedFake fake(vkCreateDescriptorSetLayout, &FakeCreateSetLayout);
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_TRUE(CreateDescriptorSetLayout(m_device, &layout, 3));
    // Three images plus the uniform buffer make four bindings. An ASSERT, because the lines below
    // index up to 3.
    ASSERT_EQ(g_seen.bindings.size(), 4u);
    EXPECT_EQ(g_seen.bindings[0].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    // 0x11 is the vertex bit (0x1) with the fragment bit (0x10): both stages read the uniform
    // buffer, while the samplers below are for the fragment stage alone.
    EXPECT_EQ(g_seen.bindings[0].stageFlags, 0x11u);
    for (uint32_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_seen.bindings[i].binding, i);
        EXPECT_EQ(g_seen.bindings[i].descriptorType, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
        EXPECT_EQ(g_seen.bindings[i].stageFlags, 0x10u);
        EXPECT_EQ(g_seen.bindings[i].descriptorCount, 1u);
    }
}

TEST_F(VulkanUtilsTest, ADescriptorSetWritesOnlyTheInputsGiven) {
    ScopedFake pool(vkCreateDescriptorPool, &FakeCreatePool);
    ScopedFake allocate(vkAllocateDescriptorSets, &FakeAllocateSets);
    ScopedFake update(vkUpdateDescriptorSets, &FakeUpdateSets);
    const VkBuffer buffer = FakeHandle<VkBuffer>();
    const VkDescriptorImageInfo image{};
    struct Case {
        const VkBuffer* uniform;
        const VkDescriptorImageInfo* image;
        std::vector<uint32_t> written;
    };
    // The uniform buffer is binding 0 and the image binding 1. A null input drops its write
    // without renumbering the other, so an image alone still goes to 1. With both null the call
    // still succeeds and yields a set.
    const Case cases[] = {{&buffer, &image, {0, 1}}, {nullptr, &image, {1}}, {&buffer, nullptr, {0}}, {nullptr, nullptr, {}}};
    for (const Case& c : cases) {
        // The fake appends, so without this each case would also see the bindings of the earlier
        // ones.
        g_seen.writtenBindings.clear();
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
        EXPECT_TRUE(CreateDescriptorSet(m_device, FakeHandle<VkDescriptorSetLayout>(), &set, &descriptorPool,
                                        c.uniform, c.image, 3));
        EXPECT_EQ(g_seen.writtenBindings, c.written);
        EXPECT_NE(set, VK_NULL_HANDLE);
    }
}

TEST_F(VulkanUtilsTest, ViewportAndScissorAreDynamicOnlyWithoutASize) {
    ScopedFake create(vkCreatePipelineCache, &FakeCreateCache);
    ScopedFake destroy(vkDestroyPipelineCache, &FakeDestroyCache);
    ScopedFake pipelines(vkCreateGraphicsPipelines, &FakeCreatePipelines);
    struct Case {
        uint32_t width, height;
        bool dynamic;
    };
    // One zero side is enough to make both states dynamic: 64x0 and 0x32 act like 0x0, and only
    // 64x32 is fixed.
    for (const Case& c : {Case{0, 0, true}, Case{64, 0, true}, Case{0, 32, true}, Case{64, 32, false}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // The null handles are accepted because the faked pipeline creation reads nothing but the
        // dynamic state.
        EXPECT_NE(CreateSimpleRenderPipeline(m_device, {}, 24, c.width, c.height, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                             VK_NULL_HANDLE, VK_NULL_HANDLE, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST),
                  VK_NULL_HANDLE);
        EXPECT_EQ(g_seen.dynamicState, c.dynamic);
        if (c.dynamic) {
            EXPECT_EQ(g_seen.dynamicStates,
                      (std::vector<VkDynamicState>{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR}));
        }
    }
    // The cache served one creation each and is not kept.
    EXPECT_EQ(g_seen.cachesMade, 4);
    // Both counters run on over the whole loop, one cache for each of the four cases.
    EXPECT_EQ(g_seen.cachesDestroyed, 4);
}

TEST_F(VulkanUtilsTest, ViewAspectAndRenderPassLoadFollowTheirArguments) {
    ScopedFake view(vkCreateImageView, &FakeCreateView);
    ScopedFake pass(vkCreateRenderPass, &FakeCreateRenderPass);
    // The aspect is expected to follow from the format alone: depth for D32, color for the two
    // others.
    const std::pair<VkFormat, VkImageAspectFlags> views[] = {{VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT},
                                                             {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
                                                             {VK_FORMAT_R8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT}};
    for (const auto& [format, aspect] : views) {
        EXPECT_NE(CreateImageView(m_device, FakeHandle<VkImage>(), format, 0, VK_IMAGE_VIEW_TYPE_2D), VK_NULL_HANDLE);
        EXPECT_EQ(g_seen.aspect, aspect) << format;
    }
    for (bool clear : {true, false}) {
        EXPECT_NE(CreateRenderPass(m_device, VK_FORMAT_R8_UNORM, clear), VK_NULL_HANDLE);
        EXPECT_EQ(g_seen.loadOp, clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD);
        // The same for both load operations: the image ends up ready to be copied from, whether it
        // was cleared or loaded.
        EXPECT_EQ(g_seen.finalLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    }
}

TEST_F(VulkanUtilsTest, TheSwapChainExtentIsClampedWhenTheSurfaceLetsItChoose) {
    ScopedFake formats(vkGetPhysicalDeviceSurfaceFormatsKHR, &FakeSurfaceFormats);
    ScopedFake capabilities(vkGetPhysicalDeviceSurfaceCapabilitiesKHR, &FakeSurfaceCapabilities);
    ScopedFake create(vkCreateSwapchainKHR, &FakeCreateSwapChain);
    g_seen.formats = {{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    // The maximum image count stays 0, which in Vulkan means there is no upper limit.
    g_seen.capabilities.minImageCount = 2;
    g_seen.capabilities.minImageExtent = {64, 48};
    g_seen.capabilities.maxImageExtent = {4096, 2048};
    g_seen.capabilities.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    // The only alpha mode on offer, so the swap chain has to take it from the capabilities rather
    // than assume opaque.
    g_seen.capabilities.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    struct Case {
        VkExtent2D current, asked, used;
    };
    // A current extent of 0xFFFFFFFF is how Vulkan says the swap chain decides the size. Each side
    // is then clamped on its own: 5000x3000 becomes 4096x2048, 10x10 becomes 64x48, and 640x480 is
    // within the limits and stays.
    const Case cases[] = {
        {{0xFFFFFFFF, 0xFFFFFFFF}, {5000, 3000}, {4096, 2048}},
        {{0xFFFFFFFF, 0xFFFFFFFF}, {10, 10}, {64, 48}},
        {{0xFFFFFFFF, 0xFFFFFFFF}, {640, 480}, {640, 480}},
        {{800, 600}, {5000, 10}, {800, 600}},  // the surface's own size wins
    };
    for (const Case& c : cases) {
        g_seen.capabilities.currentExtent = c.current;
        ASSERT_NE(CreateSwapChain(m_physicalDevice, m_device, FakeHandle<VkSurfaceKHR>(), c.asked.width,
                                  c.asked.height),
                  VK_NULL_HANDLE);
        EXPECT_EQ(g_seen.swapChain.imageExtent.width, c.used.width) << c.asked.width;
        EXPECT_EQ(g_seen.swapChain.imageExtent.height, c.used.height) << c.asked.height;
    }
    // A surface that reports only "undefined" takes B8G8R8A8_UNORM.
    EXPECT_EQ(g_seen.swapChain.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
    // Like the other checks after the loop, this sees the last chain created; only the extents
    // differ between cases, so one look is enough.
    EXPECT_EQ(g_seen.swapChain.minImageCount, 2u);
    EXPECT_EQ(g_seen.swapChain.compositeAlpha, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR);
    // FIFO is the mode Vulkan requires every surface to support; this test fakes no query for
    // present modes.
    EXPECT_EQ(g_seen.swapChain.presentMode, VK_PRESENT_MODE_FIFO_KHR);
}

TEST_F(VulkanUtilsTest, AMissingShaderFileGivesNoModule) {
    // No fake is installed and the device handle is made up, so the failure has to be found before
    // anything uses the device.
    EXPECT_EQ(CreateShaderFromFile(m_device, "/nonexistent/shader.spv"), VK_NULL_HANDLE);
}

}  // namespace
}  // namespace qv::VulkanUtils

// The Vulkan render device and context life cycle on the pinned driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <graphicsdriverinterface/renderdevicefactory.h>

#include "vulkantestsupport.h"

namespace qv::graphics::DriverInterface {
namespace {

using test::ScopedVulkanFake;
using test::VulkanContextTest;

// Checks the device registry, the extension filter, adopted instances and the share group against
// a real driver by comparing handles, pointers and counts. The tests of the device alone make what
// they need themselves; those of contexts take m_device and m_context from the fixture, which has
// already made the context current on the test's thread. One test swaps the loader's
// vkCreateCommandPool for a failing function, and the swap ends with its scope so that later tests
// get the real one.
TEST(VulkanRenderDeviceTest, DefaultDeviceLivesWhileHeldAndIsMadeAgainAfter) {
    std::shared_ptr<VulkanRenderDevice> first = VulkanRenderDevice::GetDefault();
    ASSERT_TRUE(first) << "the pinned driver offers the external-memory capabilities";
    EXPECT_EQ(VulkanRenderDevice::GetDefault(), first);
    EXPECT_EQ(CreateVulkanRenderDevice(), first);
    EXPECT_NE(first->GetVkInstance(), VK_NULL_HANDLE);
    EXPECT_NE(first->GetVkPhysicalDevice(), VK_NULL_HANDLE);
    EXPECT_EQ(*static_cast<const VkPhysicalDevice*>(first->GetNativeHandle()), first->GetVkPhysicalDevice());
    EXPECT_FALSE(first->GetAdapterInfo().renderer.empty());
    // rfind with start 0 can match at the front alone, so a result of 0 means displayName begins
    // with the vendor and " - ".
    EXPECT_EQ(first->GetAdapterInfo().displayName.rfind(first->GetAdapterInfo().vendor + " - ", 0), 0u);

    std::weak_ptr<VulkanRenderDevice> gone = first;
    // The pointers returned in the checks above were temporaries, so this drops the test's last
    // reference. Another copy of first kept alive here would make the expiry check fail.
    first.reset();
    EXPECT_TRUE(gone.expired()) << "the registry holds only a weak reference";
    std::shared_ptr<VulkanRenderDevice> second = VulkanRenderDevice::GetDefault();
    ASSERT_TRUE(second);
    EXPECT_NE(second->GetVkInstance(), VK_NULL_HANDLE);
}

TEST(VulkanRenderDeviceTest, ExtensionFilterKeepsTheRuntimeOrder) {
    std::vector<VkExtensionProperties> all = VulkanRenderDevice::EnumerateVkExtensions(nullptr, {});
    // Index 3 is read below, so fewer than four extensions must stop the test here.
    ASSERT_GE(all.size(), 4u);
    // Asked for in reverse, with one the runtime does not have.
    std::vector<std::string> wanted = {all[3].extensionName, "VK_QV_no_such_extension", all[1].extensionName,
                                       all[0].extensionName};
    std::vector<VkExtensionProperties> found = VulkanRenderDevice::EnumerateVkExtensions(nullptr, wanted);
    // Asked for as 3, unknown, 1, 0, the result comes back as 0, 1, 3: the unknown name is dropped
    // and all[2], which was not asked for, stays out.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_STREQ(found[0].extensionName, all[0].extensionName);
    EXPECT_STREQ(found[1].extensionName, all[1].extensionName);
    EXPECT_STREQ(found[2].extensionName, all[3].extensionName);
}

TEST(VulkanRenderDeviceTest, AnAdoptedInstanceIsLeftAlive) {
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    {
        std::shared_ptr<RenderDevice> device = CreateVulkanRenderDevice(&instance);
        ASSERT_TRUE(device);
        // A device on a handed-in instance is separate from the shared default, which the call
        // without an argument returns.
        EXPECT_NE(device, VulkanRenderDevice::GetDefault());
    }
    // Still ours to use and destroy.
    uint32_t count = 0;
    // A null array asks for the number of devices alone. The device above is gone by now, so this
    // needs an instance that its destruction spared.
    EXPECT_EQ(vkEnumeratePhysicalDevices(instance, &count, nullptr), VK_SUCCESS);
    EXPECT_GT(count, 0u);
    vkDestroyInstance(instance, nullptr);
}

TEST_F(VulkanContextTest, ContextBasics) {
    EXPECT_EQ(m_context->GetType(), RenderContextType::Vulkan);
    EXPECT_EQ(m_context->GetRenderDevice(), m_device);
    // The native handle points to the VkDevice instead of being it, hence the dereference.
    EXPECT_EQ(*static_cast<const VkDevice*>(m_context->GetNativeHandle()), m_context->GetDevice());
    EXPECT_EQ(m_context->GetSharedGroup()->GetCurrentContext(), m_context);
    EXPECT_FALSE(m_context->CreateSurfaceResourceFromNative(nullptr, 4, 4));
    EXPECT_FALSE(m_context->CreateAdapter(nullptr, 4, 4, ImageFormat::R8));
    // The pinned driver has no semaphore or fence descriptors.
    EXPECT_FALSE(m_context->IsExternalMemorySupported());
    EXPECT_FALSE(m_context->IsGpuSharingSupported());
}

TEST_F(VulkanContextTest, SharedContextsJoinTheGroupAndReleaseLeavesIt) {
    auto group = m_context->GetSharedGroup();
    auto shared = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(m_context->CreateSharedContext());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->GetSharedGroup(), group);
    // Members of a group have a VkDevice each, so a Vulkan object made on one cannot be used
    // directly on the other.
    EXPECT_NE(shared->GetDevice(), m_context->GetDevice());
    EXPECT_EQ(group->GetContextCount(), 2u);
    ASSERT_TRUE(shared->MakeCurrent());
    EXPECT_EQ(group->GetCurrentContext(), shared);
    EXPECT_TRUE(shared->Release());
    EXPECT_EQ(group->GetContextCount(), 1u);
    // The group does not fall back to m_context, though that is still a member.
    EXPECT_FALSE(group->GetCurrentContext()) << "a removed context is nobody's current context";
    EXPECT_TRUE(shared->Release()) << "a second release does nothing";
    EXPECT_FALSE(shared->MakeCurrent());
}

VkResult VKAPI_CALL FailingCreateCommandPool(VkDevice, const VkCommandPoolCreateInfo*, const VkAllocationCallbacks*,
                                             VkCommandPool*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(VulkanContextTest, AFailedInitLeavesTheGroup) {
    auto group = m_context->GetSharedGroup();
    // m_context was set up before the swap, so the failure meets the context made next.
    ScopedVulkanFake fake(vkCreateCommandPool, &FailingCreateCommandPool);
    EXPECT_FALSE(m_context->CreateSharedContext());
    EXPECT_EQ(group->GetContextCount(), 1u) << "the failed context is not kept by the group";
}

}  // namespace
}  // namespace qv::graphics::DriverInterface

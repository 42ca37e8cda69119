// The loader library and its tables, on the driver the test pins.
#include <gtest/gtest.h>

#include <vkruntimeloader/vkruntimeloader.h>

namespace qv::graphics {
namespace {

VkResult VKAPI_CALL FakeSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_DEVICE_LOST;
}

TEST(VkRuntimeLoaderTest, GlobalTableIsLoadedAtStart) {
    ASSERT_TRUE(StaticLoader::IsLoaded());
    EXPECT_NE(vkGetInstanceProcAddr, nullptr);
    EXPECT_NE(vkCreateInstance, nullptr);
    EXPECT_NE(vkEnumerateInstanceExtensionProperties, nullptr);
    EXPECT_NE(vkEnumerateInstanceLayerProperties, nullptr);
    EXPECT_NE(StaticLoader::GetProcAddr("vkCreateDevice"), nullptr);
    EXPECT_EQ(StaticLoader::GetProcAddr("vkNoSuchFunction"), nullptr);
}

// A repeated load resolves what is still missing and keeps what is set (a
// test's fake included), instead of stopping at the first set entry.
TEST(VkRuntimeLoaderTest, ARepeatedLoadResumesAtTheMissingEntries) {
    ASSERT_TRUE(LoadDeviceFn(VK_NULL_HANDLE));
    const PFN_vkQueueSubmit realSubmit = vkQueueSubmit;
    const PFN_vkDeviceWaitIdle realWaitIdle = vkDeviceWaitIdle;
    ASSERT_NE(realWaitIdle, nullptr);

    vkQueueSubmit = &FakeSubmit;
    vkDeviceWaitIdle = nullptr;  // the last entry, as after a partial load
    vkCreateImage = nullptr;     // one in the middle
    EXPECT_TRUE(LoadDeviceFn(VK_NULL_HANDLE));
    EXPECT_EQ(vkDeviceWaitIdle, realWaitIdle);
    EXPECT_NE(vkCreateImage, nullptr);
    EXPECT_EQ(vkQueueSubmit, &FakeSubmit);
    vkQueueSubmit = realSubmit;
}

TEST(VkRuntimeLoaderTest, InstanceTableLoadsForAnInstance) {
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    EXPECT_TRUE(LoadInstanceFn(instance));
    EXPECT_NE(vkEnumeratePhysicalDevices, nullptr);
    EXPECT_NE(vkGetMemoryFdKHR, nullptr);
    vkDestroyInstance(instance, nullptr);
}

}  // namespace
}  // namespace qv::graphics

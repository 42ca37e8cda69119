// Vulkan surfaces, their sharing in a group, the tasks and their layouts.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vulkan/vulkanfenceresource.h"
#include "vulkan/vulkansurfaceresource.h"
#include "vulkantestsupport.h"

#include <utilstestsupport/testwaits.h>

namespace qv::graphics::DriverInterface {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ScopedVulkanFake;
using test::VulkanContextTest;

// Moves known bytes through Vulkan surfaces and compares what comes back, and checks refusals,
// image layouts, descriptor counts and sharing between contexts. Most tests write Pattern data
// with m_upload, act on the surface, and read it back through the fixture's Download. Tasks,
// copies and waits depend on the context current on the calling thread, so a test that needs none,
// or another one, starts a thread and joins it before reading the results. The barrier test shares
// globals with its fake, which has to be in place before the transfers it records.
Bytes Pattern(size_t bytes, int seed) {
    Bytes data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        // The cast keeps the low eight bits: with seed 5, offset 36 gives 252 + 5 = 257, stored as
        // 1. The values repeat every 256 bytes, and seeds that differ modulo 256 give different
        // bytes at every offset.
        data[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return data;
}

// The result includes the entries "." and ".." and the descriptor opendir itself holds, so it is
// higher than the number the process had open. Compare two results with each other; the extras
// cancel out. A directory that cannot be opened gives 0.
int CountOpenDescriptors() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (directory != nullptr && readdir(directory) != nullptr) {
        ++count;
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    return count;
}

class VulkanSurfaceTest : public VulkanContextTest {
protected:
    void SetUp() override {
        VulkanContextTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns from that function alone, so this
        // one still runs and may find no context.
        if (m_context) {
            m_download = m_context->CreateTextureDownloadTask();
            m_upload = m_context->CreateTextureUploadTask();
        }
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no tasks were made. The tasks go before
        // the base class releases the context they came from.
        if (m_download) {
            m_download->Release();
            m_upload->Release();
        }
        VulkanContextTest::TearDown();
    }

    Bytes Download(const std::shared_ptr<SurfaceResource>& surface) {
        // The 0xCD filler keeps bytes that the task did not write from looking like zeroed texels.
        Bytes data(static_cast<size_t>(surface->GetSize()), 0xCD);
        // An ASSERT macro needs a function returning void, so a failed download is recorded here
        // and the filler goes back to the caller.
        EXPECT_TRUE(m_download->Download(surface, data.data(), surface->GetFormat()));
        return data;
    }

    std::shared_ptr<TextureDownloadTask> m_download;
    std::shared_ptr<TextureUploadTask> m_upload;
};

TEST_F(VulkanSurfaceTest, SurfacesHaveTheirFormatsAndSizes) {
    struct Case {
        int width, height;
        ImageFormat format;
        int layers;
        int64_t size;
        VkFormat vkFormat;
    };
    // size is width * height * layers * bytes per texel, with no row padding: 13 * 7 * 2 * 2 = 364
    // for RG8, and 13 * 7 * 3 * 4 = 1092 for DEPTH, whose texel is a 32-bit float.
    const Case cases[] = {
        {1024, 1024, ImageFormat::RGBA8, 1, 4194304, VK_FORMAT_R8G8B8A8_UNORM},
        {256, 256, ImageFormat::R8, 4, 262144, VK_FORMAT_R8_UNORM},
        {13, 7, ImageFormat::RG8, 2, 364, VK_FORMAT_R8G8_UNORM},
        {13, 7, ImageFormat::DEPTH, 3, 1092, VK_FORMAT_D32_SFLOAT},
        {5, 3, ImageFormat::BGRA8, 1, 60, VK_FORMAT_B8G8R8A8_UNORM},
        {5, 3, ImageFormat::SRGB8_ALPHA8, 1, 60, VK_FORMAT_R8G8B8A8_SRGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        auto surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(MakeSurface(c.width, c.height, c.format, c.layers));
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->GetSize(), c.size);
        EXPECT_EQ(surface->GetLayers(), c.layers);
        EXPECT_EQ(surface->GetNativeFormat(), static_cast<int>(c.vkFormat));
        EXPECT_EQ(surface->GetAspectMask(),
                  c.format == ImageFormat::DEPTH ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT);
        // The driver may round an allocation up for alignment, so the size is a lower bound.
        EXPECT_GE(surface->GetAllocationSize(), static_cast<VkDeviceSize>(c.size));
        EXPECT_NE(surface->GetMemoryHandle(), nullptr);
        EXPECT_FALSE(surface->GetExternalMemory());
    }
    for (auto format : {ImageFormat::I420, ImageFormat::NV12, static_cast<ImageFormat>(8)}) {
        EXPECT_FALSE(MakeSurface(16, 16, format, 1));
    }
    EXPECT_FALSE(MakeSurface(0, 16, ImageFormat::RGBA8, 1));
    // MakeSurface keeps successes alone, so this expects the six surfaces of the table and nothing
    // left in the group by the refused ones.
    EXPECT_EQ(m_context->GetSharedGroup()->GetShareableCount(), m_surfaces.size());
}

TEST_F(VulkanSurfaceTest, UploadThenDownloadKeepsLayerOrder) {
    auto surface = MakeSurface(64, 32, ImageFormat::R8, 3);
    ASSERT_TRUE(surface);
    // 64 * 32 texels * 1 byte * 3 layers = 6144 bytes, the layers packed one after another.
    Bytes texels = Pattern(6144, 3);
    ASSERT_TRUE(m_upload->Upload(surface, texels.data(), ImageFormat::R8));
    Bytes back = Download(surface);
    ASSERT_EQ(back.size(), 6144u);
    EXPECT_EQ(back, texels);
    // A second upload replaces the first.
    Bytes other = Pattern(6144, 99);
    // The seeds 3 and 99 differ at every offset, so a byte left over from the first upload would
    // show.
    ASSERT_TRUE(m_upload->Upload(surface, other.data(), ImageFormat::R8));
    EXPECT_EQ(Download(surface), other);
}

// One task serves a small surface, then a larger one: its staging buffer
// must grow, or the larger copy runs past it.
TEST_F(VulkanSurfaceTest, StagingGrowsForALargerSurface) {
    auto small = MakeSurface(4, 4, ImageFormat::RGBA8, 1);
    auto large = MakeSurface(96, 64, ImageFormat::RGBA8, 2);
    ASSERT_TRUE(small && large);
    Bytes smallTexels = Pattern(4 * 4 * 4, 1);
    // 49152 bytes against 64 for the small surface, through the same two tasks.
    Bytes largeTexels = Pattern(96 * 64 * 2 * 4, 2);
    ASSERT_TRUE(m_upload->Upload(small, smallTexels.data(), ImageFormat::RGBA8));
    EXPECT_EQ(Download(small), smallTexels);
    ASSERT_TRUE(m_upload->Upload(large, largeTexels.data(), ImageFormat::RGBA8));
    EXPECT_EQ(Download(large), largeTexels);
    // Going back to the small surface checks that a staging buffer larger than needed still gives
    // the right bytes.
    EXPECT_EQ(Download(small), smallTexels);
}

TEST_F(VulkanSurfaceTest, TransfersRefuseFormatsOfAnotherTexelSize) {
    auto surface = MakeSurface(4, 4, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(surface);
    Bytes untouched(4 * 4 * 4, 0xAB);
    // An RGBA8 texel has four bytes and an R8 texel one; -1 stands for a value that names no
    // format.
    for (auto format : {ImageFormat::R8, ImageFormat::I420, static_cast<ImageFormat>(-1)}) {
        EXPECT_FALSE(m_download->Download(surface, untouched.data(), format));
        EXPECT_FALSE(m_upload->Upload(surface, untouched.data(), format));
    }
    // A refused download must leave the caller's buffer as it was.
    EXPECT_EQ(untouched, Bytes(untouched.size(), 0xAB));
}

TEST_F(VulkanSurfaceTest, CopyFromMovesOneLayerBox) {
    auto source = MakeSurface(8, 8, ImageFormat::RGBA8, 2);
    auto destination = MakeSurface(8, 8, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(source && destination);
    Bytes texels = Pattern(8 * 8 * 2 * 4, 5);
    ASSERT_TRUE(m_upload->Upload(source, texels.data(), ImageFormat::RGBA8));
    // With the destination zeroed first, a texel written outside the box would be seen.
    Bytes zeros(8 * 8 * 4, 0);
    ASSERT_TRUE(m_upload->Upload(destination, zeros.data(), ImageFormat::RGBA8));
    // Layer 1, x 2..4, y 3..6 of the source to (1, 1) of layer 0.
    ASSERT_TRUE(destination->CopyFrom(source, 2, 3, 1, 1, 1, 0, 3, 4, 1));
    Bytes copied = Download(destination);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The box is 3 wide and 4 high from (1, 1), so it covers x 1 to 3 and y 1 to 4.
            const bool inside = x >= 1 && x < 4 && y >= 1 && y < 5;
            const size_t at = (static_cast<size_t>(y) * 8 + x) * 4;
            // Layer 1 starts at row 8 of the packed source. Destination (1, 1) comes from source
            // (2, 3): ((8 + 3) * 8 + 2) * 4 = 360. Outside the box the offset can pass the end of
            // texels, as 576 of 512 bytes at (7, 7), so it is used only where inside is true.
            const size_t from = ((8 + static_cast<size_t>(y - 1 + 3)) * 8 + (x - 1 + 2)) * 4;
            for (int byte = 0; byte < 4; ++byte) {
                ASSERT_EQ(copied[at + byte], inside ? texels[from + byte] : 0) << x << "," << y;
            }
        }
    }
    // The source keeps its texels: its transitions did not discard them.
    EXPECT_EQ(Download(source), texels);

    EXPECT_FALSE(destination->CopyFrom(nullptr, 0, 0, 0, 0, 0, 0, 1, 1, 1));
    EXPECT_FALSE(destination->CopyFrom(source, 0, 0, 1, 0, 0, 0, 8, 8, 2)) << "two layers into one";
    // Starting at x 4 with a width of 8 ends at 12, in a source 8 wide.
    EXPECT_FALSE(destination->CopyFrom(source, 4, 0, 0, 0, 0, 0, 8, 8, 1)) << "past the source";
    // A new thread starts with no current context, whatever the test's thread has bound.
    std::thread other([&] {
        EXPECT_FALSE(destination->CopyFrom(source, 0, 0, 0, 0, 0, 0, 1, 1, 1)) << "no current context";
    });
    other.join();
}

// Every barrier starts from the layout the previous one left: none from
// UNDEFINED once the surface holds texels.
struct Barrier {
    VkImage image;
    VkImageLayout oldLayout;
    VkImageLayout newLayout;
};
// The fake is a plain function pointer and can carry no state, so the real function and the record
// are globals.
PFN_vkCmdPipelineBarrier g_realBarrier = nullptr;
std::vector<Barrier> g_barriers;

void VKAPI_CALL RecordingBarrier(VkCommandBuffer buffer, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                 VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                                 uint32_t bufferCount, const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                 const VkImageMemoryBarrier* images) {
    for (uint32_t i = 0; i < imageCount; ++i) {
        g_barriers.push_back({images[i].image, images[i].oldLayout, images[i].newLayout});
    }
    // The call still goes to the driver; without it the transfers would run with their images in
    // the wrong layouts.
    g_realBarrier(buffer, src, dst, flags, memoryCount, memory, bufferCount, buffers, imageCount, images);
}

TEST_F(VulkanSurfaceTest, TransitionsStartFromTheTrackedLayout) {
    auto source = MakeSurface(4, 4, ImageFormat::RGBA8, 2);
    auto destination = MakeSurface(4, 4, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(source && destination);
    // The record outlives a test run, so entries of an earlier run in the same process must go.
    g_barriers.clear();
    ScopedVulkanFake fake(vkCmdPipelineBarrier, &RecordingBarrier);
    // This has to be set before the first transfer, because RecordingBarrier calls through it.
    g_realBarrier = fake.Real();
    Bytes texels = Pattern(4 * 4 * 2 * 4, 1);
    ASSERT_TRUE(m_upload->Upload(source, texels.data(), ImageFormat::RGBA8));
    ASSERT_TRUE(destination->CopyFrom(source, 0, 0, 1, 0, 0, 0, 4, 4, 1));
    ASSERT_TRUE(destination->CopyFrom(source, 0, 0, 0, 0, 0, 0, 4, 4, 1));
    Download(source);
    const VkImage sourceImage = static_cast<VkImage>(source->Export());
    std::vector<std::pair<VkImageLayout, VkImageLayout>> sourceBarriers;
    for (const Barrier& barrier : g_barriers) {
        // The copies put barriers on the destination too; those are left out.
        if (barrier.image == sourceImage) {
            sourceBarriers.emplace_back(barrier.oldLayout, barrier.newLayout);
        }
    }
    // In order: the upload, the two copies and the download. The last two start and end in the
    // same layout, yet a barrier is still expected for each, since it also orders the accesses.
    const std::vector<std::pair<VkImageLayout, VkImageLayout>> expected = {
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
        {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
        {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
    };
    EXPECT_EQ(sourceBarriers, expected);
}

// Each surface's exported descriptor is closed with it, and imports hand
// the runtime duplicates it owns: the process keeps no descriptor behind.
TEST_F(VulkanSurfaceTest, ReleasedSurfacesLeaveNoDescriptorOpen) {
    // The first surface may open the driver's own lasting descriptors.
    auto warmUp = m_context->CreateSurfaceResource(16, 16, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(warmUp);
    warmUp->Release();
    // The own memory is freed half a second late, by the context's deferred
    // frees: the count is taken once none is pending.
    VulkanMemoryDeferredDeletor& frees = m_context->GetDeferredDeletor();
    // Counting while the warm-up memory is still pending could make the starting number too high.
    ASSERT_TRUE(qv::test::WaitUntil([&] { return frees.GetPendingCount() == 0; }))
        << "the warm-up surface's memory was not freed";
    const int before = CountOpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        // Made directly and not through MakeSurface, which would hold every surface until
        // TearDown. One descriptor lost per round would add up to 100.
        auto surface = m_context->CreateSurfaceResource(16, 16, ImageFormat::RGBA8, 1);
        ASSERT_TRUE(surface);
        ASSERT_TRUE(surface->Release());
    }
    ASSERT_TRUE(qv::test::WaitUntil([&] { return frees.GetPendingCount() == 0; }))
        << frees.GetPendingCount() << " surfaces' memory still not freed";
    EXPECT_EQ(CountOpenDescriptors(), before);
    EXPECT_EQ(m_context->GetSharedGroup()->GetShareableCount(), 0u);
}

TEST_F(VulkanSurfaceTest, ASharedContextSeesTheSameTexelsThroughImagesOfItsOwn) {
    auto surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(MakeSurface(9, 5, ImageFormat::RGBA8, 1));
    ASSERT_TRUE(surface);
    Bytes texels = Pattern(9 * 5 * 4, 7);
    ASSERT_TRUE(m_upload->Upload(surface, texels.data(), ImageFormat::RGBA8));
    auto shared = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(m_context->CreateSharedContext());
    ASSERT_TRUE(shared);
    // Read on the test's thread, where m_context is current; the worker asks the same surface
    // under the shared context and expects another image.
    const VkImage mine = surface->GetVkImage();
    auto fence = m_context->CreateFenceResource({});
    ASSERT_TRUE(fence);
    Bytes seen;
    VkImage theirs = VK_NULL_HANDLE;
    void* theirFence = nullptr;
    std::thread worker([&] {
        // A failed ASSERT leaves the lambda alone, so the checks after the join still run.
        ASSERT_TRUE(shared->MakeCurrent());
        theirs = surface->GetVkImage();
        theirFence = fence->Export();
        auto download = shared->CreateTextureDownloadTask();
        seen.assign(texels.size(), 0);
        EXPECT_TRUE(download->Download(surface, seen.data(), ImageFormat::RGBA8));
        download->Release();
    });
    // The join orders the worker's writes to seen, theirs and theirFence before the reads below,
    // so they need no lock.
    worker.join();
    EXPECT_NE(theirs, VK_NULL_HANDLE);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(seen, texels);
    if (!m_context->CanExportFences()) {
        EXPECT_EQ(theirFence, nullptr) << "without descriptors a fence stays in its own context";
    }
    EXPECT_NE(fence->Export(), nullptr);
    fence->Release();
    // The fixture does not know this context, so the test releases it itself.
    shared->Release();
}

TEST_F(VulkanSurfaceTest, ExternalMemorySurfacesCarryTheirDescription) {
    auto surface = m_context->CreateSurfaceResourceFromExternalMemory(32, 16, ImageFormat::RGBA8, 2, nullptr,
                                                                      nullptr, 0);
    ASSERT_TRUE(surface);
    // The surface was not made by MakeSurface, so it is listed by hand for release in TearDown.
    m_surfaces.push_back(surface);
    auto memory = surface->GetExternalMemory();
    ASSERT_TRUE(memory);
    EXPECT_NE(memory->GetHandle(), nullptr);
    EXPECT_GE(memory->GetSize(), 32u * 16u * 2u * 4u);
    // The handle is there exactly when the context can export semaphores, while Signal and
    // WaitSemaphore are expected to succeed either way.
    EXPECT_EQ(memory->GetSemaphoreHandle() != nullptr, m_context->CanExportSemaphores());
    // Signal, then wait in the next submission: the semaphore alternates.
    EXPECT_TRUE(memory->Signal());
    ASSERT_TRUE(m_context->Flush({}, {}));
    EXPECT_TRUE(memory->WaitSemaphore());
    ASSERT_TRUE(m_context->Flush({}, {}));
    // Kept from before the release, because the size must outlast the handles.
    const uint64_t size = memory->GetSize();
    EXPECT_TRUE(memory->Release());
    EXPECT_EQ(memory->GetHandle(), nullptr);
    EXPECT_EQ(memory->GetSemaphoreHandle(), nullptr);
    EXPECT_EQ(memory->GetSize(), size);
    EXPECT_FALSE(memory->Signal());
    EXPECT_FALSE(memory->WaitSemaphore());
}

TEST_F(VulkanSurfaceTest, TasksNeedACurrentContext) {
    auto surface = MakeSurface(4, 4, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(surface);
    auto clear = m_context->CreateTextureClearTask();
    std::thread other([&] {
        Bytes data(64, 0xAB);
        EXPECT_FALSE(clear->Clear(surface, 1, 0, 0, 1));
        EXPECT_FALSE(m_download->Download(surface, data.data(), ImageFormat::RGBA8));
        EXPECT_EQ(data, Bytes(64, 0xAB));
        // Making a fence is expected to work without a current context; the wait is what gets
        // refused.
        auto fence = m_context->CreateFenceResource({});
        EXPECT_FALSE(fence->Wait()) << "waits need a current context";
        fence->Release();
    });
    other.join();
    EXPECT_TRUE(clear->Release());
}

}  // namespace
}  // namespace qv::graphics::DriverInterface

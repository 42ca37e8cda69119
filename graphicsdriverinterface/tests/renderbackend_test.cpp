// One body for every back-end: surfaces, transfers, clears, copies and fences
// through the neutral interface only. A back-end the machine lacks is skipped
// with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <graphicsdriverinterface/renderdevicecontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <gltestsupport/gltestcontext.h>

#include "vulkan/vulkanrenderdevicecontext.h"

namespace qv::graphics::DriverInterface {
namespace {

using Bytes = std::vector<uint8_t>;

// Exactly the bytes a whole-surface transfer in format moves.
size_t TransferBytes(int width, int height, int layers, ImageFormat format) {
    // The cast widens the first factor, so the whole product is computed in size_t rather than
    // int. A 13 by 7 DEPTH surface of 3 layers at 4 bytes a texel gives 1092.
    return static_cast<size_t>(width) * height * layers * GetBytesPerTexel(format);
}

// Texels that differ from byte to byte. DEPTH gets floats a 32-bit float depth
// keeps exactly.
Bytes Pattern(size_t bytes, ImageFormat format, int seed) {
    Bytes data(bytes);
    if (format == ImageFormat::DEPTH) {
        // Each value is a multiple of 1/1024 in [0, 1), which a 32-bit float holds without
        // rounding. With seed 3, i = 1 gives 10/1024 = 0.009765625.
        for (size_t i = 0; i < bytes / 4; ++i) {
            float depth = static_cast<float>((i * 7 + seed) % 1024) / 1024.0f;
            std::memcpy(&data[i * 4], &depth, 4);
        }
        return data;
    }
    // The sum wraps modulo 256. Since 31 is odd, a value comes back only after 256 bytes; seed 1
    // starts 1, 32, 63, 94.
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return data;
}

enum class BackEndKind { GL, Vulkan };

std::string NameOf(BackEndKind kind) {
    switch (kind) {
        case BackEndKind::GL:
            return "GL";
        case BackEndKind::Vulkan:
            return "Vulkan";
    }
    // Reached only by a value outside the enum; it keeps every path returning a string.
    return "Unknown";
}

// GoogleTest finds this by argument-dependent lookup, so a parameter prints by name instead of as
// raw bytes.
void PrintTo(BackEndKind kind, std::ostream* out) {
    *out << NameOf(kind);
}

// The result becomes part of the test's name, so it must be unique per parameter and hold only
// letters, digits and underscores.
std::string BackEndName(const testing::TestParamInfo<BackEndKind>& info) {
    return NameOf(info.param);
}

// Each test gets its own context, transfer tasks and surface list. MakeSurface and Download rely
// on SetUp having finished; GoogleTest does not run the body after a fatal failure or a skip
// there.
class RenderBackEndTest : public testing::TestWithParam<BackEndKind> {
protected:
    void SetUp() override {
        switch (GetParam()) {
            case BackEndKind::GL:
                // The context of a window, current on this thread, as the
                // server's viewport has it.
                ASSERT_TRUE(m_window.Create()) << m_window.GetError();
                // The window comes first because its context has to be current when it is wrapped
                // here.
                m_context = CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
                break;
            case BackEndKind::Vulkan: {
                std::shared_ptr<RenderDevice> device = CreateVulkanRenderDevice();
                // The skip leaves m_context and both tasks null. TearDown still runs after it,
                // hence the null checks there.
                if (!device) {
                    GTEST_SKIP() << "no Vulkan runtime with the external-memory capabilities";
                }
                m_context = device->CreateRenderDeviceContext();
                m_ownsContext = true;
                break;
            }
        }
        ASSERT_TRUE(m_context);
        ASSERT_TRUE(m_context->MakeCurrent());
        // The tasks are created only once the context is current on this thread.
        m_download = m_context->CreateTextureDownloadTask();
        m_upload = m_context->CreateTextureUploadTask();
        ASSERT_TRUE(m_download && m_upload);
    }

    // Releases in reverse order of dependency: surfaces and tasks go while their context still
    // exists, and the window goes last because the GL context belongs to it.
    void TearDown() override {
        for (auto& surface : m_surfaces) {
            surface->Release();
        }
        if (m_download) {
            m_download->Release();
        }
        if (m_upload) {
            m_upload->Release();
        }
        // The wrapped window context is the window's: not released here.
        if (m_ownsContext && m_context) {
            m_context->Release();
        }
        m_window.Destroy();
    }

    // Remembers the surface for TearDown. A null result is passed on, not failed here, because a
    // refused format is a valid outcome for some callers.
    std::shared_ptr<SurfaceResource> MakeSurface(int width, int height, ImageFormat format, int layers) {
        auto surface = m_context->CreateSurfaceResource(width, height, format, layers);
        if (surface) {
            m_surfaces.push_back(surface);
        }
        return surface;
    }

    // The surface must not be null. The 0xCD fill makes bytes the download missed stand out from
    // the zeros of a new surface. EXPECT is used because ASSERT cannot return from a function with
    // a result.
    Bytes Download(const std::shared_ptr<SurfaceResource>& surface, ImageFormat format) {
        Bytes data(TransferBytes(surface->GetWidth(), surface->GetHeight(), surface->GetLayers(), format), 0xCD);
        EXPECT_TRUE(m_download->Download(surface, data.data(), format));
        return data;
    }

    test::GLTestContext m_window;
    std::shared_ptr<RenderDeviceContext> m_context;
    std::shared_ptr<TextureDownloadTask> m_download;
    std::shared_ptr<TextureUploadTask> m_upload;
    std::vector<std::shared_ptr<SurfaceResource>> m_surfaces;
    // True only for a context created by SetUp itself, which TearDown then has to release.
    bool m_ownsContext = false;
};

TEST_P(RenderBackEndTest, NewSurfacesHaveTheirSizeAndStartZero) {
    // The expected size is written as a literal, so GetSize and TransferBytes are both checked
    // against an independent number: 512 * 512 texels * 2 layers * 2 bytes is 1048576 for RG8.
    struct Case {
        int width, height;
        ImageFormat format;
        int layers;
        int64_t size;
    };
    const Case cases[] = {
        {1024, 1024, ImageFormat::RGBA8, 1, 4194304}, {512, 512, ImageFormat::RG8, 2, 1048576},
        {13, 7, ImageFormat::R8, 1, 91},              {13, 7, ImageFormat::DEPTH, 3, 1092},
        {5, 3, ImageFormat::BGRA8, 4, 240},           {5, 3, ImageFormat::SRGB8_ALPHA8, 1, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        auto surface = MakeSurface(c.width, c.height, c.format, c.layers);
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->GetWidth(), c.width);
        EXPECT_EQ(surface->GetHeight(), c.height);
        EXPECT_EQ(surface->GetLayers(), c.layers);
        EXPECT_EQ(surface->GetSize(), c.size);
        EXPECT_EQ(surface->GetFormat(), c.format);
        EXPECT_FALSE(surface->GetExternalMemory());
        Bytes texels = Download(surface, c.format);
        EXPECT_EQ(static_cast<int64_t>(texels.size()), c.size);
        EXPECT_EQ(texels, Bytes(texels.size(), 0));
    }
}

TEST_P(RenderBackEndTest, UploadThenDownloadGivesTheSameBytes) {
    // An odd width: rows of one- and two-byte texels are not four-byte aligned.
    const ImageFormat formats[] = {ImageFormat::RGBA8, ImageFormat::R8,    ImageFormat::RG8,
                                   ImageFormat::DEPTH, ImageFormat::BGRA8, ImageFormat::SRGB8_ALPHA8};
    for (ImageFormat format : formats) {
        for (int layers : {1, 3}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " x" + std::to_string(layers));
            auto surface = MakeSurface(13, 7, format, layers);
            ASSERT_TRUE(surface);
            // The pattern runs on across layers, so swapped layers show. In R8 a layer is 91
            // bytes, and 91 * 31 is 5 modulo 256: each layer's bytes are 5 above those of the
            // layer before, modulo 256.
            Bytes texels = Pattern(TransferBytes(13, 7, layers, format), format, layers);
            ASSERT_TRUE(m_upload->Upload(surface, texels.data(), format));
            EXPECT_EQ(Download(surface, format), texels);
        }
    }
}

TEST_P(RenderBackEndTest, BgraTransfersSwapRedAndBlue) {
    if (GetParam() == BackEndKind::Vulkan) {
        GTEST_SKIP() << "Vulkan transfers keep the surface's own texel order";
    }
    // The same four bytes go into both surfaces, so only the transfer format decides which one is
    // red.
    auto rgba = MakeSurface(3, 2, ImageFormat::RGBA8, 1);
    auto bgra = MakeSurface(3, 2, ImageFormat::BGRA8, 1);
    ASSERT_TRUE(rgba && bgra);
    Bytes texels;
    for (int i = 0; i < 6; ++i) {
        texels.insert(texels.end(), {10, 20, 30, 40});
    }
    Bytes swapped;
    for (int i = 0; i < 6; ++i) {
        swapped.insert(swapped.end(), {30, 20, 10, 40});
    }
    ASSERT_TRUE(m_upload->Upload(rgba, texels.data(), ImageFormat::RGBA8));
    EXPECT_EQ(Download(rgba, ImageFormat::BGRA8), swapped);
    // Read as BGRA, 10, 20, 30, 40 means blue 10 and red 30, so an RGBA download gives 30, 20, 10,
    // 40. Downloading as BGRA swaps nothing and returns the input.
    ASSERT_TRUE(m_upload->Upload(bgra, texels.data(), ImageFormat::BGRA8));
    EXPECT_EQ(Download(bgra, ImageFormat::RGBA8), swapped);
    EXPECT_EQ(Download(bgra, ImageFormat::BGRA8), texels);
}

TEST_P(RenderBackEndTest, ClearFillsEveryLayer) {
    auto clear = m_context->CreateTextureClearTask();
    ASSERT_TRUE(clear);
    for (int layers : {1, 3}) {
        auto surface = MakeSurface(5, 4, ImageFormat::RGBA8, layers);
        ASSERT_TRUE(surface);
        ASSERT_TRUE(clear->Clear(surface, 1.0f, 0.0f, 0.0f, 0.0f));
        Bytes red;
        // With 3 layers this expects 60 texels. A new surface is zero, so a layer the clear missed
        // would lack the 255 in red.
        for (int i = 0; i < 5 * 4 * layers; ++i) {
            red.insert(red.end(), {255, 0, 0, 0});
        }
        EXPECT_EQ(Download(surface, ImageFormat::RGBA8), red) << layers << " layers";
    }
    EXPECT_TRUE(clear->Release());
}

TEST_P(RenderBackEndTest, CopyFromCopiesABoxBetweenLayers) {
    auto source = MakeSurface(8, 8, ImageFormat::RGBA8, 3);
    auto destination = MakeSurface(8, 8, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(source && destination);
    Bytes texels = Pattern(TransferBytes(8, 8, 3, ImageFormat::RGBA8), ImageFormat::RGBA8, 5);
    ASSERT_TRUE(m_upload->Upload(source, texels.data(), ImageFormat::RGBA8));
    // Layer 2, x 2..4, y 3..6 of the source to (1, 1) of the destination.
    ASSERT_TRUE(destination->CopyFrom(source, 2, 3, 2, 1, 1, 0, 3, 4, 1));
    Bytes copied = Download(destination, ImageFormat::RGBA8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The destination box starts at (1, 1) and is 3 wide and 4 high; outside it the
            // surface must keep its initial zeros.
            const bool inside = x >= 1 && x < 4 && y >= 1 && y < 5;
            const size_t at = (static_cast<size_t>(y) * 8 + x) * 4;
            // Maps a destination texel back to the source: (1, 1) comes from row 2 * 8 + 3 = 19,
            // column 2, so byte (19 * 8 + 2) * 4 = 616. Outside the box this can pass the end of
            // texels, as at y = 7, so it is read only when inside is true.
            const size_t from = ((2 * 8 + static_cast<size_t>(y - 1 + 3)) * 8 + (x - 1 + 2)) * 4;
            for (int byte = 0; byte < 4; ++byte) {
                ASSERT_EQ(copied[at + byte], inside ? texels[from + byte] : 0) << x << "," << y;
            }
        }
    }
}

TEST_P(RenderBackEndTest, PlanarAndUnknownFormatsAreRefused) {
    for (auto format : {ImageFormat::I420, ImageFormat::NV12, static_cast<ImageFormat>(8)}) {
        auto surface = MakeSurface(16, 16, format, 1);
        // Either no surface, or one that holds nothing to move.
        if (surface) {
            EXPECT_EQ(surface->GetSize(), 0);
            Bytes untouched(16 * 16 * 4, 0xAB);
            EXPECT_FALSE(m_download->Download(surface, untouched.data(), ImageFormat::RGBA8));
        }
    }
    // The other half of the rule: the surface is valid, but the format asked of the transfer is
    // not.
    auto surface = MakeSurface(4, 4, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(surface);
    Bytes untouched(4 * 4 * 4, 0xAB);
    for (auto format : {ImageFormat::I420, ImageFormat::NV12, static_cast<ImageFormat>(-1)}) {
        EXPECT_FALSE(m_download->Download(surface, untouched.data(), format));
        EXPECT_FALSE(m_upload->Upload(surface, untouched.data(), format));
    }
    // A refused transfer must leave both sides alone: the caller's buffer keeps its fill and the
    // surface its zeros.
    EXPECT_EQ(untouched, Bytes(untouched.size(), 0xAB));
    EXPECT_EQ(Download(surface, ImageFormat::RGBA8), Bytes(untouched.size(), 0));
}

TEST_P(RenderBackEndTest, ContextBasics) {
    EXPECT_EQ(m_context->GetType(),
              GetParam() == BackEndKind::GL ? RenderContextType::GL : RenderContextType::Vulkan);
    glm::mat4 projection(1.0f);
    // These two entries mirror each other across the diagonal and differ, so a transposed matrix
    // would not compare equal. The comparison is exact.
    projection[2][3] = -1.0f;
    projection[3][2] = 0.25f;
    EXPECT_EQ(m_context->ConvertMatrix(projection), projection);
    EXPECT_TRUE(m_context->GetRenderDevice());
    EXPECT_NE(m_context->GetNativeHandle(), nullptr);
    auto semaphore = m_context->CreateSemaphoreResource();
    ASSERT_TRUE(semaphore);
    EXPECT_TRUE(semaphore->Release());
}

// A producer thread fences each frame it uploads; a worker on a shared context
// waits on the fence and downloads the frame.
TEST_P(RenderBackEndTest, FenceIsWaitedFromASharedContext) {
    // The cast gives null for the GL back-end, so the export check applies to Vulkan alone.
    auto vulkan = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(m_context);
    if (vulkan && !vulkan->CanExportFences()) {
        GTEST_SKIP() << "the Vulkan driver cannot export fences: they stay in their own context";
    }
    constexpr int kWidth = 33;
    constexpr int kHeight = 17;
    constexpr int kFrames = 6;
    auto surface = MakeSurface(kWidth, kHeight, ImageFormat::RGBA8, 1);
    ASSERT_TRUE(surface);
    auto shared = m_context->CreateSharedContext();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->GetRenderDevice(), m_context->GetRenderDevice());

    struct Frame {
        std::shared_ptr<FenceResource> fence;
        Bytes expected;
    };
    // One promise per frame and step, since a future can be taken only once. Each frame passes
    // through submitted, received and consumed in that order, which keeps the two threads in
    // lockstep.
    std::vector<std::promise<Frame>> submitted(kFrames);
    std::vector<std::promise<Bytes>> received(kFrames);
    std::vector<std::promise<void>> consumed(kFrames);

    // Captures locals by reference, so the thread must be joined before the test returns.
    std::thread worker([&] {
        // A failure here is not asserted on this thread. The texels then stay 0xCD and the
        // comparison on the main thread fails.
        bool current = shared->MakeCurrent();
        auto download = shared->CreateTextureDownloadTask();
        for (int i = 0; i < kFrames; ++i) {
            Frame frame = submitted[i].get_future().get();
            Bytes texels(frame.expected.size(), 0xCD);
            if (current && frame.fence && frame.fence->Wait()) {
                download->Download(surface, texels.data(), ImageFormat::RGBA8);
            }
            received[i].set_value(std::move(texels));
            // The producer rewrites the surface only after this download.
            consumed[i].get_future().wait();
        }
        download->Release();
        // Unbinds, then destroys the worker's context.
        shared->Release();
    });

    for (int i = 0; i < kFrames; ++i) {
        Frame frame;
        // The frame number is the seed, so a frame left from an earlier pass does not match.
        frame.expected = Pattern(TransferBytes(kWidth, kHeight, 1, ImageFormat::RGBA8), ImageFormat::RGBA8, i);
        // No early return: the worker waits for every frame.
        EXPECT_TRUE(m_upload->Upload(surface, frame.expected.data(), ImageFormat::RGBA8));
        frame.fence = m_context->CreateFenceResource({});
        EXPECT_TRUE(frame.fence);
        // The flush precedes the hand-off, so the fence has gone out with the upload before the
        // worker waits on it.
        EXPECT_TRUE(m_context->Flush(frame.fence, {}));
        // Fence and bytes are copied first because the move below empties the frame.
        auto fence = frame.fence;
        Bytes expected = frame.expected;
        submitted[i].set_value(std::move(frame));
        Bytes texels = received[i].get_future().get();
        EXPECT_EQ(texels, expected) << "frame " << i;
        // The worker has answered, so its wait on this fence is over. The fence may be null, as
        // its check above does not stop the test.
        if (fence) {
            EXPECT_TRUE(fence->Release());
        }
        // Set even after a failed check; otherwise the worker would block here and the join would
        // hang.
        consumed[i].set_value();
    }
    worker.join();
}

// Runs every test once per back-end, under names such as
// BackEnds/RenderBackEndTest.ContextBasics/GL.
INSTANTIATE_TEST_SUITE_P(BackEnds, RenderBackEndTest, testing::Values(BackEndKind::GL, BackEndKind::Vulkan),
                         BackEndName);

}  // namespace
}  // namespace qv::graphics::DriverInterface

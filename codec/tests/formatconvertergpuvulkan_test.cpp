// The Vulkan converters on the pinned software driver: their pixels against
// the OpenGL converters', what the caches spare, that nothing runs before the
// caller flushes, and how stale or failed objects are dealt with.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <codec/formatconverter.h>
#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

#include "formatconvertersgpuvulkan.h"
#include "vulkan/vulkanrenderdevice.h"
#include "vulkan/vulkanrenderdevicecontext.h"
#include "vulkan/vulkansurfaceresource.h"
#include "vulkantestsupport.h"

namespace qv::codec {
namespace {

using graphics::DriverInterface::ImageFormat;
using graphics::DriverInterface::RenderDeviceContext;
using graphics::DriverInterface::SurfaceResource;
using graphics::DriverInterface::VulkanRenderDevice;
using graphics::DriverInterface::VulkanRenderDeviceContext;
using graphics::DriverInterface::VulkanSurfaceResource;
using graphics::DriverInterface::test::ScopedVulkanFake;
using Bytes = std::vector<uint8_t>;
using Surface = std::shared_ptr<SurfaceResource>;
using Context = std::shared_ptr<RenderDeviceContext>;
using namespace qv::graphics;

// Converts the same pictures on OpenGL and on Vulkan and compares the planes, then watches through
// replaced Vulkan functions how often the Vulkan converters make objects, record draws and submit.
// Make and Upload fill surfaces, Convert on Vulkan only records commands, and Read or FlushAndWait
// submits them and waits. CallCounter swaps the functions and resets the shared counters in
// g_calls, so a test creates it just before the calls it wants counted. TearDown gives things back
// in order: converters, transfer tasks, surfaces, then the Vulkan context.
constexpr int32_t F(ImageFormat format) {
    return static_cast<int32_t>(format);
}

// Counts calls of the Vulkan functions the caches spare and passes them on.
struct Calls {
    int views = 0;
    int framebuffers = 0;
    int destroyedFramebuffers = 0;
    // The binding numbers are kept in the order written, so a test can tell which binding changed
    // and not just how many did.
    std::vector<uint32_t> writtenBindings;
    int submissions = 0;
    int draws = 0;
};
// Global, because a Vulkan function pointer carries no user data through which a fake could reach
// its test's own counters.
Calls g_calls;
// The real functions behind the fakes. CallCounter fills them in, and a fake called before that
// would jump through a null pointer.
PFN_vkCreateImageView g_createView;
PFN_vkCreateFramebuffer g_createFramebuffer;
PFN_vkDestroyFramebuffer g_destroyFramebuffer;
PFN_vkUpdateDescriptorSets g_update;
PFN_vkQueueSubmit g_submit;
PFN_vkCmdDraw g_draw;

VKAPI_ATTR VkResult VKAPI_CALL CountView(VkDevice d, const VkImageViewCreateInfo* i, const VkAllocationCallbacks* a,
                                         VkImageView* v) {
    ++g_calls.views;
    return g_createView(d, i, a, v);
}
VKAPI_ATTR VkResult VKAPI_CALL CountFramebuffer(VkDevice d, const VkFramebufferCreateInfo* i,
                                                const VkAllocationCallbacks* a, VkFramebuffer* f) {
    ++g_calls.framebuffers;
    return g_createFramebuffer(d, i, a, f);
}
VKAPI_ATTR void VKAPI_CALL CountDestroyFramebuffer(VkDevice d, VkFramebuffer f, const VkAllocationCallbacks* a) {
    ++g_calls.destroyedFramebuffers;
    g_destroyFramebuffer(d, f, a);
}
VKAPI_ATTR void VKAPI_CALL CountUpdate(VkDevice d, uint32_t n, const VkWriteDescriptorSet* w, uint32_t c,
                                       const VkCopyDescriptorSet* copies) {
    // One call may carry several writes, and each adds its binding, so the list can grow by more
    // than one a call.
    for (uint32_t i = 0; i < n; ++i) {
        g_calls.writtenBindings.push_back(w[i].dstBinding);
    }
    g_update(d, n, w, c, copies);
}
VKAPI_ATTR VkResult VKAPI_CALL CountSubmit(VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
    ++g_calls.submissions;
    return g_submit(q, n, s, f);
}
VKAPI_ATTR void VKAPI_CALL CountDraw(VkCommandBuffer b, uint32_t v, uint32_t i, uint32_t fv, uint32_t fi) {
    ++g_calls.draws;
    g_draw(b, v, i, fv, fi);
}
// The fourth pipeline (the last pass made) cannot be made: the passes the
// conversion needs exist, so only the initialisation's result tells.
PFN_vkCreateGraphicsPipelines g_createPipelines;
int g_pipelines = 0;
VKAPI_ATTR VkResult VKAPI_CALL FailFourthPipeline(VkDevice d, VkPipelineCache c, uint32_t n,
                                                  const VkGraphicsPipelineCreateInfo* i, const VkAllocationCallbacks* a,
                                                  VkPipeline* p) {
    // Returns without calling the real function or writing the handle, so the caller learns of the
    // failure from the result alone. The count runs on past 4, so later calls go through.
    if (++g_pipelines == 4) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return g_createPipelines(d, c, n, i, a, p);
}

// Counts while alive.
class CallCounter {
public:
    // The members install the fakes before this body runs, so the counters and the real pointers
    // must be set here, before the next Vulkan call. Two counters alive at once would share the
    // same globals.
    CallCounter()
        : m_view(vkCreateImageView, &CountView),
          m_framebuffer(vkCreateFramebuffer, &CountFramebuffer),
          m_destroyFramebuffer(vkDestroyFramebuffer, &CountDestroyFramebuffer),
          m_update(vkUpdateDescriptorSets, &CountUpdate),
          m_submit(vkQueueSubmit, &CountSubmit),
          m_draw(vkCmdDraw, &CountDraw) {
        g_calls = Calls{};
        g_createView = m_view.Real();
        g_createFramebuffer = m_framebuffer.Real();
        g_destroyFramebuffer = m_destroyFramebuffer.Real();
        g_update = m_update.Real();
        g_submit = m_submit.Real();
        g_draw = m_draw.Real();
    }

private:
    ScopedVulkanFake<PFN_vkCreateImageView> m_view;
    ScopedVulkanFake<PFN_vkCreateFramebuffer> m_framebuffer;
    ScopedVulkanFake<PFN_vkDestroyFramebuffer> m_destroyFramebuffer;
    ScopedVulkanFake<PFN_vkUpdateDescriptorSets> m_update;
    ScopedVulkanFake<PFN_vkQueueSubmit> m_submit;
    ScopedVulkanFake<PFN_vkCmdDraw> m_draw;
};

class FormatConverterVulkanTest : public test::GLTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        m_gl = graphics::DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        ASSERT_TRUE(m_gl);
        m_device = VulkanRenderDevice::GetDefault();
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, which is
        // why it checks m_vulkan before using it.
        if (!m_device) {
            GTEST_SKIP() << "no Vulkan runtime with the external-memory capabilities";
        }
        m_vulkan = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(m_device->CreateRenderDeviceContext());
        ASSERT_TRUE(m_vulkan);
        ASSERT_TRUE(m_vulkan->MakeCurrent());
    }
    void TearDown() override {
        // Converters go first, since the framebuffers and views they cache refer to the surfaces
        // released below.
        m_converters.clear();
        for (Tasks* tasks : {&m_glTasks, &m_vulkanTasks}) {
            if (tasks->upload) {
                tasks->upload->Release();
                tasks->download->Release();
            }
        }
        for (const Surface& surface : m_surfaces) {
            surface->Release();
        }
        if (m_vulkan) {
            m_vulkan->Release();
        }
        test::GLTest::TearDown();
    }

    Surface Make(const Context& context, int width, int height, ImageFormat format, const Bytes& bytes = {}) {
        Surface surface = context->CreateSurfaceResource(width, height, format, 1);
        EXPECT_TRUE(surface);
        if (surface && !bytes.empty()) {
            Upload(context, surface, bytes);
        }
        m_surfaces.push_back(surface);
        return surface;
    }
    // One task of each kind per context, released at the end.
    struct Tasks {
        std::shared_ptr<graphics::DriverInterface::TextureUploadTask> upload;
        std::shared_ptr<graphics::DriverInterface::TextureDownloadTask> download;
    };
    Tasks& TasksOf(const Context& context) {
        // A context other than the OpenGL one gets the Vulkan tasks. Both tasks are made together
        // on first use, so a set upload task means there is a download task too.
        Tasks& tasks = context == m_gl ? m_glTasks : m_vulkanTasks;
        if (!tasks.upload) {
            tasks.upload = context->CreateTextureUploadTask();
            tasks.download = context->CreateTextureDownloadTask();
        }
        return tasks;
    }
    void Upload(const Context& context, const Surface& surface, const Bytes& bytes) {
        EXPECT_TRUE(TasksOf(context).upload->Upload(surface, bytes.data(), surface->GetFormat()));
    }
    // Downloads flush the context and wait for its work.
    Bytes Read(const Context& context, const Surface& surface) {
        Bytes bytes(static_cast<size_t>(surface->GetSize()));
        EXPECT_TRUE(TasksOf(context).download->Download(surface, bytes.data(), surface->GetFormat()));
        return bytes;
    }
    static ImageBuffer Describe(int32_t format, Surface a, Surface b = {}, Surface c = {}) {
        const Surface planes[4] = {std::move(a), std::move(b), std::move(c), {}};
        ImageBuffer buffer;
        InitImageBufferWithDeviceSurface(buffer, format, planes);
        return buffer;
    }
    ImageBuffer Planes(const Context& context, ImageFormat format, int width, int height) {
        if (format == ImageFormat::I420) {
            return Describe(F(format), Make(context, width, height, ImageFormat::R8),
                            Make(context, width / 2, height / 2, ImageFormat::R8),
                            Make(context, width / 2, height / 2, ImageFormat::R8));
        }
        return Describe(F(format), Make(context, width, height, ImageFormat::R8),
                        Make(context, width / 2, height / 2, ImageFormat::RG8));
    }
    FormatConverter* Converter(const Context& context, ImageFormat from, ImageFormat to) {
        // The fixture owns the converter and the caller gets a plain pointer. It stays good when
        // the vector grows, since the unique pointers move and the converters do not. It is null
        // when the factory makes none.
        m_converters.push_back(CreateFormatConverter({context, F(from), F(to), 1}));
        return m_converters.back().get();
    }
    Context Vulkan() const { return m_vulkan; }
    // Submits what was recorded and waits for it, as a caller does before it
    // converts again.
    void FlushAndWait() {
        // An ASSERT leaves this function only: the calling test goes on, marked as failed.
        ASSERT_TRUE(m_vulkan->Flush(nullptr, {}));
        // Once the device is idle, no descriptor set or framebuffer is in use when the next
        // conversion changes it. Vulkan forbids this kind of update to a set that a pending
        // command buffer uses.
        ASSERT_EQ(vkDeviceWaitIdle(m_vulkan->GetDevice()), VK_SUCCESS);
    }

    Context m_gl;
    std::shared_ptr<VulkanRenderDevice> m_device;
    std::shared_ptr<VulkanRenderDeviceContext> m_vulkan;
    std::vector<std::unique_ptr<FormatConverter>> m_converters;
    std::vector<Surface> m_surfaces;
    Tasks m_glTasks;
    Tasks m_vulkanTasks;
};

// A picture whose every texel differs: gradients in red and green, a
// checker in blue.
Bytes ColourPicture(int width, int height) {
    Bytes bytes;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Dividing by width - 1 lets the last column reach 255 and needs a picture at least 2
            // texels wide and high. At width 8, x 1 gives 255 / 7 = 36. The blue checker averages
            // to (200 + 200 + 30 + 30) / 4 = 115 in a 2 x 2 block.
            bytes.insert(bytes.end(), {static_cast<uint8_t>(x * 255 / (width - 1)),
                                       static_cast<uint8_t>(y * 255 / (height - 1)),
                                       static_cast<uint8_t>((x + y) % 2 ? 200 : 30), 255});
        }
    }
    return bytes;
}

Bytes DepthPicture(int width, int height) {
    Bytes bytes(static_cast<size_t>(width * height) * sizeof(float));
    for (int i = 0; i < width * height; ++i) {
        // Runs from 0 to just under 1: in a 16 x 8 picture the last texel is 127 / 128 = 0.992.
        const float depth = static_cast<float>(i) / static_cast<float>(width * height);
        std::memcpy(bytes.data() + i * sizeof(float), &depth, sizeof(float));
    }
    return bytes;
}

Bytes Ramp(int count, int step, int offset) {
    Bytes bytes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Wraps at 256: with step 3 and offset 16, i 79 gives 253 and i 80 starts again at 0.
        bytes[i] = static_cast<uint8_t>((i * step + offset) % 256);
    }
    return bytes;
}

// Bytes of a plane of width x height with texel size bytesPerTexel that
// differ by more than tolerance, leaving out the outermost texels when border
// is false.
int CountDifferences(const Bytes& a, const Bytes& b, int width, int height, int bytesPerTexel, bool border,
                     int tolerance) {
    int differences = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Without the border a 16 x 8 plane leaves 14 x 6 = 84 texels to compare.
            if (!border && (x == 0 || y == 0 || x == width - 1 || y == height - 1)) {
                continue;
            }
            for (int c = 0; c < bytesPerTexel; ++c) {
                const size_t i = static_cast<size_t>((y * width + x) * bytesPerTexel + c);
                differences += std::abs(int{a[i]} - int{b[i]}) > tolerance ? 1 : 0;
            }
        }
    }
    return differences;
}

// Each case builds the same source on both contexts, converts it there and compares plane by
// plane. The sources change from texel to texel, so a shifted or flipped plane would show.
TEST_F(FormatConverterVulkanTest, PixelsAgreeWithTheOpenGLConvertersAwayFromTheBorder) {
    constexpr int kW = 16;
    constexpr int kH = 8;
    struct Case {
        ImageFormat from, to;
    };
    const Case cases[] = {{ImageFormat::RGBA8, ImageFormat::I420},        {ImageFormat::RGBA8, ImageFormat::NV12},
                          {ImageFormat::SRGB8_ALPHA8, ImageFormat::I420}, {ImageFormat::DEPTH, ImageFormat::I420},
                          {ImageFormat::DEPTH, ImageFormat::NV12},        {ImageFormat::I420, ImageFormat::RGBA8},
                          {ImageFormat::NV12, ImageFormat::RGBA8},        {ImageFormat::I420, ImageFormat::SRGB8_ALPHA8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.from) << " to " << static_cast<int>(c.to));
        ImageBuffer outputs[2];
        const Context contexts[2] = {m_gl, Vulkan()};
        for (int side = 0; side < 2; ++side) {
            const Context& context = contexts[side];
            ImageBuffer source;
            if (c.from == ImageFormat::I420) {
                // Different steps and offsets give the three planes different content, so U and V
                // swapped on one side would show.
                source = Describe(F(c.from), Make(context, kW, kH, ImageFormat::R8, Ramp(kW * kH, 3, 16)),
                                  Make(context, kW / 2, kH / 2, ImageFormat::R8, Ramp(kW * kH / 4, 17, 60)),
                                  Make(context, kW / 2, kH / 2, ImageFormat::R8, Ramp(kW * kH / 4, 29, 90)));
            } else if (c.from == ImageFormat::NV12) {
                source = Describe(F(c.from), Make(context, kW, kH, ImageFormat::R8, Ramp(kW * kH, 3, 16)),
                                  Make(context, kW / 2, kH / 2, ImageFormat::RG8, Ramp(kW * kH / 2, 23, 70)));
            } else {
                const Bytes texels = c.from == ImageFormat::DEPTH ? DepthPicture(kW, kH) : ColourPicture(kW, kH);
                source = Describe(F(c.from), Make(context, kW, kH, c.from, texels));
            }
            ImageBuffer& destination = outputs[side];
            if (c.to == ImageFormat::I420 || c.to == ImageFormat::NV12) {
                destination = Planes(context, c.to, kW, kH);
            } else {
                destination = Describe(F(c.to), Make(context, kW, kH, c.to));
            }
            FormatConverter* converter = Converter(context, c.from, c.to);
            ASSERT_TRUE(converter);
            // On the Vulkan side this only records; the download in Read below submits the work.
            ASSERT_TRUE(converter->Convert(source, destination));
        }
        const bool toColour = c.to == ImageFormat::RGBA8 || c.to == ImageFormat::SRGB8_ALPHA8;
        for (int plane = 0; plane < outputs[0].planeCount && outputs[0].planes[plane]; ++plane) {
            SCOPED_TRACE(plane);
            const Surface& glPlane = outputs[0].planes[plane];
            const Bytes gl = Read(m_gl, glPlane);
            const Bytes vulkan = Read(Vulkan(), outputs[1].planes[plane]);
            // CountDifferences indexes both buffers with one position, so unequal sizes have to
            // stop the test here.
            ASSERT_EQ(gl.size(), vulkan.size());
            // A colour plane has 512 bytes for 16 x 8 texels, which makes 4; the NV12 chroma plane
            // gives 64 / 32 = 2.
            const int bytesPerTexel = static_cast<int>(gl.size()) / (glPlane->GetWidth() * glPlane->GetHeight());
            // Enlarged chroma differs at the border only: the Vulkan sampler
            // repeats the edge texel where OpenGL mixes in its border colour.
            // Inside, the two drivers' filtering may round a chroma sample
            // one step apart, which the matrix (blue: 2.128 x U) and the sRGB
            // decode turn into up to 3 steps of colour.
            EXPECT_EQ(CountDifferences(gl, vulkan, glPlane->GetWidth(), glPlane->GetHeight(), bytesPerTexel,
                                       !toColour, toColour ? 3 : 1),
                      0);
        }
    }
}

// A first conversion fills the caches before the counter exists, so the counts below are for later
// conversions alone.
TEST_F(FormatConverterVulkanTest, TheCachesSpareViewsFramebuffersAndDescriptorWrites) {
    const Surface first = Make(Vulkan(), 8, 8, ImageFormat::RGBA8, ColourPicture(8, 8));
    const Surface second = Make(Vulkan(), 8, 8, ImageFormat::RGBA8, ColourPicture(8, 8));
    ImageBuffer i420 = Planes(Vulkan(), ImageFormat::I420, 8, 8);
    FormatConverter* converter = Converter(Vulkan(), ImageFormat::RGBA8, ImageFormat::I420);
    ASSERT_TRUE(converter->Convert(Describe(F(ImageFormat::RGBA8), first), i420));
    FlushAndWait();

    CallCounter counter;
    // Describe builds a new image buffer here, yet nothing is made anew: the cached objects go by
    // the surfaces, not by the buffer that lists them.
    ASSERT_TRUE(converter->Convert(Describe(F(ImageFormat::RGBA8), first), i420));
    EXPECT_EQ(g_calls.views, 0);
    EXPECT_EQ(g_calls.framebuffers, 0);
    EXPECT_TRUE(g_calls.writtenBindings.empty());
    // The next conversion rewrites a descriptor, so the work that uses the set has to finish
    // first.
    FlushAndWait();

    // A new source: one view, binding 1 written, the outputs as they were.
    ASSERT_TRUE(converter->Convert(Describe(F(ImageFormat::RGBA8), second), i420));
    // The counter was not reset, but the repeat added nothing, so these totals belong to the new
    // source alone.
    EXPECT_EQ(g_calls.views, 1);
    EXPECT_EQ(g_calls.framebuffers, 0);
    EXPECT_EQ(g_calls.writtenBindings, std::vector<uint32_t>{1});
}

// Draws and submissions are counted separately: the passes must be recorded when Convert returns,
// with no submission made.
TEST_F(FormatConverterVulkanTest, NothingRunsUntilTheCallerFlushes) {
    const Surface source = Make(Vulkan(), 4, 4, ImageFormat::RGBA8, Bytes(64, 255));
    ImageBuffer nv12 = Planes(Vulkan(), ImageFormat::NV12, 4, 4);
    // The planes hold a pattern the conversion overwrites once it has run.
    Upload(Vulkan(), nv12.planes[0], Bytes(16, 7));
    FormatConverter* converter = Converter(Vulkan(), ImageFormat::RGBA8, ImageFormat::NV12);
    {
        // The scope ends the counting before the downloads below, which submit work of their own.
        CallCounter counter;
        ASSERT_TRUE(converter->Convert(Describe(F(ImageFormat::RGBA8), source), nv12));
        EXPECT_EQ(g_calls.submissions, 0);
        EXPECT_EQ(g_calls.draws, 2);  // one pass per plane
    }
    auto layout = [](const Surface& surface) {
        return std::dynamic_pointer_cast<VulkanSurfaceResource>(surface)->GetLayout();
    };
    // These layouts are the ones kept by the surface objects. They already name the state the
    // images will be in once the commands have run, so work recorded before the flush can start
    // its transitions from the right layout.
    EXPECT_EQ(layout(nv12.planes[0]), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EXPECT_EQ(layout(nv12.planes[1]), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EXPECT_EQ(layout(source), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The download flushes: white gives Y 1 and chroma 0.5.
    EXPECT_EQ(Read(Vulkan(), nv12.planes[0]), Bytes(16, 255));
    for (uint8_t chroma : Read(Vulkan(), nv12.planes[1])) {
        // Here 0.5 x 255 is 127.5, which may be stored as 127 or 128.
        EXPECT_NEAR(chroma, 128, 1);
    }
}

// Covers two ways for a cached framebuffer to go stale: its plane was released, or the same plane
// is written at another size.
TEST_F(FormatConverterVulkanTest, ReleasedAndResizedOutputsGetNewFramebuffers) {
    const Surface source = Make(Vulkan(), 16, 16, ImageFormat::RGBA8, Bytes(16 * 16 * 4, 255));
    FormatConverter* converter = Converter(Vulkan(), ImageFormat::RGBA8, ImageFormat::I420);
    {
        ImageBuffer small = Planes(Vulkan(), ImageFormat::I420, 4, 4);
        ASSERT_TRUE(converter->Convert(Describe(F(ImageFormat::RGBA8), source), small));
        // Besides checking the pixels, this download waits for the conversion, so the planes are
        // no longer in use when they are released.
        ASSERT_EQ(Read(Vulkan(), small.planes[0]), Bytes(16, 255));
        for (const Surface& plane : small.planes) {
            if (plane) {
                plane->Release();
            }
        }
        // Keeps the source, which was made first, and drops the three planes just released, so
        // TearDown does not release them again. Once small goes out of scope the test holds no
        // reference to them.
        m_surfaces.resize(1);
    }
    // The released planes' entries go at the next call, whatever handles the
    // new planes get: the larger planes are written whole.
    CallCounter counter;
    ImageBuffer large = Planes(Vulkan(), ImageFormat::I420, 16, 16);
    ASSERT_TRUE(converter->Convert(Describe(F(ImageFormat::RGBA8), source), large));
    EXPECT_EQ(g_calls.destroyedFramebuffers, 3);
    EXPECT_EQ(g_calls.framebuffers, 3);
    EXPECT_EQ(Read(Vulkan(), large.planes[0]), Bytes(256, 255));
    EXPECT_EQ(Read(Vulkan(), large.planes[1]).size(), 64u);

    // One plane written at another size: its framebuffer is made again.
    FormatConverterRGBAToI420GPUVulkan direct(Vulkan());
    direct.SetFragmentShader(kRGBAToI420NV12Spirv.words, kRGBAToI420NV12Spirv.size);
    ASSERT_TRUE(direct.InitGfx());
    // Clears what the set-up and the conversion above counted; the fakes stay in place.
    g_calls = Calls{};
    direct.SetViewport(8, 8);
    ASSERT_TRUE(direct.SetOutput(large.planes[1]));
    ASSERT_TRUE(direct.SetOutput(large.planes[1]));
    direct.SetViewport(16, 16);
    ASSERT_TRUE(direct.SetOutput(large.planes[1]));
    // The first call makes a framebuffer for 8 x 8, the second finds it, and the third destroys it
    // and makes one for 16 x 16: two made, one destroyed.
    EXPECT_EQ(g_calls.framebuffers, 2);
    EXPECT_EQ(g_calls.destroyedFramebuffers, 1);
}

TEST_F(FormatConverterVulkanTest, AConverterWithoutItsObjectsRecordsNothingAndTriesAgain) {
    const Surface source = Make(Vulkan(), 4, 4, ImageFormat::RGBA8, Bytes(64, 255));
    ImageBuffer i420 = Planes(Vulkan(), ImageFormat::I420, 4, 4);
    FormatConverter* converter = Converter(Vulkan(), ImageFormat::RGBA8, ImageFormat::I420);
    {
        CallCounter counter;
        ScopedVulkanFake fail(vkCreateGraphicsPipelines, &FailFourthPipeline);
        // Set before Convert, since the first three pipelines go through to the real function.
        g_createPipelines = fail.Real();
        EXPECT_FALSE(converter->Convert(Describe(F(ImageFormat::RGBA8), source), i420));
        // One missing pipeline fails the set-up as a whole, and no pass may be drawn with the part
        // that exists.
        EXPECT_EQ(g_calls.draws, 0);
    }
    // The fake is gone with its scope, so the same converter now completes the set-up it could not
    // finish. A failure must therefore not be remembered.
    ASSERT_TRUE(converter->Convert(Describe(F(ImageFormat::RGBA8), source), i420));
    EXPECT_EQ(Read(Vulkan(), i420.planes[0]), Bytes(16, 255));
    // Missing planes are refused before anything is recorded.
    ImageBuffer missing = i420;
    // Empties the V plane in the copy alone; i420 keeps its three.
    missing.planes[2].reset();
    EXPECT_FALSE(converter->Convert(Describe(F(ImageFormat::RGBA8), source), missing));
}

TEST_F(FormatConverterVulkanTest, AConverterOnAnOpenGLContextEndsTheProcess) {
    // Drivers may have started threads, and forking carries over just the calling one. The
    // threadsafe style starts the test program anew in the child, which then runs SetUp for
    // itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched as a pattern against the child's error output, so the process has to end
    // with this message and not just end.
    EXPECT_DEATH(FormatConverterRGBAToI420GPUVulkan converter(m_gl), "Miss used context type!");
}

}  // namespace
}  // namespace qv::codec

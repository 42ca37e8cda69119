// The default serializer on an OpenGL context (every GL call on the caller's
// thread), and the viewer sending a frame through it to the file link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <stb/stb_image.h>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <resourcesharingservice/defaultresourceserializer.h>
#include <resourcesharingservice/filelink.h>
#include <resourcesharingservice/gpuresourceserializer.h>
#include <resourcesharingservice/serializerbuilder.h>
#include <resourcesharingservice/resourceviewer.h>

namespace qv::graphics::ResourceSharingService {
namespace {

using DriverInterface::ImageFormat;
using Bytes = std::vector<uint8_t>;

// Texel i of a w x h RGBA image: (i, i + 1, i + 2, 255) in bytes.
Bytes Pattern(int width, int height) {
    Bytes bytes(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = static_cast<uint8_t>(i / 4);
        bytes[i + 1] = static_cast<uint8_t>(i / 4 + 1);
        bytes[i + 2] = static_cast<uint8_t>(i / 4 + 2);
        bytes[i + 3] = 255;
    }
    return bytes;
}

class DefaultResourceSerializerTest : public test::GLTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        m_context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        ASSERT_TRUE(m_context);
        qv::rss::ResourceSerializer description;
        description.set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
        ASSERT_TRUE(m_serializer.Init(description, m_context));
    }
    void TearDown() override {
        m_serializer.Uninit();
        test::GLTest::TearDown();
    }

    // A surface of the main context holding bytes.
    std::shared_ptr<DriverInterface::SurfaceResource> Surface(int width, int height, ImageFormat format,
                                                              const Bytes* bytes) {
        auto surface = m_context->CreateSurfaceResource(width, height, format, 1);
        if (bytes != nullptr) {
            EXPECT_TRUE(m_context->CreateTextureUploadTask()->Upload(surface, bytes->data(), format));
        }
        return surface;
    }

    static std::shared_ptr<SharedResource> Resource(std::shared_ptr<DriverInterface::SurfaceResource> surface,
                                                    const qv::rss::ResourceSharingConfig* config = nullptr) {
        return std::make_shared<SharedResource>(std::move(surface), config, nullptr, nullptr);
    }

    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    DefaultResourceSerializer m_serializer;
};

TEST_F(DefaultResourceSerializerTest, SerializesThePixelsInTheAskedFormat) {
    const Bytes pixels = Pattern(8, 4);
    auto resource = Resource(Surface(8, 4, ImageFormat::RGBA8, &pixels));
    // The frame's fence, as the viewer makes it.
    resource->SetFence(m_context->CreateFenceResource({}));
    m_context->Flush(resource->GetFence(), {});

    qv::rss::SharedResource message;
    const void* data = nullptr;
    uint64_t size = 0;
    qv::rss::SerializationResult result = m_serializer.AsyncSerialize(resource, &message, &data, &size).get();
    ASSERT_EQ(result.result(), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(UuidFromWords(result.uuid_high(), result.uuid_low()), resource->GetUuid());
    EXPECT_EQ(UuidFromWords(message.uuid_high(), message.uuid_low()), resource->GetUuid());
    EXPECT_EQ(message.surface_info().format(), qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8);
    EXPECT_EQ(message.surface_info().width(), 8);
    EXPECT_EQ(message.surface_info().height(), 4);
    EXPECT_EQ(message.surface_info().layers(), 1);
    EXPECT_EQ(message.serializer().type(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    ASSERT_EQ(size, pixels.size());
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size), pixels);

    // Blue first when the configuration asks for it.
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    config.mutable_serializer()->mutable_default_info()->set_format(qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8);
    resource->SetConfig(config);
    ASSERT_EQ(m_serializer.AsyncSerialize(resource, &message, &data, &size).get().result(),
              qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(message.surface_info().format(), qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8);
    ASSERT_EQ(size, pixels.size());
    EXPECT_EQ(static_cast<const uint8_t*>(data)[4], pixels[6]);
    EXPECT_EQ(static_cast<const uint8_t*>(data)[6], pixels[4]);

    // Depth stays depth whatever is asked.
    auto depth = Resource(Surface(8, 4, ImageFormat::DEPTH, nullptr), &config);
    ASSERT_EQ(m_serializer.AsyncSerialize(depth, &message, &data, &size).get().result(), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(message.surface_info().format(), qv::rss::SURFACE_RESOURCE_FORMAT_DEPTH32F);
    EXPECT_EQ(size, 8u * 4u * 4u);

    // Without a surface, or in a format without a wire value: a failure.
    EXPECT_EQ(m_serializer.AsyncSerialize(Resource(nullptr), &message, &data, &size).get().result(),
              qv::rss::RESULT_FAILURE);
    EXPECT_EQ(
        m_serializer.AsyncSerialize(Resource(Surface(8, 4, ImageFormat::RG8, nullptr)), &message, &data, &size)
            .get()
            .result(),
        qv::rss::RESULT_FAILURE);
}

TEST_F(DefaultResourceSerializerTest, DeserializesIntoALocalSurfaceReusedWhileItFits) {
    const Bytes pixels = Pattern(4, 4);
    qv::rss::SharedResource message;
    message.set_uuid_low(2);
    message.set_uuid_high(1);
    message.mutable_surface_info()->set_format(qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8);
    message.mutable_surface_info()->set_width(4);
    message.mutable_surface_info()->set_height(4);
    auto resource = Resource(nullptr);
    qv::rss::SerializationResult result =
        m_serializer.AsyncDeserialize(message, resource, pixels.data(), pixels.size()).get();
    ASSERT_EQ(result.result(), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(result.uuid_low(), 2u);
    auto surface = resource->GetSurface();
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->GetLayers(), 1);
    ASSERT_TRUE(resource->GetFence());
    EXPECT_TRUE(resource->GetFence()->Wait());
    Bytes read(pixels.size());
    ASSERT_TRUE(m_context->CreateTextureDownloadTask()->Download(surface, read.data(), ImageFormat::RGBA8));
    EXPECT_EQ(read, pixels);

    ASSERT_EQ(m_serializer.AsyncDeserialize(message, resource, pixels.data(), pixels.size()).get().result(),
              qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(resource->GetSurface(), surface);
    message.mutable_surface_info()->set_height(2);
    ASSERT_EQ(m_serializer.AsyncDeserialize(message, resource, pixels.data(), pixels.size()).get().result(),
              qv::rss::RESULT_SUCCESS);
    EXPECT_NE(resource->GetSurface(), surface);

    // A payload shorter than the surface it describes is refused, not read
    // past its end.
    message.mutable_surface_info()->set_height(8);
    EXPECT_EQ(m_serializer.AsyncDeserialize(message, resource, pixels.data(), pixels.size()).get().result(),
              qv::rss::RESULT_FAILURE);
    message.mutable_surface_info()->set_height(-1);
    EXPECT_EQ(m_serializer.AsyncDeserialize(message, resource, pixels.data(), pixels.size()).get().result(),
              qv::rss::RESULT_FAILURE);
}

// A payload written in place is the surface as it was handed over: drawn
// over once KeepSerializeInto returned, it still arrives as it was; a write
// that does not fit, or of nothing prepared, fails and writes nothing;
// whether the download starts at once or waits for the write or the keep.
TEST_F(DefaultResourceSerializerTest, AWriteInPlaceHoldsTheSurfaceAsItWasHandedOver) {
    using Start = ResourceSerializer::PrepareStart;
    struct Case {
        const char* name;
        Start start;
        bool keep;        // the drawing thread wants the surface back first
        uint64_t spare;   // bytes short of the payload's size (0: it fits)
        bool prepared;    // the write is of the prepared resource
        bool written;
    };
    const Case cases[] = {
        {"staged, written before the surface is wanted back", Start::kAtOnce, false, 0, true, true},
        {"held, written before the surface is wanted back", Start::kWhenWritten, false, 0, true, true},
        {"staged, kept, then drawn over before the write", Start::kAtOnce, true, 0, true, true},
        {"held, kept, then drawn over before the write", Start::kWhenWritten, true, 0, true, true},
        {"staged, a destination too small", Start::kAtOnce, false, 4, true, false},
        {"held, a destination too small", Start::kWhenWritten, false, 4, true, false},
        {"staged, a resource not prepared", Start::kAtOnce, false, 0, false, false},
        {"held, a resource not prepared", Start::kWhenWritten, false, 0, false, false},
    };
    const Bytes pixels = Pattern(8, 4);
    Bytes over(pixels.size(), 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto surface = Surface(8, 4, ImageFormat::RGBA8, &pixels);
        auto resource = Resource(surface);
        resource->SetFence(m_context->CreateFenceResource({}));
        m_context->Flush(resource->GetFence(), {});
        qv::rss::SharedResource message;
        const uint64_t size = m_serializer.PrepareSerializeInto(resource, &message, c.start);
        ASSERT_EQ(size, pixels.size());
        EXPECT_EQ(message.surface_info().width(), 8);
        if (c.keep) {
            ASSERT_TRUE(m_serializer.KeepSerializeInto(resource));
            ASSERT_TRUE(m_context->CreateTextureUploadTask()->Upload(surface, over.data(), ImageFormat::RGBA8));
        }
        Bytes destination(size + 16, 0xEE);
        auto target = c.prepared ? resource : Resource(surface);
        const qv::rss::SerializationResult result =
            m_serializer.AsyncSerializeInto(target, destination.data(), size - c.spare).get();
        EXPECT_EQ(result.result(), c.written ? qv::rss::RESULT_SUCCESS : qv::rss::RESULT_FAILURE);
        if (c.written) {
            EXPECT_EQ(Bytes(destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(size)), pixels);
        } else {
            EXPECT_EQ(destination[0], 0xEE);
        }
        EXPECT_EQ(destination[size], 0xEE);
        // The fence goes only once the serializer is done with the prepared
        // resource, as the transport lets it go: a write of another resource
        // failed at once while the worker may still wait on this fence.
        m_serializer.ReleaseSerializeInto(resource);
        resource->GetFence()->Release();
    }
}

// A wrapped texture made again at another size between the prepare and the
// write (as a texture name given out again) changes nothing of the payload:
// it was downloaded when prepared, and the write carries it, never more than
// the prepared size.
TEST_F(DefaultResourceSerializerTest, ASurfaceThatChangedSizeSincePreparedIsWrittenAsPrepared) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept before the write" : "written without a keep");
        const Bytes pixels = Pattern(8, 4);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        const unsigned int name = texture;
        auto resource = Resource(m_context->CreateSurfaceResourceFromNative(&name, 0, 0));
        ASSERT_TRUE(resource->GetSurface());
        qv::rss::SharedResource message;
        const uint64_t size =
            m_serializer.PrepareSerializeInto(resource, &message, ResourceSerializer::PrepareStart::kWhenWritten);
        ASSERT_EQ(size, pixels.size());

        const Bytes larger = Pattern(64, 64);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, larger.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        glFinish();

        if (keep) {
            EXPECT_TRUE(m_serializer.KeepSerializeInto(resource));
        }
        Bytes destination(larger.size(), 0xEE);
        EXPECT_EQ(m_serializer.AsyncSerializeInto(resource, destination.data(), size).get().result(),
                  qv::rss::RESULT_SUCCESS);
        EXPECT_EQ(Bytes(destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(size)), pixels);
        EXPECT_EQ(destination[size], 0xEE);
        m_serializer.ReleaseSerializeInto(resource);
        glDeleteTextures(1, &texture);
    }
}

// The link's thread held inside its read of a frame handed over while the
// drawing thread does what a view's new size makes it do: the frame's
// texture deleted, a new one made (its name may be the old one's) and drawn,
// the window's buffers swapped. The read meets none of it: it reads the
// serializer's own copy, made on the drawing thread when the frame was
// handed over, and delivers the frame as it was drawn.
TEST_F(DefaultResourceSerializerTest, AReadHeldWhileItsTextureIsDeletedAndRebuiltDeliversTheFrame) {
    for (const ResourceSerializer::PrepareStart start :
         {ResourceSerializer::PrepareStart::kAtOnce, ResourceSerializer::PrepareStart::kWhenWritten}) {
        SCOPED_TRACE(start == ResourceSerializer::PrepareStart::kAtOnce ? "at once" : "when written");
        const Bytes pixels = Pattern(32, 16);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 32, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        const unsigned int name = texture;
        auto resource = Resource(m_context->CreateSurfaceResourceFromNative(&name, 0, 0));
        ASSERT_TRUE(resource->GetSurface());
        resource->SetFence(m_context->CreateFenceResource({}));
        m_context->Flush(resource->GetFence(), {});
        qv::rss::SharedResource message;
        const uint64_t size = m_serializer.PrepareSerializeInto(resource, &message, start);
        ASSERT_EQ(size, pixels.size());

        std::promise<void> entered;
        std::promise<void> goOn;
        std::shared_future<void> released = goOn.get_future().share();
        m_serializer.SetCopyHookForTest([&] {
            entered.set_value();
            released.wait();
        });
        Bytes destination(size + 64, 0xEE);
        qv::rss::SerializationResult result;
        std::thread link([&] { result = m_serializer.AsyncSerializeInto(resource, destination.data(), size).get(); });
        entered.get_future().wait();

        glDeleteTextures(1, &texture);
        GLuint rebuilt = 0;
        glGenTextures(1, &rebuilt);
        glBindTexture(GL_TEXTURE_2D, rebuilt);
        const Bytes over = Pattern(64, 64);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, over.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        GLuint framebuffer = 0;
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, rebuilt, 0);
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        glfwSwapBuffers(test::GLTest::m_context.GetWindow());
        glFlush();

        goOn.set_value();
        link.join();
        m_serializer.SetCopyHookForTest({});
        EXPECT_EQ(result.result(), qv::rss::RESULT_SUCCESS);
        EXPECT_EQ(Bytes(destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(size)), pixels);
        EXPECT_EQ(destination[size], 0xEE);
        m_serializer.ReleaseSerializeInto(resource);
        resource->GetFence()->Release();
        glDeleteTextures(1, &rebuilt);
    }
}

// A frame given up before its write lets its surface go: the next frame
// prepared is written whole, and a stop answers a write still waiting;
// whether the download starts at once or waits for the write.
TEST_F(DefaultResourceSerializerTest, AGivenUpWriteReleasesTheSurfaceAndAStopAnswersTheWrite) {
    for (const ResourceSerializer::PrepareStart start :
         {ResourceSerializer::PrepareStart::kAtOnce, ResourceSerializer::PrepareStart::kWhenWritten}) {
        SCOPED_TRACE(start == ResourceSerializer::PrepareStart::kAtOnce ? "at once" : "when written");
        DefaultResourceSerializer serializer;
        ASSERT_TRUE(serializer.Init(qv::rss::ResourceSerializer(), m_context));
        const Bytes pixels = Pattern(8, 4);
        auto surface = Surface(8, 4, ImageFormat::RGBA8, &pixels);
        auto resource = Resource(surface);
        qv::rss::SharedResource message;
        ASSERT_EQ(serializer.PrepareSerializeInto(resource, &message, start), pixels.size());
        serializer.ReleaseSerializeInto(resource);
        ASSERT_EQ(serializer.PrepareSerializeInto(resource, &message, start), pixels.size());
        Bytes destination(pixels.size());
        ASSERT_EQ(serializer.AsyncSerializeInto(resource, destination.data(), destination.size()).get().result(),
                  qv::rss::RESULT_SUCCESS);
        EXPECT_EQ(destination, pixels);

        ASSERT_EQ(serializer.PrepareSerializeInto(resource, &message, start), pixels.size());
        auto write = serializer.AsyncSerializeInto(resource, destination.data(), destination.size());
        EXPECT_TRUE(serializer.Uninit());
        EXPECT_NO_THROW(write.get());
        EXPECT_EQ(serializer.PrepareSerializeInto(resource, &message, start), 0u);
        EXPECT_FALSE(serializer.KeepSerializeInto(resource));
    }
}

TEST_F(DefaultResourceSerializerTest, RepeatedRequestsAndUninitAnswerEveryFuture) {
    const Bytes pixels = Pattern(64, 64);
    auto resource = Resource(Surface(64, 64, ImageFormat::RGBA8, &pixels));
    qv::rss::SharedResource first, second;
    const void* data = nullptr;
    uint64_t size = 0;
    // The second may replace the first before the worker takes it: the first
    // then ends in a failure, never in a broken promise.
    auto a = m_serializer.AsyncSerialize(resource, &first, &data, &size);
    auto b = m_serializer.AsyncSerialize(resource, &second, &data, &size);
    EXPECT_NO_THROW(a.get());
    EXPECT_EQ(b.get().result(), qv::rss::RESULT_SUCCESS);

    EXPECT_TRUE(m_serializer.Uninit());
    EXPECT_TRUE(m_serializer.Uninit());
    EXPECT_EQ(m_serializer.AsyncSerialize(resource, &first, &data, &size).get().result(), qv::rss::RESULT_FAILURE);
}

// A context that makes nothing, not even a current shared context.
class DeadContext : public DriverInterface::RenderDeviceContext {
public:
    DriverInterface::RenderContextType GetType() override { return DriverInterface::RenderContextType::GL; }
    bool Release() override { return true; }
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override { return std::make_shared<DeadContext>(); }
    const void* GetNativeHandle() override { return nullptr; }
    std::shared_ptr<DriverInterface::RenderDevice> GetRenderDevice() override { return {}; }
    bool MakeCurrent() override { return false; }
    bool Flush(std::shared_ptr<DriverInterface::FenceResource>,
               const std::set<std::shared_ptr<DriverInterface::SemaphoreResource>>&) override {
        return false;
    }
    std::shared_ptr<DriverInterface::SurfaceResource> CreateSurfaceResource(int, int, ImageFormat, int) override {
        return {};
    }
    std::shared_ptr<DriverInterface::SurfaceResource> CreateSurfaceResourceFromNative(const void*, int, int) override {
        return {};
    }
    std::shared_ptr<DriverInterface::SurfaceResource> CreateSurfaceResourceFromExternalMemory(int, int, ImageFormat,
                                                                                              int, void*, void*,
                                                                                              uint64_t) override {
        return {};
    }
    std::shared_ptr<DriverInterface::Adapter> CreateAdapter(void*, int, int, ImageFormat) override { return {}; }
    void AddToShareGroup(std::shared_ptr<RenderDeviceContext>) override {}
    bool IsGpuSharingSupported() override { return false; }
    std::shared_ptr<DriverInterface::FenceResource> CreateFenceResource(
        const std::set<std::shared_ptr<DriverInterface::SemaphoreResource>>&) override {
        return {};
    }
    std::shared_ptr<DriverInterface::SemaphoreResource> CreateSemaphoreResource() override { return {}; }
    std::shared_ptr<DriverInterface::TextureDownloadTask> CreateTextureDownloadTask() override { return {}; }
    std::shared_ptr<DriverInterface::TextureUploadTask> CreateTextureUploadTask() override { return {}; }
    std::shared_ptr<DriverInterface::TextureClearTask> CreateTextureClearTask() override { return {}; }
    glm::mat4 ConvertMatrix(const glm::mat4& matrix) override { return matrix; }
};

// A context that can neither download nor upload fails Init, and the builder
// with it, instead of failing later, frame after frame.
TEST(DefaultResourceSerializerContextTest, AContextThatCannotDownloadFailsInit) {
    DefaultResourceSerializer serializer;
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    EXPECT_FALSE(serializer.Init(description, std::make_shared<DeadContext>()));
    EXPECT_TRUE(serializer.Uninit());
    SerializerBuilder builder(std::make_shared<DeadContext>());
    EXPECT_FALSE(builder.BuildDefaultSerializer());
}

// Mesa shares no semaphores between OpenGL and Vulkan: the GPU serializer
// cannot start, and a resource asking for it gets the default one.
TEST_F(DefaultResourceSerializerTest, TheGpuSerializerFallsBackToTheDefaultOne) {
    GPUResourceSerializer gpu;
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    EXPECT_FALSE(gpu.Init(description, m_context));
    SerializerBuilder builder(m_context);
    EXPECT_FALSE(builder.BuildGPUSerializer());
    std::shared_ptr<ResourceSerializer> fallback = builder.Build(nullptr, description, true);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->GetType(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    fallback->Uninit();
    EXPECT_FALSE(builder.Build(nullptr, description, false));
}

TEST_F(DefaultResourceSerializerTest, TheViewerSendsAFrameToAFileThroughTheFallback) {
    char directory[] = "/tmp/viewerXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/frame.tga";

    std::vector<std::unique_ptr<Link>> links;
    links.push_back(std::make_unique<FileLink>());
    std::unique_ptr<SerializerBuilder> builder = std::make_unique<SerializerBuilder>(m_context);
    auto transport = std::make_unique<Transport>();
    ASSERT_TRUE(transport->Init(links, builder));
    ResourceViewer viewer;
    ASSERT_TRUE(viewer.Init(m_context, std::move(transport)));
    EXPECT_TRUE(viewer.Sync());

    const Bytes pixels = Pattern(16, 8);
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    auto resource = viewer.AddResource(Surface(16, 8, ImageFormat::RGBA8, &pixels), &config, nullptr);
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(viewer.Submit("file:" + path, resource));
        ASSERT_TRUE(viewer.Sync());
    }
    EXPECT_EQ(resource->GetConfig().serializer().type(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    EXPECT_TRUE(viewer.GetReceivedResources().empty());
    // A name without a link fails the frame.
    ASSERT_TRUE(viewer.Submit("nolink:x", resource));
    EXPECT_FALSE(viewer.Sync());
    EXPECT_TRUE(viewer.Shutdown());

    int width = 0, height = 0, components = 0;
    stbi_uc* read = stbi_load(path.c_str(), &width, &height, &components, 4);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 8);
    // The file is top-down: its first row is the texture's last.
    EXPECT_EQ(Bytes(read, read + 16 * 4), Bytes(pixels.end() - 16 * 4, pixels.end()));
    stbi_image_free(read);
    std::system(("rm -rf '" + std::string(directory) + "'").c_str());
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService

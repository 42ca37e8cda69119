// The codec serializer on an OpenGL context: frames become H.264 access
// units that decode to the frame's picture, layers stacked top to bottom.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <codectestsupport/h264decoder.h>
#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/renderdevice.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <graphicsdriverinterfacetestsupport/forwardingcontext.h>
#include <resourcesharingservice/codecresourceserializer.h>
#include <resourcesharingservice/serializerbuilder.h>

namespace qv::graphics::ResourceSharingService {
namespace {

using DriverInterface::ImageFormat;
using Bytes = std::vector<uint8_t>;

qv::rss::ResourceSerializer CodecDescription(int width, int height) {
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_CODEC);
    description.mutable_codec_info()->set_width(width);
    description.mutable_codec_info()->set_height(height);
    return description;
}

class CodecResourceSerializerTest : public qv::test::GLTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qv::test::GLTest::SetUp());
        m_context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        ASSERT_TRUE(m_context);
    }
    void TearDown() override {
        for (const auto& surface : m_surfaces) {
            surface->Release();
        }
        qv::test::GLTest::TearDown();
    }

    // A w x h surface whose layer i is grey value greys[i].
    std::shared_ptr<SharedResource> Frame(int width, int height, const std::vector<uint8_t>& greys,
                                          ImageFormat format = ImageFormat::RGBA8) {
        auto surface = m_context->CreateSurfaceResource(width, height, format, static_cast<int>(greys.size()));
        Bytes bytes;
        for (uint8_t grey : greys) {
            for (int i = 0; i < width * height; ++i) {
                bytes.insert(bytes.end(), {grey, grey, grey, 255});
            }
        }
        EXPECT_TRUE(m_context->CreateTextureUploadTask()->Upload(surface, bytes.data(), format));
        m_surfaces.push_back(surface);
        return std::make_shared<SharedResource>(surface, nullptr, nullptr, nullptr);
    }

    struct Sent {
        qv::rss::Result result;
        qv::rss::SharedResource message;
        codec::test::DecodedPicture picture;
        bool decoded = false;
    };
    Sent Serialize(ResourceSerializer& serializer, const std::shared_ptr<SharedResource>& resource) {
        Sent sent;
        const void* data = nullptr;
        uint64_t size = 0;
        sent.result = serializer.AsyncSerialize(resource, &sent.message, &data, &size).get().result();
        if (sent.result == qv::rss::RESULT_SUCCESS) {
            EXPECT_EQ(codec::test::NalTypes(static_cast<const uint8_t*>(data), size).back(), 5);
            sent.decoded = m_decoder.Decode(data, size, &sent.picture);
        }
        return sent;
    }
    // The mean luma of rows [first, last) of the decoded picture.
    static double MeanLuma(const codec::test::DecodedPicture& picture, int first, int last) {
        double sum = 0;
        for (int row = first; row < last; ++row) {
            for (int x = 0; x < picture.width; ++x) {
                sum += picture.planes[0][row * picture.lumaStride + x];
            }
        }
        return sum / (double(last - first) * picture.width);
    }

    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    std::vector<std::shared_ptr<DriverInterface::SurfaceResource>> m_surfaces;
    codec::test::H264Decoder m_decoder;
};

TEST_F(CodecResourceSerializerTest, FramesOfAnySizeAndLayerCountDecodeToTheirPicture) {
    CodecResourceSerializer serializer;
    ASSERT_TRUE(serializer.Init(CodecDescription(64, 64), m_context));
    EXPECT_EQ(serializer.GetType(), qv::rss::RESOURCE_SERIALIZER_CODEC);
    // The tests' renderer is Mesa's software one: frames are converted on
    // the CPU from one read-back (the GPU path is the codec tests').
    const std::string renderer = m_context->GetRenderDevice()->GetAdapterInfo().renderer;
    EXPECT_EQ(serializer.ConvertsOnHost(),
              renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos)
        << renderer;

    struct Case {
        int width, height;
        std::vector<uint8_t> greys;  // one per layer
    };
    // The sizes and layer counts change from frame to frame: the flattened
    // surface and the encoder follow (64 x 64 is the Init size).
    const Case cases[] = {
        {64, 64, {255}},           {32, 32, {0, 255}}, {32, 32, {255, 0}}, {48, 16, {0, 255, 0}},
        {64, 32, {255, 0}},        {80, 48, {128}},    {64, 64, {0}},
    };
    for (const Case& c : cases) {
        const int layers = static_cast<int>(c.greys.size());
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << layers);
        auto resource = Frame(c.width, c.height, c.greys);
        const Sent sent = Serialize(serializer, resource);
        ASSERT_EQ(sent.result, qv::rss::RESULT_SUCCESS);
        EXPECT_EQ(sent.message.uuid_high(), resource->GetUuid().GetFirstWord());
        EXPECT_EQ(sent.message.uuid_low(), resource->GetUuid().GetSecondWord());
        const auto& info = sent.message.surface_info();
        EXPECT_EQ(info.format(), qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8);
        EXPECT_EQ(info.width(), c.width);
        EXPECT_EQ(info.height(), c.height);
        EXPECT_EQ(info.layers(), layers);
        ASSERT_TRUE(sent.message.serializer().has_codec_info());
        EXPECT_EQ(sent.message.serializer().type(), qv::rss::RESOURCE_SERIALIZER_CODEC);
        EXPECT_EQ(sent.message.serializer().codec_info().codec().type(), qv::rss::Codec::H264);
        EXPECT_EQ(sent.message.serializer().codec_info().width(), c.width);
        EXPECT_EQ(sent.message.serializer().codec_info().height(), c.height * layers);

        ASSERT_TRUE(sent.decoded);
        EXPECT_EQ(sent.picture.width, c.width);
        EXPECT_EQ(sent.picture.height, c.height * layers);
        // Layer i fills rows i x h to (i + 1) x h: grey g gives luma near
        // g (the sRGB encoding of g / 255 for mid greys).
        for (int i = 0; i < layers; ++i) {
            const double expected = c.greys[i] == 128 ? 0.7367 * 255 : c.greys[i];
            EXPECT_NEAR(MeanLuma(sent.picture, i * c.height + 1, (i + 1) * c.height - 1), expected, 4.0)
                << "layer " << i;
        }
    }
}

// A frame is read back a band of rows at a time while it is converted;
// where the device cannot read back rows, it is read back whole. Both give
// the same picture, so the encoder makes the same access unit of it.
TEST_F(CodecResourceSerializerTest, FramesReadBackByRowsOrWholeEncodeAlike) {
    auto wholeOnly = std::make_shared<DriverInterface::test::ForwardingContext>(m_context);
    wholeOnly->wholeDownloadsOnly = true;
    CodecResourceSerializer byRows;
    CodecResourceSerializer whole;
    ASSERT_TRUE(byRows.Init(CodecDescription(64, 64), m_context));
    ASSERT_TRUE(whole.Init(CodecDescription(64, 64), wholeOnly));
    ASSERT_EQ(byRows.ConvertsOnHost(), whole.ConvertsOnHost());
    const auto encode = [](ResourceSerializer& serializer, const std::shared_ptr<SharedResource>& resource) {
        qv::rss::SharedResource message;
        const void* data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(serializer.AsyncSerialize(resource, &message, &data, &size).get().result(),
                  qv::rss::RESULT_SUCCESS);
        return data != nullptr ? Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)
                               : Bytes();
    };
    // Rows of their own colours, so rows out of place would show; heights
    // of several bands of rows, and two layers stacked.
    struct Case {
        int width, height, layers;
    };
    for (const Case& c : {Case{64, 96, 1}, Case{48, 208, 1}, Case{32, 48, 2}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.layers);
        auto surface = m_context->CreateSurfaceResource(c.width, c.height, ImageFormat::RGBA8, c.layers);
        m_surfaces.push_back(surface);
        Bytes bytes;
        for (int row = 0; row < c.height * c.layers; ++row) {
            for (int x = 0; x < c.width; ++x) {
                bytes.insert(bytes.end(), {uint8_t(row * 5), uint8_t(255 - row * 3), uint8_t(x * 4), 255});
            }
        }
        ASSERT_TRUE(m_context->CreateTextureUploadTask()->Upload(surface, bytes.data(), ImageFormat::RGBA8));
        auto resource = std::make_shared<SharedResource>(surface, nullptr, nullptr, nullptr);
        const Bytes rows = encode(byRows, resource);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows, encode(whole, resource));
    }
    byRows.Uninit();
    whole.Uninit();
}

TEST_F(CodecResourceSerializerTest, FormatsWithoutAConverterAndDeserializingFail) {
    CodecResourceSerializer serializer;
    ASSERT_TRUE(serializer.Init(CodecDescription(16, 16), m_context));
    // An sRGB frame is converted as RGBA8 and keeps its own wire format.
    const Sent srgb = Serialize(serializer, Frame(16, 16, {200}, ImageFormat::SRGB8_ALPHA8));
    ASSERT_EQ(srgb.result, qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(srgb.message.surface_info().format(), qv::rss::SURFACE_RESOURCE_FORMAT_SRGB8_ALPHA8);
    EXPECT_NEAR(MeanLuma(srgb.picture, 1, 15), 200, 4.0);
    // No converter from R8, every time; the serializer stays usable.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(Serialize(serializer, Frame(16, 16, {9}, ImageFormat::R8)).result, qv::rss::RESULT_FAILURE);
    }
    EXPECT_EQ(Serialize(serializer, std::make_shared<SharedResource>(nullptr, nullptr, nullptr, nullptr)).result,
              qv::rss::RESULT_FAILURE);
    // An odd size no encoder takes fails that frame only.
    EXPECT_EQ(Serialize(serializer, Frame(15, 16, {9})).result, qv::rss::RESULT_FAILURE);
    EXPECT_EQ(Serialize(serializer, Frame(16, 16, {9})).result, qv::rss::RESULT_SUCCESS);

    qv::rss::SharedResource message;
    message.set_uuid_low(3);
    message.set_uuid_high(4);
    const qv::rss::SerializationResult result =
        serializer.AsyncDeserialize(message, nullptr, nullptr, 0).get();
    EXPECT_EQ(result.result(), qv::rss::RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(result.uuid_low(), 3u);
    EXPECT_EQ(result.uuid_high(), 4u);

    serializer.Uninit();
    EXPECT_EQ(Serialize(serializer, Frame(16, 16, {9})).result, qv::rss::RESULT_FAILURE);
}

TEST_F(CodecResourceSerializerTest, InitNeedsAnEncoderAndADownloadTask) {
    auto noDownloads = std::make_shared<DriverInterface::test::ForwardingContext>(m_context);
    noDownloads->refuseDownloadTasks = true;
    CodecResourceSerializer withoutTask;
    EXPECT_FALSE(withoutTask.Init(CodecDescription(16, 16), noDownloads));
    withoutTask.Uninit();

    CodecResourceSerializer oddSize;
    EXPECT_FALSE(oddSize.Init(CodecDescription(15, 16), m_context));
    oddSize.Uninit();

    // The builder makes the codec serializer, or with fallback the default
    // one when the codec one cannot be made.
    SerializerBuilder builder(m_context);
    auto resource = Frame(16, 8, {0, 255});
    qv::rss::ResourceSerializer noSize;
    noSize.set_type(qv::rss::RESOURCE_SERIALIZER_CODEC);
    std::shared_ptr<ResourceSerializer> built = builder.Build(resource, noSize, false);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->GetType(), qv::rss::RESOURCE_SERIALIZER_CODEC);
    EXPECT_EQ(built->GetInfo().codec_info().height(), 16);
    built->Uninit();
    EXPECT_FALSE(builder.Build(resource, CodecDescription(15, 16), false));
    std::shared_ptr<ResourceSerializer> fallback = builder.Build(resource, CodecDescription(15, 16), true);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->GetType(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    fallback->Uninit();
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService

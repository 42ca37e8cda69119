// A device-view-like frame that asks for the codec serializer goes through
// the viewer, the transport and the shared-memory link to a reader device of
// a hub in this process, which decodes the access units it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <codectestsupport/h264decoder.h>
#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <hubstandin/hubfixture.h>
#include <resourcesharingservice/resourceviewer.h>
#include <resourcesharingservice/serializerbuilder.h>
#include <resourcesharingservice/sharedmemorylink.h>
#include <resourcesharingservice/transport.h>

#include "devicepairtest.h"

namespace qv::graphics::ResourceSharingService {
namespace {

using DriverInterface::ImageFormat;
using FrameLink = SharedMemoryLink<pairtest::PairDevice>;

constexpr uint64_t kBufferSize = 1024 * 1024;
constexpr int kWidth = 128;
constexpr int kHeight = 64;

class CodecSharingTest : public pairtest::DevicePairTest<qv::test::GLTest> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qv::test::GLTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(m_channel = StartPairOnChannel("Device View"));
        m_context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        ASSERT_TRUE(m_context);
    }
    void TearDown() override {
        StopPair();
        qv::test::GLTest::TearDown();
    }

    std::string m_channel;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
};

TEST_F(CodecSharingTest, AReaderDecodesTheFramesItReceives) {
    std::vector<std::unique_ptr<Link>> links;  // the transport's links
    links.push_back(std::make_unique<FrameLink>(&m_writer, ExecutionMode::Blocking, kBufferSize));
    std::unique_ptr<SerializerBuilder> builder = std::make_unique<SerializerBuilder>(m_context);
    auto transport = std::make_unique<Transport>();
    ASSERT_TRUE(transport->Init(links, builder));
    ResourceViewer viewer;
    ASSERT_TRUE(viewer.Init(m_context, std::move(transport)));

    auto surface = m_context->CreateSurfaceResource(kWidth, kHeight, ImageFormat::RGBA8, 1);
    // Asks for the codec serializer without a size: the surface's is taken.
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_CODEC);
    auto resource = viewer.AddResource(surface, &config, nullptr);

    FrameLink reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    codec::test::H264Decoder decoder;
    // Grey of the left half (the right half has its inverse) and the luma
    // expected of both: mid greys are sRGB-encoded first.
    struct Frame {
        uint8_t grey;
        double left, right;
    };
    for (const Frame frame : {Frame{0, 0, 255}, Frame{255, 255, 0}, Frame{128, 187.9, 187.2}}) {
        const uint8_t grey = frame.grey;
        SCOPED_TRACE(int(grey));
        // The left half grey, the right half its inverse.
        std::vector<uint8_t> texels;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const uint8_t value = x < kWidth / 2 ? grey : uint8_t(255 - grey);
                texels.insert(texels.end(), {value, value, value, 255});
            }
        }
        ASSERT_TRUE(m_context->CreateTextureUploadTask()->Upload(surface, texels.data(), ImageFormat::RGBA8));
        ASSERT_TRUE(viewer.Submit("hvx:" + m_channel, resource));
        ASSERT_TRUE(viewer.Sync());

        // The reader sees the newest announced frame: until this frame's
        // announcement arrives it may still find the one before.
        bool found = false;
        for (int attempt = 0; attempt < 400 && !found; ++attempt) {
            std::vector<SerializedResource> items;
            if (!reader.Receive(m_channel, &items) || items.size() != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const qv::rss::SharedResource& message = items[0].message;
            EXPECT_EQ(message.serializer().type(), qv::rss::RESOURCE_SERIALIZER_CODEC);
            EXPECT_EQ(message.serializer().codec_info().width(), kWidth);
            EXPECT_EQ(message.serializer().codec_info().height(), kHeight);
            codec::test::DecodedPicture picture;
            ASSERT_TRUE(decoder.Decode(items[0].data, items[0].size, &picture));
            ASSERT_EQ(picture.width, kWidth);
            ASSERT_EQ(picture.height, kHeight);
            const uint8_t* row = picture.planes[0] + (kHeight / 2) * picture.lumaStride;
            found = std::abs(row[kWidth / 4] - frame.left) <= 4.0 && std::abs(row[3 * kWidth / 4] - frame.right) <= 4.0;
            if (!found) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(found) << "no received frame decoded to the picture sent";
    }
    EXPECT_TRUE(viewer.Shutdown());
    surface->Release();
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService

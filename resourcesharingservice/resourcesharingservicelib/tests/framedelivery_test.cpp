// Frames drawn on this thread go through the viewer, the default serializer
// and the shared-memory link in its deferred mode to a reader device of a hub
// in this process: the reader gets the pixels drawn, in order and whole; the
// drawing thread never waits for the device thread and may draw over a
// surface once it was handed over, and a buffer the reader holds makes frames
// skip.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

using DeliveryLink = SharedMemoryLink<pairtest::PairDevice>;

constexpr uint64_t kDeliveryBufferSize = 256 * 1024;
constexpr int kFrameWidth = 96;
constexpr int kFrameHeight = 48;

// The texel of frame number f (1..85): no two frames share one.
std::array<uint8_t, 4> FrameTexel(int f) {
    return {static_cast<uint8_t>(f), static_cast<uint8_t>(255 - f), static_cast<uint8_t>(3 * f), 255};
}

// The frame number whose texel every texel of the payload is; 0 for a payload
// of another size or mixed texels (a torn frame), -1 for a texel of no frame.
int FrameOf(const SerializedResource& item) {
    if (item.size != uint64_t{kFrameWidth} * kFrameHeight * 4 || item.data == nullptr) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(item.data);
    for (uint64_t i = 4; i < item.size; ++i) {
        if (bytes[i] != bytes[i % 4]) {
            return 0;
        }
    }
    const int f = bytes[0];
    return FrameTexel(f) == std::array<uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]} ? f : -1;
}

class FrameDeliveryTest : public pairtest::DevicePairTest<qv::test::GLTest> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qv::test::GLTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(m_channel = StartPairOnChannel("Device View"));
        m_renderContext = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        ASSERT_TRUE(m_renderContext);

        std::vector<std::unique_ptr<Link>> links;
        auto link = std::make_unique<DeliveryLink>(&m_writer, ExecutionMode::Deferred, kDeliveryBufferSize);
        m_link = link.get();
        links.push_back(std::move(link));
        std::unique_ptr<SerializerBuilder> builder = std::make_unique<SerializerBuilder>(m_renderContext);
        auto transport = std::make_unique<Transport>();
        m_transport = transport.get();
        ASSERT_TRUE(transport->Init(links, builder));
        ASSERT_TRUE(m_viewer.Init(m_renderContext, std::move(transport)));
        m_surface = m_renderContext->CreateSurfaceResource(kFrameWidth, kFrameHeight,
                                                           DriverInterface::ImageFormat::RGBA8, 1);
        ASSERT_TRUE(m_surface);
        qv::rss::ResourceSharingConfig config;
        config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
        m_resource = m_viewer.AddResource(m_surface, &config, nullptr);
        m_upload = m_renderContext->CreateTextureUploadTask();
    }
    void TearDown() override {
        m_viewer.Shutdown();
        if (m_surface) {
            m_surface->Release();
        }
        StopPair();
        qv::test::GLTest::TearDown();
    }

    // Draws frame f as the server does: after the reads of the frame before,
    // then hands it over.
    void ShareFrame(int f) {
        m_viewer.WaitForReads();
        Draw(f);
        ASSERT_TRUE(m_viewer.Submit("hvx:" + m_channel, m_resource));
        ASSERT_TRUE(m_viewer.Sync());
    }
    void Draw(int f) {
        const std::array<uint8_t, 4> texel = FrameTexel(f);
        std::vector<uint8_t> texels;
        texels.reserve(size_t{kFrameWidth} * kFrameHeight * 4);
        for (int i = 0; i < kFrameWidth * kFrameHeight; ++i) {
            texels.insert(texels.end(), texel.begin(), texel.end());
        }
        ASSERT_TRUE(m_upload->Upload(m_surface, texels.data(), DriverInterface::ImageFormat::RGBA8));
    }

    // Returns once the writer's device thread ran what was queued before.
    void SettleWriter() { ASSERT_TRUE(m_writer.Async([] { return true; }).get()); }

    // The frame number of the newest frame announced to the reader since the
    // last call; none (0 items) gives -2. *message (may be null) gets its
    // description.
    int ReceiveFrame(qv::rss::SharedResource* message = nullptr) {
        DeliveryLink reader(&m_reader, ExecutionMode::Blocking, kDeliveryBufferSize);
        std::vector<SerializedResource> items;
        if (!reader.Receive(m_channel, &items) || items.size() != 1) {
            return -2;
        }
        if (message != nullptr) {
            *message = items[0].message;
        }
        return FrameOf(items[0]);
    }

    // Waits (for the hub's announcement, in reader passes) until the reader
    // has a frame; its number.
    int AwaitFrame(qv::rss::SharedResource* message = nullptr) {
        for (int pass = 0; pass < 2000; ++pass) {
            const int f = ReceiveFrame(message);
            if (f != -2) {
                return f;
            }
            // One pass of the reader's device thread: announcements arrive in
            // its passes.
            EXPECT_TRUE(m_reader.AsyncAfterPass([] { return true; }).get());
        }
        ADD_FAILURE() << "no frame reached the reader";
        return -2;
    }

    std::string m_channel;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_renderContext;
    DeliveryLink* m_link = nullptr;     // the transport's
    Transport* m_transport = nullptr;  // the viewer's
    ResourceViewer m_viewer;
    std::shared_ptr<DriverInterface::SurfaceResource> m_surface;
    std::shared_ptr<SharedResource> m_resource;
    std::shared_ptr<DriverInterface::TextureUploadTask> m_upload;
};

// Frames drawn back to back, faster than the device thread delivers them:
// each frame the reader finds is one drawn, whole, and newer than the one it
// found before; the last one drawn arrives.
TEST_F(FrameDeliveryTest, TheReaderGetsTheFramesDrawnWholeAndInOrder) {
    constexpr int kFrames = 60;
    std::vector<int> seen;
    for (int f = 1; f <= kFrames; ++f) {
        ShareFrame(f);
        if (const int received = ReceiveFrame(); received != -2) {
            seen.push_back(received);
        } else if (f == kFrames / 2 && seen.empty()) {
            // However slow the machine, one frame halfway through arrives,
            // so the order is seen over two frames at least.
            SettleWriter();
            seen.push_back(AwaitFrame());
        }
    }
    // The last frame may have been skipped while the one before was in flight.
    SettleWriter();
    ShareFrame(kFrames);
    SettleWriter();
    int f = AwaitFrame();
    while (f > 0 && f != kFrames) {
        seen.push_back(f);
        f = AwaitFrame();
    }
    // Found in the loop already, it is found again as it was sent again.
    if (seen.empty() || seen.back() != f) {
        seen.push_back(f);
    }
    EXPECT_EQ(f, kFrames);
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_GT(seen[i], 0) << "frame " << i << " received torn or foreign: " << ::testing::PrintToString(seen);
        if (i > 0) {
            EXPECT_GT(seen[i], seen[i - 1]) << ::testing::PrintToString(seen);
        }
    }
    EXPECT_GE(seen.size(), 2u);
    EXPECT_EQ(m_link->GetSkippedFrameCount(), 0u);
}

// While the device thread is busy the drawing thread goes on: one frame is in
// flight, the frames drawn meanwhile are skipped, and the one in flight is
// delivered once the device thread is free.
TEST_F(FrameDeliveryTest, FramesDrawnWhileOneIsInFlightAreSkippedWithoutWaiting) {
    pairtest::BusyDevice busy(m_writer);
    for (int f = 1; f <= 4; ++f) {
        ShareFrame(f);
    }
    EXPECT_EQ(m_transport->GetSkippedFrameCount(), 3u);
    EXPECT_TRUE(busy.Release());
    SettleWriter();
    EXPECT_EQ(AwaitFrame(), 1);
    ShareFrame(5);
    SettleWriter();
    EXPECT_EQ(AwaitFrame(), 5);
}

// A reader that holds the shared buffer: the frames meanwhile are skipped and
// counted on the device thread, which waits the bound once and then not at
// all; after the hold the next frame arrives.
TEST_F(FrameDeliveryTest, AFrameTheHeldBufferCannotTakeIsSkipped) {
    ShareFrame(1);
    SettleWriter();
    ASSERT_EQ(AwaitFrame(), 1);

    std::unique_ptr<SharedMemoryAccessor> holder = OpenChannelMemory(m_channel);
    ASSERT_NE(holder->Lock(SharedMemory::Read, 1000), nullptr);
    for (int f = 2; f <= 4; ++f) {
        ShareFrame(f);
        SettleWriter();
    }
    EXPECT_EQ(m_link->GetSkippedFrameCount(), 3u);
    EXPECT_EQ(m_transport->GetSkippedFrameCount(), 0u);
    EXPECT_EQ(ReceiveFrame(), -2);

    holder->Unlock();
    ShareFrame(5);
    SettleWriter();
    EXPECT_EQ(AwaitFrame(), 5);
    EXPECT_EQ(m_link->GetSkippedFrameCount(), 3u);
}

// The drawing thread may draw over a surface as soon as it was handed over,
// also while the device thread, which has the frame written into the shared
// memory, is busy: the reader gets the frame as it was at the hand-over,
// described as the reader expects it.
TEST_F(FrameDeliveryTest, ASurfaceHandedOverMayBeDrawnOverAtOnce) {
    pairtest::BusyDevice busy(m_writer);
    ShareFrame(1);
    // No frame's read holds the drawing thread up while the device is busy.
    m_viewer.WaitForReads();
    Draw(2);
    EXPECT_TRUE(busy.Release());
    SettleWriter();
    qv::rss::SharedResource message;
    EXPECT_EQ(AwaitFrame(&message), 1);
    EXPECT_EQ(message.uuid_high(), m_resource->GetUuid().GetFirstWord());
    EXPECT_EQ(message.uuid_low(), m_resource->GetUuid().GetSecondWord());
    EXPECT_EQ(message.serializer().type(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    EXPECT_EQ(message.serializer().memory_info().offset(), 0u);
    EXPECT_EQ(message.serializer().memory_info().size(), uint64_t{kFrameWidth} * kFrameHeight * 4);
    EXPECT_EQ(message.surface_info().format(), qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8);
    EXPECT_EQ(message.surface_info().width(), kFrameWidth);
    EXPECT_EQ(message.surface_info().height(), kFrameHeight);
    EXPECT_EQ(message.surface_info().layers(), 1);
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
